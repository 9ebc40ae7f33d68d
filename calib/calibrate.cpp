#include "calib/calibrate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "common/buff.h"
#include "common/simd.h"
#include "common/sizes.h"
#include "convert/bands.h"

namespace cmyg2psd {

namespace {

int position_of(int32_t x, int32_t y) { return 2 * (y & 1) + (x & 1); }

// Rounded to the nearest count (halves away from zero; below 0 gives 0
// either way) and clamped to the 12 bits every mode takes. For v from 0.5
// to 4095 the single-precision v + 0.5 has the integer part of the exact
// sum: inside v's binade the sum is exact (0.5 is a multiple of v's unit in
// the last place), and a sum that reaches the next binade lies less than
// 0.5 above a power of two, which rounding cannot cross. Below 0.5 the
// result is 0 (0.49999997f + 0.5f rounds to 1). The clamps are taken as
// the vector path's max and min take them: a NaN gives 0.
inline uint16_t to_sample(float value) {
  float v = value > 0.0f ? value : 0.0f;
  v = v < 4095.0f ? v : 4095.0f;
  return static_cast<uint16_t>(v >= 0.5f ? static_cast<int32_t>(v + 0.5f) : 0);
}

#if CMYG_HAVE_AVX2_PATH
// Eight values stored as to_sample gives them.
CMYG_AVX2 inline void store_samples8(uint16_t* at, __m256 v) {
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(4095.0f), half = _mm256_set1_ps(0.5f);
  v = _mm256_min_ps(_mm256_max_ps(v, zero), top);
  const __m256i rounded = _mm256_cvttps_epi32(_mm256_add_ps(v, half));
  const __m256i kept = _mm256_and_si256(rounded, _mm256_castps_si256(_mm256_cmp_ps(v, half, _CMP_GE_OQ)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                   _mm_packus_epi32(_mm256_castsi256_si128(kept), _mm256_extracti128_si256(kept, 1)));
}

// Four sites' int32 counts as doubles, low or high half of eight.
CMYG_AVX2 inline __m256d low_pd(__m256i v) { return _mm256_cvtepi32_pd(_mm256_castsi256_si128(v)); }
CMYG_AVX2 inline __m256d high_pd(__m256i v) { return _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)); }
CMYG_AVX2 inline __m256 join_ps(__m256d low, __m256d high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low)), _mm256_cvtpd_ps(high), 1);
}
CMYG_AVX2 inline __m256i load8(const uint16_t* at) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

// Eight samples at a time, the same operations in the same order as the
// loop below (no fused multiply-add); gives the samples done.
template <bool has_offset, bool has_gain>
CMYG_AVX2 size_t calibrate_samples_avx2(uint16_t* samples, const float* offset, const float* gain, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
    __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(raw));
    if (has_offset) v = _mm256_sub_ps(v, _mm256_loadu_ps(offset + i));
    if (has_gain) v = _mm256_mul_ps(v, _mm256_loadu_ps(gain + i));
    store_samples8(samples + i, v);
  }
  return i;
}
#endif

template <bool has_offset, bool has_gain>
void calibrate_samples(uint16_t* samples, const float* offset, const float* gain, size_t n) {
  size_t done = 0;
#if CMYG_HAVE_AVX2_PATH
  if (vector_paths()) done = calibrate_samples_avx2<has_offset, has_gain>(samples, offset, gain, n);
#endif
  for (size_t i = done; i < n; ++i) {
    float v = static_cast<float>(samples[i]);
    if (has_offset) v -= offset[i];
    if (has_gain) v *= gain[i];
    samples[i] = to_sample(v);
  }
}

// Samples with offset and gain, either null for none.
void calibrate_span(uint16_t* samples, const float* offset, const float* gain, size_t n) {
  if (offset && gain)
    calibrate_samples<true, true>(samples, offset, gain, n);
  else if (offset)
    calibrate_samples<true, false>(samples, offset, gain, n);
  else if (gain)
    calibrate_samples<false, true>(samples, offset, gain, n);
}

// The median of n values (n at least 1); of an even count the mean of the
// two middle ones, rounded up, which for counts is away from zero.
uint16_t median_of(uint16_t* values, int n) {
  std::sort(values, values + n);
  if (n % 2 == 1) return values[n / 2];
  return static_cast<uint16_t>((values[n / 2 - 1] + values[n / 2] + 1) / 2);
}

bool is_hot(const TCalibration& c, uint32_t site) { return std::binary_search(c.hot.begin(), c.hot.end(), site); }

// The value of the hot pixel at x, y: the median of the calibrated, not hot
// samples of the nearest ring that has any, inside the frame and the rows
// held. With none within hot_rings it keeps its own calibrated value.
void fill_hot(const TCalibration& c, uint16_t* rows, int32_t first, int32_t count, int32_t x, int32_t y) {
  const int32_t width = c.width;
  uint16_t found[8 * hot_rings];
  for (int32_t ring = 1; ring <= hot_rings; ++ring) {
    int n = 0;
    for (int32_t dy = -ring; dy <= ring; ++dy)
      for (int32_t dx = -ring; dx <= ring; ++dx) {
        if (std::max(std::abs(dx), std::abs(dy)) != ring) continue;
        const int32_t nx = x + 2 * dx, ny = y + 2 * dy;
        if (nx < 0 || nx >= width || ny < first || ny >= first + count) continue;
        const uint32_t site = static_cast<uint32_t>(ny) * static_cast<uint32_t>(width) + static_cast<uint32_t>(nx);
        if (is_hot(c, site)) continue;
        found[n++] = rows[static_cast<size_t>(ny - first) * static_cast<size_t>(width) + static_cast<size_t>(nx)];
      }
    if (n > 0) {
      rows[static_cast<size_t>(y - first) * static_cast<size_t>(width) + static_cast<size_t>(x)] = median_of(found, n);
      return;
    }
  }
}

// The median of values (not empty), reordered.
double median_in_place(std::vector<float>& values) {
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

// The sites of filter f in the dark above its median by more than
// hot_sigmas robust sigmas, ascending.
std::vector<uint32_t> hot_of_filter(const TPlane& dark, int32_t width, int32_t height, const int (&filters)[4], int f) {
  const auto w = static_cast<size_t>(width);
  std::vector<float> values;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      if (filters[position_of(x, y)] == f) values.push_back(dark[static_cast<size_t>(y) * w + static_cast<size_t>(x)]);
  std::vector<uint32_t> hot;
  if (values.empty()) return hot;
  const double median = median_in_place(values);
  for (float& v : values) v = static_cast<float>(std::fabs(v - median));
  const double sigma = std::max(1.0, 1.4826 * median_in_place(values));
  const double limit = median + hot_sigmas * sigma;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(y) * w + static_cast<size_t>(x);
      if (filters[position_of(x, y)] == f && dark[i] > limit) hot.push_back(static_cast<uint32_t>(i));
    }
  return hot;
}

// Every filter's hot sites, the four filters on threads of their own.
std::vector<uint32_t> find_hot(const TPlane& dark, int32_t width, int32_t height, const int (&filters)[4]) {
  std::vector<uint32_t> each[4];
  std::exception_ptr thrown[4];
  const auto one = [&](int f) {
    try {
      each[f] = hot_of_filter(dark, width, height, filters, f);
    } catch (...) {
      thrown[f] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  int f = 1;
  for (; f < 4; ++f) {
    try {
      helpers.emplace_back(one, f);
    } catch (const std::system_error&) {
      break;
    }
  }
  for (int rest = f; rest < 4; ++rest) one(rest);
  one(0);
  for (std::thread& t : helpers) t.join();
  for (const std::exception_ptr& e : thrown)
    if (e) std::rethrow_exception(e);
  std::vector<uint32_t> hot;
  for (const auto& part : each) hot.insert(hot.end(), part.begin(), part.end());
  std::sort(hot.begin(), hot.end());
  return hot;
}

bool apply_calibration(void* context, uint16_t* rows, int32_t first, int32_t count, int32_t) {
  return calibrate_rows(*static_cast<const TCalibration*>(context), rows, first, count);
}

// The per-site values, one expression each for planes and raw masters, so
// both give the same samples.
inline float offset_of(const float* bias, float dark, double k) {
  return bias ? static_cast<float>(*bias + k * (dark - *bias)) : static_cast<float>(k * dark);
}
inline float gain_of(double mean, float flat_less_bias) { return static_cast<float>(mean / flat_less_bias); }

// A row's gain from its flat', with the means of its even and odd columns'
// filters.
void gain_row(const std::array<double, 2>& mean, const float* flat_less_bias, float* gain, size_t w) {
  for (size_t x = 0; x < w; ++x) gain[x] = gain_of(mean[x & 1], flat_less_bias[x]);
}

#if CMYG_HAVE_AVX2_PATH
// flat_row's first loop, each of its eight sums in a lane; gives the
// columns done.
CMYG_AVX2 size_t flat_row_avx2(const float* row, size_t w, double (&part)[8], bool& positive) {
  __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
  __m256 above = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256 v = _mm256_loadu_ps(row + x);
    low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
    high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    above = _mm256_and_ps(above, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
  }
  _mm256_storeu_pd(part, low);
  _mm256_storeu_pd(part + 4, high);
  positive = _mm256_movemask_ps(above) == 0xff;
  return x;
}

// offset_of over a row, eight sites at a time as it makes them (the
// difference in single precision, the rest in double); gives the sites
// done.
CMYG_AVX2 size_t offset_row_avx2(const float* bias, const float* dark, double k, float* out, size_t w) {
  const __m256d kk = _mm256_set1_pd(k);
  size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256 d = _mm256_loadu_ps(dark + x);
    const __m256 b = bias ? _mm256_loadu_ps(bias + x) : _mm256_setzero_ps();
    const __m256 diff = bias ? _mm256_sub_ps(d, b) : d;
    __m256d lo = _mm256_mul_pd(kk, _mm256_cvtps_pd(_mm256_castps256_ps128(diff)));
    __m256d hi = _mm256_mul_pd(kk, _mm256_cvtps_pd(_mm256_extractf128_ps(diff, 1)));
    if (bias) {
      lo = _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(b)), lo);
      hi = _mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(b, 1)), hi);
    }
    _mm256_storeu_ps(out + x, join_ps(lo, hi));
  }
  return x;
}
#endif

// A row's offsets from the dark and the bias (null for none).
void offset_row(const float* bias, const float* dark, double k, float* out, size_t w) {
  size_t x = 0;
#if CMYG_HAVE_AVX2_PATH
  if (vector_paths()) x = offset_row_avx2(bias, dark, k, out, w);
#endif
  for (; x < w; ++x) out[x] = offset_of(bias ? bias + x : nullptr, dark[x], k);
}

// A row of the flat less the bias: its sums per column parity (in double,
// in order) and its first column at or below 0.
TFlatRow flat_row(const float* row, size_t w) {
  // Eight running sums, four per column parity, so the additions do not
  // wait on each other.
  double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  bool positive = true;  // false for a NaN too
  size_t x = 0;
#if CMYG_HAVE_AVX2_PATH
  if (vector_paths()) x = flat_row_avx2(row, w, part, positive);
#endif
  for (; x + 8 <= w; x += 8)
    for (size_t j = 0; j < 8; ++j) {
      part[j] += row[x + j];
      positive &= row[x + j] > 0;
    }
  for (; x < w; ++x) {
    part[x & 7] += row[x];
    positive &= row[x] > 0;
  }
  TFlatRow out;
  out.even = (part[0] + part[2]) + (part[4] + part[6]);
  out.odd = (part[1] + part[3]) + (part[5] + part[7]);
  if (!positive)
    for (size_t x = 0; x < w; ++x)
      if (!(row[x] > 0)) {
        out.bad = static_cast<int32_t>(x);
        break;
      }
  return out;
}

#if CMYG_HAVE_AVX2_PATH
// raw_flat_row's sums sixteen columns at a time, into even and odd, and
// positive cleared when a difference is at or below 0; gives the columns
// done. Counts of 12 bits and their differences fit 16 bits.
CMYG_AVX2 size_t raw_flat_row_avx2(const uint16_t* f, const uint16_t* b, size_t w, int64_t& even, int64_t& odd,
                                   bool& positive) {
  const __m256i even_ones = _mm256_set1_epi32(1), odd_ones = _mm256_set1_epi32(0x10000);
  __m256i all_positive = _mm256_set1_epi16(-1);
  size_t x = 0;
  // In blocks whose 32-bit sums cannot overflow.
  constexpr size_t block = 16 * 32768;
  while (x + 16 <= w) {
    __m256i e = _mm256_setzero_si256(), o = _mm256_setzero_si256();
    for (const size_t end = std::min(w, x + block); x + 16 <= end; x += 16) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + x));
      if (b) v = _mm256_sub_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x)));
      all_positive = _mm256_and_si256(all_positive, _mm256_cmpgt_epi16(v, _mm256_setzero_si256()));
      e = _mm256_add_epi32(e, _mm256_madd_epi16(v, even_ones));
      o = _mm256_add_epi32(o, _mm256_madd_epi16(v, odd_ones));
    }
    alignas(32) int32_t lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), e);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), o);
    for (int j = 0; j < 8; ++j) even += lanes[j], odd += lanes[8 + j];
  }
  positive &= _mm256_movemask_epi8(all_positive) == -1;
  return x;
}
#endif

// flat_row of a row of raw masters, f less b (null: no bias), in integers:
// counts add up exactly, so the sums are the ones flat_row gives.
TFlatRow raw_flat_row(const uint16_t* f, const uint16_t* b, size_t w) {
  int64_t even = 0, odd = 0;
  bool positive = true;
  size_t x = 0;
#if CMYG_HAVE_AVX2_PATH
  if (vector_paths()) x = raw_flat_row_avx2(f, b, w, even, odd, positive);
#endif
  for (; x < w; ++x) {
    const int32_t v = static_cast<int32_t>(f[x]) - (b ? static_cast<int32_t>(b[x]) : 0);
    (x & 1 ? odd : even) += v;
    positive &= v > 0;
  }
  TFlatRow out;
  out.even = static_cast<double>(even);
  out.odd = static_cast<double>(odd);
  if (!positive)
    for (size_t x = 0; x < w; ++x)
      if (static_cast<int32_t>(f[x]) - (b ? static_cast<int32_t>(b[x]) : 0) <= 0) {
        out.bad = static_cast<int32_t>(x);
        break;
      }
  return out;
}

// The flat's means per filter from its rows' sums, or false with the
// refusal. The rows are added up as stretches of for_row_stretches would
// add them, each stretch in order, then the stretches in order.
bool flat_means(const std::vector<TFlatRow>& rows, int32_t width, int32_t height, const int (&filters)[4],
                bool has_bias, double (&mean)[4], TMasterKind& which, std::string& reason) {
  which = TMasterKind::flat;
  for (int32_t y = 0; y < height; ++y)
    if (rows[static_cast<size_t>(y)].bad >= 0) {
      reason = std::string(has_bias ? "less the bias is " : "is ") + "zero or negative at column " +
               std::to_string(rows[static_cast<size_t>(y)].bad) + ", row " + std::to_string(y);
      return false;
    }
  const unsigned count = static_cast<unsigned>(std::max<int64_t>(1, std::min<int64_t>(useful_threads(), height)));
  const int32_t step = static_cast<int32_t>((static_cast<int64_t>(height) + count - 1) / count);
  std::vector<std::array<double, 4>> sums(count, std::array<double, 4>{0, 0, 0, 0});
  for (unsigned k = 0; k < count; ++k) {
    const int32_t y0 = static_cast<int32_t>(std::min<int64_t>(height, static_cast<int64_t>(k) * step));
    const int32_t y1 = std::min(height, y0 + step);
    for (int32_t y = y0; y < y1; ++y) {
      sums[k][filters[2 * (y & 1)]] += rows[static_cast<size_t>(y)].even;
      sums[k][filters[2 * (y & 1) + 1]] += rows[static_cast<size_t>(y)].odd;
    }
  }
  uint64_t sites[4] = {0, 0, 0, 0};
  for (int32_t y = 0; y < std::min(height, 2); ++y)
    for (int32_t x = 0; x < std::min(width, 2); ++x)
      sites[filters[position_of(x, y)]] += static_cast<uint64_t>((width - x + 1) / 2) * ((height - y + 1) / 2);
  for (int f = 0; f < 4; ++f) {
    double total = 0;
    for (const auto& part : sums) total += part[f];
    mean[f] = sites[f] ? total / static_cast<double>(sites[f]) : 0;
    // Finite samples can still sum beyond the range of a double.
    if (!std::isfinite(mean[f])) {
      reason = "has a mean that is not a finite number";
      return false;
    }
  }
  return true;
}

void set_hot(TCalibration& c, std::vector<uint32_t> listed) {
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  c.hot = std::move(listed);
}

// A band's buffers for raw masters: a chunk of rows of each.
using TRawRows = TChunkBuffers;

// A set of chunk buffers from the pool, given back when done; null when
// there is no memory for one.
struct TPooled {
  TChunkPool& pool;
  TChunkBuffers* buffers;
  explicit TPooled(TChunkPool& from) : pool(from), buffers(from.take()) {}
  TPooled(const TPooled&) = delete;
  TPooled& operator=(const TPooled&) = delete;
  ~TPooled() {
    if (buffers) pool.give_back(buffers);
  }
};

// buffer with at least elements, allocated when it has fewer.
template <typename T>
bool ensure(TBuff<T>& buffer, uint64_t elements) {
  return buffer.data && buffer.count >= elements ? true : buffer.allocate(elements, false);
}


#if CMYG_HAVE_AVX2_PATH
// raw_row's loop eight sites at a time, each operation as there and in the
// same order; gives the sites done.
template <bool has_bias, bool has_dark, bool has_flat>
CMYG_AVX2 size_t raw_row_avx2(uint16_t* samples, const uint16_t* b, const uint16_t* d, const uint16_t* f, double k,
                              const double (&mean)[2], size_t w) {
  const __m256d kk = _mm256_set1_pd(k), means = _mm256_setr_pd(mean[0], mean[1], mean[0], mean[1]);
  size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    __m256 v = _mm256_cvtepi32_ps(load8(samples + x));
    const __m256i bias = has_bias ? load8(b + x) : _mm256_setzero_si256();
    if (has_dark) {
      const __m256i dark = load8(d + x);
      const __m256i scaled = has_bias ? _mm256_sub_epi32(dark, bias) : dark;
      __m256d lo = _mm256_mul_pd(kk, low_pd(scaled)), hi = _mm256_mul_pd(kk, high_pd(scaled));
      if (has_bias) lo = _mm256_add_pd(low_pd(bias), lo), hi = _mm256_add_pd(high_pd(bias), hi);
      v = _mm256_sub_ps(v, join_ps(lo, hi));
    } else if (has_bias) {
      v = _mm256_sub_ps(v, _mm256_cvtepi32_ps(bias));
    }
    if (has_flat) {
      const __m256i flat = has_bias ? _mm256_sub_epi32(load8(f + x), bias) : load8(f + x);
      v = _mm256_mul_ps(v, join_ps(_mm256_div_pd(means, low_pd(flat)), _mm256_div_pd(means, high_pd(flat))));
    }
    store_samples8(samples + x, v);
  }
  return x;
}
#endif

// A row of w samples calibrated with the raw masters' rows b, d and f (those
// given): offset and gain per site as the planes would hold them, applied
// as calibrate_samples applies them, in one pass. mean: flat''s means of the
// row's even and odd columns' filters.
template <bool has_bias, bool has_dark, bool has_flat>
void raw_row(uint16_t* samples, const uint16_t* b, const uint16_t* d, const uint16_t* f, double k,
             const double (&mean)[2], size_t w) {
  size_t x = 0;
#if CMYG_HAVE_AVX2_PATH
  if (vector_paths()) x = raw_row_avx2<has_bias, has_dark, has_flat>(samples, b, d, f, k, mean, w);
#endif
  for (; x < w; ++x) {
    float v = static_cast<float>(samples[x]);
    const float bias = has_bias ? static_cast<float>(b[x]) : 0.0f;
    if (has_dark)
      v -= offset_of(has_bias ? &bias : nullptr, d[x], k);
    else if (has_bias)
      v -= bias;
    if (has_flat) v *= gain_of(mean[x & 1], static_cast<float>(f[x]) - bias);
    samples[x] = to_sample(v);
  }
}

using TRawRow = void (*)(uint16_t*, const uint16_t*, const uint16_t*, const uint16_t*, double, const double (&)[2],
                         size_t);

// raw_row for the masters given, bias + 2 dark + 4 flat.
constexpr TRawRow raw_rows[8] = {raw_row<false, false, false>, raw_row<true, false, false>,
                                 raw_row<false, true, false>,  raw_row<true, true, false>,
                                 raw_row<false, false, true>,  raw_row<true, false, true>,
                                 raw_row<false, true, true>,   raw_row<true, true, true>};

// Rows first .. first + count - 1 (count at most calibration_chunk_rows) of
// samples calibrated with the raw masters, read into r. False on a short
// read.
bool raw_calibrate(const TCalibration& c, uint16_t* samples, int32_t first, int32_t count, TRawRows& r) {
  const TBandMasters& m = c.masters;
  const auto w = static_cast<size_t>(c.width);
  const bool has_bias = m.bias.fd >= 0, has_dark = m.dark.fd >= 0, has_flat = m.flat.fd >= 0;
  const auto take = [&](const TRawSource& source, TBuff<uint16_t>& rows) {
    return read_plane_rows(source, m.pars, first, first + count, rows.data, r.scratch);
  };
  if ((has_bias && !take(m.bias, r.b)) || (has_dark && !take(m.dark, r.d)) || (has_flat && !take(m.flat, r.f)))
    return false;
  const TRawRow row = raw_rows[has_bias + 2 * has_dark + 4 * has_flat];
  for (int32_t y = first; y < first + count; ++y) {
    const size_t at = static_cast<size_t>(y - first) * w;
    const double* const means = has_flat ? c.band_means->mean : nullptr;
    const double mean[2] = {means ? means[c.filters[2 * (y & 1)]] : 0, means ? means[c.filters[2 * (y & 1) + 1]] : 0};
    row(samples + at, has_bias ? r.b.data + at : nullptr, has_dark ? r.d.data + at : nullptr,
        has_flat ? r.f.data + at : nullptr, c.dark_scale, mean, w);
  }
  return true;
}

}  // namespace

void settle_rows(const TCalibration& c, const float* bias, const float* dark, const float* flat, float* offset,
                 float* flat_less_bias, int32_t y0, int32_t count, TFlatRow* sums) {
  const auto w = static_cast<size_t>(c.width);
  const double k = c.dark_scale;
  for (int32_t r = 0; r < count; ++r) {
    const size_t at = static_cast<size_t>(r) * w;
    const float* brow = bias ? bias + at : nullptr;
    if (flat_less_bias) {
      float* row = flat_less_bias + at;
      const float* frow = flat + at;
      if (brow) {
        for (size_t x = 0; x < w; ++x) row[x] = frow[x] - brow[x];
      } else if (row != frow) {
        std::copy(frow, frow + w, row);
      }
      if (sums) sums[y0 + r] = flat_row(row, w);
    }
    if (offset) {
      float* row = offset + at;
      if (dark) {
        offset_row(brow, dark + at, k, row, w);
      } else if (row != brow) {
        std::copy(brow, brow + w, row);
      }
    }
  }
}

bool settle_means(TCalibration& c, const std::vector<TFlatRow>& sums, bool has_bias, TMasterKind& which,
                  std::string& reason) {
  return flat_means(sums, c.width, c.height, c.filters, has_bias, c.mean, which, reason);
}

void settle_hot(TCalibration& c, THotPixels hot_pixels, const TPlane* dark, std::vector<uint32_t> listed) {
  if (hot_pixels == THotPixels::automatic)
    c.hot = find_hot(*dark, c.width, c.height, c.filters);
  else if (hot_pixels == THotPixels::listed)
    set_hot(c, std::move(listed));
}

bool settle_calibration(TMasters& masters, int32_t width, int32_t height, const int (&filters)[4], double dark_scale,
                        THotPixels hot_pixels, std::vector<uint32_t> listed, TCalibration& c, TMasterKind& which,
                        std::string& reason) {
  c = TCalibration{};
  c.width = width;
  c.height = height;
  std::copy(filters, filters + 4, c.filters);
  c.dark_scale = dark_scale;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  assert(masters.bias.empty() || masters.bias.size() == n);
  assert(masters.dark.empty() || masters.dark.size() == n);
  assert(masters.flat.empty() || masters.flat.size() == n);
  (void)n;
  const bool has_bias = !masters.bias.empty(), has_flat = !masters.flat.empty(), has_dark = !masters.dark.empty();
  const auto w = static_cast<size_t>(width);

  if (hot_pixels == THotPixels::automatic && !has_dark) {
    which = TMasterKind::hot_pixels;
    reason = "auto needs a dark master";
    return false;
  }
  settle_hot(c, hot_pixels, &masters.dark, std::move(listed));

  // One pass over the rows on every thread that helps, in place: the flat
  // becomes flat' and its sums per filter, the dark (or the bias) the offset.
  if (has_flat) c.flat = std::move(masters.flat);
  if (has_dark)
    c.offset = std::move(masters.dark);
  else if (has_bias)
    c.offset = std::move(masters.bias);
  const float* const b = has_bias ? (has_dark ? masters.bias.data() : c.offset.data()) : nullptr;
  float* const offset = c.offset.empty() ? nullptr : c.offset.data();
  float* const flat = has_flat ? c.flat.data() : nullptr;
  std::vector<TFlatRow> sums(static_cast<size_t>(height));
  TRowChunks chunks(height, 16);
  if (has_flat || has_dark || has_bias)
    on_all_threads([&](unsigned) {
      for (int32_t y0, y1; chunks.take(y0, y1);) {
        const size_t at = static_cast<size_t>(y0) * w;
        settle_rows(c, b ? b + at : nullptr, has_dark ? offset + at : nullptr, flat ? flat + at : nullptr,
                    offset ? offset + at : nullptr, flat ? flat + at : nullptr, y0, y1 - y0, sums.data());
      }
    });
  masters = TMasters{};
  return !has_flat || settle_means(c, sums, has_bias, which, reason);
}

namespace {

constexpr size_t huge_page = 2 << 20;

size_t mapped_length(size_t bytes) { return (bytes + huge_page - 1) / huge_page * huge_page; }

}  // namespace

void* allocate_plane(size_t bytes) {
  if (bytes < huge_page) {
    void* at = std::malloc(bytes == 0 ? 1 : bytes);
    if (!at) throw std::bad_alloc();
    return at;
  }
  if (bytes > SIZE_MAX - 2 * huge_page) throw std::bad_alloc();
  const size_t length = mapped_length(bytes);
  void* at = mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  // Aligned to a huge page, the rest of the mapping given back.
  auto* base = static_cast<uint8_t*>(at);
  auto* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + huge_page - 1) / huge_page * huge_page);
  if (aligned > base) munmap(base, static_cast<size_t>(aligned - base));
  const size_t tail = static_cast<size_t>(base + length + huge_page - (aligned + length));
  if (tail > 0) munmap(aligned + length, tail);
#ifdef MADV_HUGEPAGE
  madvise(aligned, length, MADV_HUGEPAGE);
#endif
  return aligned;
}

void free_plane(void* at, size_t bytes) {
  if (!at) return;
  if (bytes < huge_page)
    std::free(at);
  else
    munmap(at, mapped_length(bytes));
}

void for_row_stretches(int32_t rows, const std::function<void(unsigned, int32_t, int32_t)>& work) {
  const unsigned count = static_cast<unsigned>(std::max<int64_t>(1, std::min<int64_t>(useful_threads(), rows)));
  const int32_t step = static_cast<int32_t>((static_cast<int64_t>(rows) + count - 1) / count);
  // An exception on a helper (memory) is thrown again here, once all are
  // joined, rather than ending the process.
  std::vector<std::exception_ptr> thrown(count);
  const auto guarded = [&](unsigned k, int32_t y0, int32_t y1) {
    try {
      work(k, y0, y1);
    } catch (...) {
      thrown[k] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  unsigned k = 1;
  for (; k < count; ++k) {
    const int32_t y0 = static_cast<int32_t>(std::min<int64_t>(rows, static_cast<int64_t>(k) * step));
    const int32_t y1 = std::min(rows, y0 + step);
    try {
      helpers.emplace_back(guarded, k, y0, y1);
    } catch (const std::system_error&) {
      break;
    }
  }
  // The calling thread takes the first stretch and whatever no helper took.
  guarded(0, 0, std::min(rows, step));
  for (unsigned rest = k; rest < count; ++rest) {
    const int32_t y0 = static_cast<int32_t>(std::min<int64_t>(rows, static_cast<int64_t>(rest) * step));
    guarded(rest, y0, std::min(rows, y0 + step));
  }
  for (std::thread& t : helpers) t.join();
  for (const std::exception_ptr& e : thrown)
    if (e) std::rethrow_exception(e);
}

int32_t calibration_chunk_rows(int32_t width) {
  const int64_t rows = chunk_bytes / (4 * static_cast<int64_t>(std::max(1, width)));
  return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(16, rows)));
}

void on_all_threads(const std::function<void(unsigned)>& work) {
  const unsigned count = useful_threads();
  std::vector<std::exception_ptr> thrown(count);
  const auto guarded = [&](unsigned k) {
    try {
      work(k);
    } catch (...) {
      thrown[k] = std::current_exception();
    }
  };
  // The first helper starts the rest while the calling thread works.
  const auto first_helper = [&] {
    std::vector<std::thread> others;
    for (unsigned k = 2; k < count; ++k) {
      try {
        others.emplace_back(guarded, k);
      } catch (const std::system_error&) {
        break;
      }
    }
    guarded(1);
    for (std::thread& t : others) t.join();
  };
  std::thread helper;
  if (count > 1) {
    try {
      helper = std::thread(first_helper);
    } catch (const std::system_error&) {
    }
  }
  guarded(0);
  if (helper.joinable()) helper.join();
  for (const std::exception_ptr& e : thrown)
    if (e) std::rethrow_exception(e);
}

void settle_band_calibration(const TBandMasters& masters, const int (&filters)[4], double dark_scale,
                             std::vector<uint32_t> listed, TCalibration& c) {
  c = TCalibration{};
  c.width = masters.pars.width;
  c.height = masters.pars.height;
  std::copy(filters, filters + 4, c.filters);
  c.dark_scale = dark_scale;
  c.by_bands = true;
  c.masters = masters;
  set_hot(c, std::move(listed));
  if (masters.flat.fd >= 0 || masters.any_fits()) {
    c.band_means = std::make_unique<TBandMeans>(c.height, calibration_chunk_rows(c.width));
    // Without a flat there is nothing to settle; the state is kept for a
    // band's refusal.
    if (masters.flat.fd < 0) c.band_means->state = TBandMeans::settled;
  }
}

namespace {

// r's handle of FITS master k, opened when it is not yet. False with the
// reason.
bool open_handle(const TCalibration& c, int k, TChunkBuffers& r, std::string& why) {
  TFitsImageFile& h = r.handles[k];
  if (h.handle) return true;
  if (!open_fits_image(c.masters.paths[k].c_str(), h, why)) return false;
  if (h.width == c.width && h.height == c.height) return true;
  close_fits_image(h);
  why = "changed while it was read";
  return false;
}

// Rows y0 .. y1 - 1 of band master k (0 bias, 1 dark, 2 flat) as values
// into out: a raw frame's counts, or a FITS image's values through r's own
// handle, opened when first needed. False with the reason reading the
// master whole gives.
bool master_values(const TCalibration& c, int k, int32_t y0, int32_t y1, TChunkBuffers& r, float* out,
                   std::string& why) {
  const TBandMasters& m = c.masters;
  if (!m.fits[k]) {
    TBuff<uint16_t>& counts = k == 0 ? r.b : k == 1 ? r.d : r.f;
    if (!read_plane_rows(m.source(k), m.pars, y0, y1, counts.data, r.scratch)) {
      why = "can not be read: it changed while it was read";
      return false;
    }
    std::copy(counts.data, counts.data + static_cast<size_t>(y1 - y0) * static_cast<size_t>(c.width), out);
    return true;
  }
  if (!open_handle(c, k, r, why)) return false;
  if (read_fits_rows(r.handles[k], y0, y1 - y0, out, why)) return true;
  if (why.empty()) why = "changed while it was read";
  return false;
}

// r's buffers for chunks of c's band masters, allocated when too small:
// counts of raw ones, and with any FITS one values of each, the offset and
// the gain.
bool band_buffers(const TCalibration& c, TChunkBuffers& r) {
  const TBandMasters& m = c.masters;
  const int32_t chunk_rows = calibration_chunk_rows(c.width);
  const uint64_t n = plane_elements(static_cast<uint64_t>(c.width), static_cast<uint64_t>(chunk_rows));
  TBuff<uint16_t>* const counts[3] = {&r.b, &r.d, &r.f};
  bool any_raw = false;
  for (int k = 0; k < 3; ++k) {
    if (m.source(k).fd < 0) continue;
    if (!m.fits[k]) {
      any_raw = true;
      if (!ensure(*counts[k], n)) return false;
    }
    if (m.any_fits() && !ensure(r.values[k], n)) return false;
  }
  if (any_raw && !ensure(r.scratch, plane_rows_scratch_bytes(m.pars, chunk_rows))) return false;
  if (!m.any_fits()) return true;
  return ((m.bias.fd < 0 && m.dark.fd < 0) || ensure(r.offset, n)) && (m.flat.fd < 0 || ensure(r.gain, n));
}

// Reads the chunks of the bias and the flat left for c's means, with
// buffers from the pool, until none is left; the one that finishes the
// last settles them. A fault found is the one in the first master, then
// the first chunk, that a thread met: a read that cannot beat it is not
// made.
void read_band_means(const TCalibration& c, TBandMeans& s) {
  const TBandMasters& m = c.masters;
  const auto w = static_cast<size_t>(c.width);
  const bool has_bias = m.bias.fd >= 0, fits = m.any_fits();
  TPooled pooled(*c.pool);
  TChunkBuffers* r = pooled.buffers;
  // A thread without buffers still takes its chunks, so the count of
  // finished chunks reaches them all and nobody waits forever.
  const bool have = r && band_buffers(c, *r);
  const auto beats = [&](int k, int32_t chunk) {
    return (static_cast<uint64_t>(k) << 32 | static_cast<uint32_t>(chunk)) < s.best.load();
  };
  const auto fault = [&](int k, int32_t chunk, std::string why) {
    s.reasons[static_cast<size_t>(chunk)] = std::move(why);
    const uint64_t mine = static_cast<uint64_t>(k) << 32 | static_cast<uint32_t>(chunk);
    for (uint64_t was = s.best; mine < was && !s.best.compare_exchange_weak(was, mine);) {
    }
  };
  for (int32_t y0, y1; s.chunks.take(y0, y1);) {
    const int32_t chunk = y0 / s.chunks.chunk;
    if (!have) {
      s.no_memory = true;
    } else if (fits) {
      std::string why;
      float* const b = has_bias ? r->values[0].data : nullptr;
      float* const f = r->values[2].data;
      if (has_bias && beats(0, chunk) && !master_values(c, 0, y0, y1, *r, b, why)) {
        fault(0, chunk, std::move(why));
      } else if (beats(2, chunk) && !master_values(c, 2, y0, y1, *r, f, why)) {
        fault(2, chunk, std::move(why));
      } else if (beats(2, chunk)) {
        settle_rows(c, b, nullptr, f, nullptr, f, y0, y1 - y0, s.sums.data());
      }
    } else if (has_bias && beats(0, chunk) && !read_plane_rows(m.bias, m.pars, y0, y1, r->b.data, r->scratch)) {
      fault(0, chunk, "can not be read: it changed while it was read");
    } else if (beats(2, chunk) && !read_plane_rows(m.flat, m.pars, y0, y1, r->f.data, r->scratch)) {
      fault(2, chunk, "can not be read: it changed while it was read");
    } else if (beats(2, chunk)) {
      for (int32_t y = y0; y < y1; ++y) {
        const size_t at = static_cast<size_t>(y - y0) * w;
        s.sums[static_cast<size_t>(y)] = raw_flat_row(r->f.data + at, has_bias ? r->b.data + at : nullptr, w);
      }
    }
    if (s.finished.fetch_add(1) + 1 < s.chunks.count()) {
      // Out of chunks while others finish theirs: the dark's handle, which
      // the bands need next, is opened now.
      std::string ignored;
      if (have && m.fits[1] && s.chunks.next >= s.chunks.count()) open_handle(c, 1, *r, ignored);
      continue;
    }
    // The last chunk: the means, or the refusal, for everyone.
    int state = TBandMeans::settled;
    std::string reason;
    TMasterKind which = TMasterKind::flat;
    try {
      if (s.no_memory) {
        state = TBandMeans::short_of_memory;
      } else if (s.best != UINT64_MAX) {
        state = TBandMeans::refused;
        which = static_cast<TMasterKind>(s.best >> 32);
        reason = s.reasons[static_cast<size_t>(s.best & 0xffffffffu)];
      } else if (!flat_means(s.sums, c.width, c.height, c.filters, has_bias, s.mean, which, reason)) {
        state = TBandMeans::refused;
      }
    } catch (const std::bad_alloc&) {
      state = TBandMeans::short_of_memory;
    }
    const std::lock_guard<std::mutex> held(s.lock);
    s.which = which;
    s.reason = std::move(reason);
    s.state = state;
    s.known.notify_all();
  }
}

// Whether c's band means are settled, helping to settle them first; throws
// std::bad_alloc when settling them had no memory.
bool band_means_known(const TCalibration& c) {
  TBandMeans& s = *c.band_means;
  if (s.state == TBandMeans::pending) {
    read_band_means(c, s);
    std::unique_lock<std::mutex> held(s.lock);
    s.known.wait(held, [&] { return s.state != TBandMeans::pending; });
  }
  if (s.state == TBandMeans::short_of_memory) throw std::bad_alloc();
  return s.state == TBandMeans::settled;
}

// A band's fault in master k refuses the masters, unless one was refused
// already.
void refuse_in_band(const TCalibration& c, int k, std::string why) {
  TBandMeans& s = *c.band_means;
  const std::lock_guard<std::mutex> held(s.lock);
  if (s.state == TBandMeans::refused) return;
  s.which = static_cast<TMasterKind>(k);
  s.reason = std::move(why);
  s.state = TBandMeans::refused;
}

// Rows first .. first + count - 1 (count at most calibration_chunk_rows) of
// samples calibrated with band masters of which some are FITS, their values
// read into r: offset and flat' made as the planes' settling makes them,
// then applied as calibrate_rows applies planes. False when a master
// cannot be read or holds a fault, which refuses them.
bool values_calibrate(const TCalibration& c, uint16_t* samples, int32_t first, int32_t count, TChunkBuffers& r) {
  const TBandMasters& m = c.masters;
  const auto w = static_cast<size_t>(c.width);
  const bool given[3] = {m.bias.fd >= 0, m.dark.fd >= 0, m.flat.fd >= 0};
  for (int k = 0; k < 3; ++k) {
    std::string why;
    if (given[k] && !master_values(c, k, first, first + count, r, r.values[k].data, why)) {
      refuse_in_band(c, k, std::move(why));
      return false;
    }
  }
  float* const offset = given[0] || given[1] ? r.offset.data : nullptr;
  float* const flat = given[2] ? r.values[2].data : nullptr;
  settle_rows(c, given[0] ? r.values[0].data : nullptr, given[1] ? r.values[1].data : nullptr, flat, offset, flat,
              first, count, nullptr);
  if (flat)
    for (int32_t y = first; y < first + count; ++y) {
      const size_t at = static_cast<size_t>(y - first) * w;
      const double* const means = c.band_means->mean;
      gain_row({means[c.filters[2 * (y & 1)]], means[c.filters[2 * (y & 1) + 1]]}, flat + at, r.gain.data + at, w);
    }
  calibrate_span(samples, offset, flat ? r.gain.data : nullptr, static_cast<size_t>(count) * w);
  return true;
}

}  // namespace

bool calibration_refused(const TCalibration& c, TMasterKind& which, std::string& reason) {
  if (!c.band_means || c.band_means->state != TBandMeans::refused) return false;
  const std::lock_guard<std::mutex> held(c.band_means->lock);
  which = c.band_means->which;
  reason = c.band_means->reason;
  return true;
}

void TMasterFiles::close_all() {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool calibrates(const TCalibration& c) {
  return c.by_bands || !c.offset.empty() || !c.flat.empty() || !c.hot.empty();
}

bool calibrate_rows(const TCalibration& c, uint16_t* rows, int32_t first, int32_t count) {
  assert(first >= 0 && count >= 0 && first <= c.height - count);
  const size_t start = static_cast<size_t>(first) * static_cast<size_t>(c.width);
  const size_t n = static_cast<size_t>(count) * static_cast<size_t>(c.width);
  const float* offset = c.offset.empty() ? nullptr : c.offset.data() + start;
  const float* flat = c.flat.empty() ? nullptr : c.flat.data() + start;
  if (c.by_bands) {
    // Band masters: their rows read and applied here, a chunk at a time.
    // On a worker nothing may throw: a band that cannot have its buffers
    // fails.
    if (c.band_means && !band_means_known(c)) return false;
    const int32_t chunk_rows = calibration_chunk_rows(c.width);
    TPooled pooled(*c.pool);
    if (!pooled.buffers || !band_buffers(c, *pooled.buffers)) return false;
    for (int32_t y = first; y < first + count; y += chunk_rows) {
      uint16_t* const at = rows + static_cast<size_t>(y - first) * static_cast<size_t>(c.width);
      const int32_t rows_now = std::min(chunk_rows, first + count - y);
      if (!(c.masters.any_fits() ? values_calibrate(c, at, y, rows_now, *pooled.buffers)
                                 : raw_calibrate(c, at, y, rows_now, *pooled.buffers)))
        return false;
    }
  } else if (flat) {
    // The gain made a chunk at a time, from flat' as the whole plane would
    // have held it.
    const auto w = static_cast<size_t>(c.width);
    const int32_t raw_chunk_rows = calibration_chunk_rows(c.width);
    TPooled pooled(*c.pool);
    if (!pooled.buffers || !ensure(pooled.buffers->gain, plane_elements(w, static_cast<uint64_t>(raw_chunk_rows))))
      return false;
    TBuff<float>& gain = pooled.buffers->gain;
    for (int32_t y = first; y < first + count; y += raw_chunk_rows) {
      const int32_t rows_now = std::min(raw_chunk_rows, first + count - y);
      const size_t at = static_cast<size_t>(y - first) * w;
      for (int32_t r = 0; r < rows_now; ++r) {
        const int32_t row = y + r;
        gain_row({c.mean[c.filters[2 * (row & 1)]], c.mean[c.filters[2 * (row & 1) + 1]]},
                 flat + at + static_cast<size_t>(r) * w, gain.data + static_cast<size_t>(r) * w, w);
      }
      calibrate_span(rows + at, offset ? offset + at : nullptr, gain.data, static_cast<size_t>(rows_now) * w);
    }
  } else {
    calibrate_span(rows, offset, nullptr, n);
  }
  // Every neighbour is calibrated before any hot pixel is filled, and no
  // hot pixel reads another, so the order of filling does not matter.
  const auto end = static_cast<uint32_t>(start + n);
  for (auto it = std::lower_bound(c.hot.begin(), c.hot.end(), static_cast<uint32_t>(start));
       it != c.hot.end() && *it < end; ++it) {
    const auto x = static_cast<int32_t>(*it % static_cast<uint32_t>(c.width));
    const auto y = static_cast<int32_t>(*it / static_cast<uint32_t>(c.width));
    fill_hot(c, rows, first, count, x, y);
  }
  return true;
}

TMosaicStage calibration_stage(const TCalibration& calibration) {
  TMosaicStage stage;
  if (!calibrates(calibration)) return stage;
  stage.context = const_cast<TCalibration*>(&calibration);
  stage.apply = apply_calibration;
  stage.context_rows = calibration.hot.empty() ? 0 : hot_reach_rows;
  return stage;
}

}  // namespace cmyg2psd
