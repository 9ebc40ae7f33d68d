// Mode 3: frequency selection on the 2 x 2 cell.
//
// Write the four filter planes, each divided by its response to grey light,
// as F_k at position k = 2 (y % 2) + (x % 2). The sample plane is then
//   s = a0 + a1 (-1)^x + a2 (-1)^y + a3 (-1)^(x+y),
// where a0 is the mean of the four (luminance, at baseband) and a1 .. a3 are
// colour differences carried at (pi, 0), (0, pi) and (pi, pi). Dividing by
// the grey response makes a0 carry all of a grey scene, so the carriers hold
// colour alone, which is smooth in real scenes. Each carrier is demodulated
// and low-passed with a 9 x 9 binomial, whose zeros at pi remove the
// baseband and the other carriers. A pixel keeps its own sample; the other
// three filters are it plus the differences of the carriers between the
// positions, kept within the range of the 3 x 3 window.
//
// The filter model gives four responses to three colours, so the true
// carriers obey one linear relation, b1 a1 + b2 a2 + b3 a3 = 0. The carrier
// with the largest |b| is taken from the other two through it, which keeps
// luminance at that carrier's frequency from showing as colour. A clipped
// sample answers no light, so within reach of one the relation does not
// hold and that carrier is demodulated like the others: a flat highlight
// stays flat. There an edge puts its luminance on all three carriers, so
// each gives up the most that the same-filter differences about the pixel
// could have put on it (done everywhere, it cost photographs 0.2 to 5 dB:
// their colour edges are real).
//
// A pixel depends on the samples of rows y - 4 .. y + 4 and columns
// x - 5 .. x + 5, reflected into the plane, each intermediate row from its
// own sample row alone: bands of rows convert exactly as the whole plane.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "color/interpolate.h"
#include "color/matrix.h"
#include "color/matrix_avx2.h"
#include "color/render.h"
#include "common/simd.h"

namespace cmyg2psd {

namespace {

constexpr int reach = mode_context_rows(3);  // rows and columns of context on each side
constexpr int span = 2 * reach + 1;
constexpr int pad = reach + 1;  // reflected columns kept on each side of a row
static_assert(reach == 4, "the bounds near clipping use binomials of orders 8 and 6");

// The binomial of order 2 reach: zeros at pi of that order, which take the
// carriers and the baseband apart; and one over the square of its sum.
struct TTaps {
  float k[span];
  float scale;
};
constexpr TTaps binomial() {
  TTaps t{};
  t.k[0] = 1.0f;
  for (int n = 1; n < span; ++n) {
    t.k[n] = 0.0f;
    for (int i = n; i > 0; --i) t.k[i] += t.k[i - 1];
  }
  float sum = 0.0f;
  for (const float k : t.k) sum += k;
  t.scale = 1.0f / (sum * sum);
  return t;
}
constexpr TTaps taps = binomial();

// i reflected into 0 .. n - 1 about the end samples, which keeps its parity
// (the filter's column or row) wherever n allows.
inline int32_t reflect(int32_t i, int32_t n) {
  if (n == 1) return 0;
  const int32_t period = 2 * n - 2;
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - i;
}

// Signs of the carriers at position k: (-1)^x, (-1)^y, (-1)^(x+y).
inline float carrier_sign(int k, int i) {
  const int odd = i == 1 ? (k & 1) : i == 2 ? (k >> 1) : ((k & 1) ^ (k >> 1));
  return odd ? -1.0f : 1.0f;
}

// What the pattern and the filter model fix for the whole frame.
struct TFineTables {
  float to_grey[4];     // per position: sample times this is grey-normalised
  int filter[4];        // per position: its filter
  float from_grey[4];   // per position: back to samples, shared among positions of one filter
  float relation[4];    // b1 .. b3 of the carriers' relation (index 0 unused)
  int settled;          // the carrier of the largest |b|
  float step[4][4][4];  // [own][other][carrier]: sign of other less sign of own
};

void make_tables(const TPattern& pattern, TFineTables& t) {
  double grey[4];
  for (int f = 0; f < 4; ++f)
    grey[f] = static_cast<double>(filter_response[f][0]) + filter_response[f][1] + filter_response[f][2];
  double mean_grey = (grey[0] + grey[1] + grey[2] + grey[3]) / 4.0;
  int count[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) ++count[pattern.filters[k]];
  for (int k = 0; k < 4; ++k) {
    const int f = pattern.filters[k];
    t.filter[k] = f;
    t.to_grey[k] = static_cast<float>(mean_grey / grey[f]);
    t.from_grey[k] = static_cast<float>(grey[f] / mean_grey / count[f]);
  }

  // The weights u on the normalised positions with sum u_k F_k = 0 for any
  // light: two positions of one filter are equal; four distinct filters
  // obey the null vector of the 4 x 3 response table.
  double u[4] = {0, 0, 0, 0};
  bool twice = false;
  for (int k = 0; k < 4 && !twice; ++k) {
    for (int j = k + 1; j < 4; ++j) {
      if (pattern.filters[j] == pattern.filters[k]) {
        u[k] = 1.0;
        u[j] = -1.0;
        twice = true;
        break;
      }
    }
  }
  if (!twice) {
    // Null vector of the transposed table by cofactors: n_f = (-1)^f det of
    // the 3 x 3 table left without filter f.
    double n[4];
    for (int f = 0; f < 4; ++f) {
      double m[3][3];
      for (int i = 0, r = 0; i < 4; ++i) {
        if (i == f) continue;
        for (int c = 0; c < 3; ++c) m[r][c] = filter_response[i][c];
        ++r;
      }
      const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
      n[f] = (f & 1) ? -det : det;
    }
    for (int k = 0; k < 4; ++k) u[k] = n[pattern.filters[k]] * grey[pattern.filters[k]] / mean_grey;
  }
  double b[4] = {0, 0, 0, 0};
  double norm = 0.0;
  for (int i = 1; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) b[i] += u[k] * carrier_sign(k, i);
    norm += b[i] * b[i];
  }
  norm = norm > 0.0 ? std::sqrt(norm) : 1.0;
  t.relation[0] = 0.0f;
  t.settled = 1;
  for (int i = 1; i < 4; ++i) {
    t.relation[i] = static_cast<float>(b[i] / norm);
    if (std::fabs(b[i]) > std::fabs(b[t.settled])) t.settled = i;
  }

  for (int own = 0; own < 4; ++own)
    for (int other = 0; other < 4; ++other) {
      t.step[own][other][0] = 0.0f;
      for (int i = 1; i < 4; ++i) t.step[own][other][i] = carrier_sign(other, i) - carrier_sign(own, i);
    }
}

// The horizontal binomial of the normalised row g (pad reflected columns
// on each side) at columns from .. to - 1, plain and with the column carrier
// (-1)^x taken off: the signs of the odd taps turn at every column.
void filter_columns(const float* g, float* plain, float* column, int32_t from, int32_t to) {
  for (int32_t x = from; x < to; ++x) {
    float sum = taps.k[reach] * g[x];
    float alternating = sum;
    for (int d = 1; d <= reach; ++d) {
      const float pair = taps.k[reach + d] * (g[x - d] + g[x + d]);
      sum += pair;
      alternating += (d & 1) ? -pair : pair;
    }
    plain[x] = sum;
    column[x] = (x & 1) ? -alternating : alternating;
  }
}

// The horizontal binomial of d at columns from .. to - 1, d holding reach
// columns on each side, times gain.
void smooth_columns(const float* d, float* out, float gain, int32_t from, int32_t to) {
  for (int32_t x = from; x < to; ++x) {
    float sum = taps.k[reach] * d[x];
    for (int k = 1; k <= reach; ++k) sum += taps.k[reach + k] * (d[x - k] + d[x + k]);
    out[x] = gain * sum;
  }
}

#if CMYG_HAVE_AVX2_PATH
// The vector paths below do each lane's float operations in the order of
// the portable loops (and AVX2 alone has no fused multiply-add), so their
// results are the same to the bit.

// Columns 0 .. 8 n - 1 of g from the samples, the rest left to the caller;
// returns 8 n.
CMYG_AVX2 int32_t grey_columns_avx2(const uint16_t* in, float* g, int32_t width, float even, float odd) {
  const __m256 factor = _mm256_setr_ps(even, odd, even, odd, even, odd, even, odd);
  int32_t x = 0;
  for (; x + 8 <= width; x += 8)
    _mm256_storeu_ps(g + x, _mm256_mul_ps(_mm256_cvtepi32_ps(load8_u16(in + x)), factor));
  return x;
}

// filter_columns on columns 0 .. 8 n - 1; returns 8 n.
CMYG_AVX2 int32_t filter_columns_avx2(const float* g, float* plain, float* column, int32_t width) {
  const __m256 odd_sign = _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    __m256 sum = _mm256_mul_ps(_mm256_set1_ps(taps.k[reach]), _mm256_loadu_ps(g + x));
    __m256 alternating = sum;
    for (int d = 1; d <= reach; ++d) {
      const __m256 pair = _mm256_mul_ps(_mm256_set1_ps(taps.k[reach + d]),
                                        _mm256_add_ps(_mm256_loadu_ps(g + x - d), _mm256_loadu_ps(g + x + d)));
      sum = _mm256_add_ps(sum, pair);
      alternating = (d & 1) ? _mm256_sub_ps(alternating, pair) : _mm256_add_ps(alternating, pair);
    }
    _mm256_storeu_ps(plain + x, sum);
    _mm256_storeu_ps(column + x, _mm256_xor_ps(alternating, odd_sign));
  }
  return x;
}

// smooth_columns on columns 0 .. 8 n - 1; returns 8 n.
CMYG_AVX2 int32_t smooth_columns_avx2(const float* d, float* out, float gain, int32_t width) {
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    __m256 sum = _mm256_mul_ps(_mm256_set1_ps(taps.k[reach]), _mm256_loadu_ps(d + x));
    for (int k = 1; k <= reach; ++k)
      sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(taps.k[reach + k]),
                                             _mm256_add_ps(_mm256_loadu_ps(d + x - k), _mm256_loadu_ps(d + x + k))));
    _mm256_storeu_ps(out + x, _mm256_mul_ps(_mm256_set1_ps(gain), sum));
  }
  return x;
}
#endif

// Per virtual row v (reflected into the plane): the normalised samples with
// reflected columns on each side, and their horizontal binomial plain and
// with the column carrier (-1)^x taken off.
struct TSourceRow {
  int32_t v = INT32_MIN;
  std::vector<float> grey;  // width + 2 pad, column x at x + pad
  std::vector<float> plain;
  std::vector<float> column;
  std::vector<uint8_t> clipped;  // 1 where a sample of columns x - reach .. x + reach clips
  bool any_clipped = false;
};

// The rows one call works on. Each thread keeps its own from call to call:
// made anew for every band, they were the most of the mode's time, freeing
// them returning memory to the system that every other thread then had to
// forget (a TLB shootdown each).
struct TFineBuffers {
  TSourceRow source[2 * reach + 1];
  std::vector<float> carrier[4], low, high;
  std::vector<uint8_t> near_clip, flags;
  std::vector<float> differences[2], bound[2];
};

struct TFineState {
  const TModeSetup& setup;
  const TSampleRows& rows;
  const TFineTables& tables;
  int32_t width, height;
  TSourceRow (&source)[2 * reach + 1];
  std::vector<float> (&carrier)[4];
  std::vector<float>& low;
  std::vector<float>& high;
  std::vector<uint8_t>& near_clip;
  std::vector<float> (&differences)[2];
  std::vector<float> (&bound)[2];
  std::vector<uint8_t>& flags;  // per sample of a row and reach reflected on each side: it clips
  bool vector;                  // take the AVX2 paths

  TFineState(const TModeSetup& s, const TSampleRows& r, const TFineTables& t, TFineBuffers& b, bool v)
      : setup(s), rows(r), tables(t), width(s.width), height(s.height), source(b.source), carrier(b.carrier),
        low(b.low), high(b.high), near_clip(b.near_clip), differences(b.differences), bound(b.bound),
        flags(b.flags), vector(v) {
    // Sized only: every row is written before it is read, so what an
    // earlier call left in them does not matter.
    const size_t w = static_cast<size_t>(width);
    for (TSourceRow& row : source) {
      row.v = INT32_MIN;
      row.grey.resize(w + 2 * pad);
      row.plain.resize(w);
      row.column.resize(w);
      row.clipped.resize(w);
    }
    near_clip.resize(w);
    flags.resize(w + 2 * reach);
    for (std::vector<float>& d : differences) d.resize(w + 2 * reach);
    for (std::vector<float>& b : bound) b.resize(w);
    for (std::vector<float>& c : carrier) c.resize(w);
    low.resize(w);
    high.resize(w);
  }

  static size_t slot(int32_t v, int32_t n) { return static_cast<size_t>(((v % n) + n) % n); }

  const TSourceRow& source_row(int32_t v) {
    TSourceRow& row = source[slot(v, 2 * reach + 1)];
    if (row.v == v) return row;
    row.v = v;
    const int32_t m = reflect(v, height);
    assert(m >= rows.first);
    const uint16_t* in = rows.data + static_cast<size_t>(m - rows.first) * static_cast<size_t>(width);
    const int parity = 2 * (m & 1);
    float* g = row.grey.data() + pad;
    const float even = tables.to_grey[parity], odd = tables.to_grey[parity + 1];
    int32_t x = 0;
#if CMYG_HAVE_AVX2_PATH
    if (vector) x = grey_columns_avx2(in, g, width, even, odd);
#endif
    for (; x < width; ++x) g[x] = static_cast<float>(in[x]) * ((x & 1) ? odd : even);
    for (int32_t d = 1; d <= pad; ++d) {
      g[-d] = g[reflect(-d, width)];
      g[width - 1 + d] = g[reflect(width - 1 + d, width)];
    }
    x = 0;
#if CMYG_HAVE_AVX2_PATH
    if (vector) x = filter_columns_avx2(g, row.plain.data(), row.column.data(), width);
#endif
    filter_columns(g, row.plain.data(), row.column.data(), x, width);
    // Clipped samples within reach, from flags of the reflected columns;
    // most rows have none.
    uint16_t brightest = 0;
    for (int32_t i = 0; i < width; ++i) brightest = std::max(brightest, in[i]);
    row.any_clipped = brightest >= clip_sample;
    if (!row.any_clipped) {
      std::fill(row.clipped.begin(), row.clipped.end(), uint8_t{0});
      return row;
    }
    uint8_t* over = flags.data() + reach;
    for (int32_t i = 0; i < width; ++i) over[i] = in[i] >= clip_sample ? 1 : 0;
    for (int32_t d = 1; d <= reach; ++d) {
      over[-d] = over[reflect(-d, width)];
      over[width - 1 + d] = over[reflect(width - 1 + d, width)];
    }
    uint8_t* clipped = row.clipped.data();
    for (int32_t i = 0; i < width; ++i) {
      uint8_t any = 0;
      for (int32_t d = -reach; d <= reach; ++d) any |= over[i + d];
      clipped[i] = any;
    }
    return row;
  }

};

#if CMYG_HAVE_AVX2_PATH
// What the columns of one output row read: the window's rows, their
// weights in the vertical binomial, and the bounds near clipping.
struct TFineRow {
  const float* plain[span];
  const float* column[span];
  float k[span];   // the binomial's weight of each row of the window
  float ks[span];  // the same times the row carrier's sign
  const float* up;
  const float* grey;
  const float* down;
  const uint8_t* clip;  // null when no sample of the window clips
  const float* b1;
  const float* b2;
  int own_row;
};

// The horizontal (over the window's rows) and vertical (over its seven
// middle rows) same-filter differences at columns -reach .. -reach + 8 n - 1,
// as the portable loops sum them; returns their end, -reach + 8 n.
CMYG_AVX2 int32_t differences_avx2(const float* const (&grey)[span], float* horizontal, float* vertical,
                                   int32_t width) {
  constexpr float middle[2 * reach - 1] = {1, 6, 15, 20, 15, 6, 1};
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  int32_t x = -reach;
  for (; x + 8 <= width + reach; x += 8) {
    __m256 across = _mm256_setzero_ps(), down = _mm256_setzero_ps();
    for (int d = 0; d < span; ++d) {
      const float* g = grey[d] + x;
      const __m256 step = _mm256_and_ps(_mm256_sub_ps(_mm256_loadu_ps(g + 1), _mm256_loadu_ps(g - 1)), magnitude);
      across = _mm256_add_ps(across, _mm256_mul_ps(_mm256_set1_ps(taps.k[d]), step));
    }
    for (int d = 1; d < span - 1; ++d) {
      const __m256 step =
          _mm256_and_ps(_mm256_sub_ps(_mm256_loadu_ps(grey[d + 1] + x), _mm256_loadu_ps(grey[d - 1] + x)), magnitude);
      down = _mm256_add_ps(down, _mm256_mul_ps(_mm256_set1_ps(middle[d - 1]), step));
    }
    _mm256_storeu_ps(horizontal + x, across);
    _mm256_storeu_ps(vertical + x, down);
  }
  return x;
}

// The pixels of columns 0 .. 8 n - 1 of one output row, as the portable
// loops of fine_rows make them; returns 8 n.
// The row carrier's signs of the window: taken from r.ks, or (the usual
// case) alternating from + or from - at the window's first row, when
// ks * v is -(k * v) and adding it a subtraction, exactly.
enum : int { signs_given = 0, signs_from_plus = 1, signs_from_minus = 2 };

template <int signs>
CMYG_AVX2 int32_t fine_columns_avx2(const TFineTables& t, const TCmygMatrix& matrix, const TFineRow& r, TRgb16* out,
                                    int32_t width) {
  double k[3][4];
  for (int c = 0; c < 3; ++c)
    for (int f = 0; f < 4; ++f) k[c][f] = static_cast<double>(matrix[c][f]);
  const __m256 zero = _mm256_setzero_ps(), sign = _mm256_set1_ps(-0.0f);
  // Lanes alternate between the two positions of the row.
  __m256 step[4][4];
  for (int p = 0; p < 4; ++p)
    for (int i = 1; i < 4; ++i) {
      const float even = t.step[r.own_row][p][i], odd = t.step[r.own_row + 1][p][i];
      step[p][i] = _mm256_setr_ps(even, odd, even, odd, even, odd, even, odd);
    }
  const int s = t.settled;
  const __m256 relation1 = _mm256_set1_ps(t.relation[1]), relation2 = _mm256_set1_ps(t.relation[2]),
               relation3 = _mm256_set1_ps(t.relation[3]), settled = _mm256_set1_ps(t.relation[s]);
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    __m256 c[4] = {zero, zero, zero, zero};
    for (int d = 0; d < span; ++d) {
      const __m256 kd = _mm256_broadcast_ss(&r.k[d]);
      const __m256 column = _mm256_loadu_ps(r.column[d] + x), plain = _mm256_loadu_ps(r.plain[d] + x);
      const __m256 kc = _mm256_mul_ps(kd, column);
      c[1] = _mm256_add_ps(c[1], kc);
      if (signs == signs_given) {
        const __m256 ksd = _mm256_broadcast_ss(&r.ks[d]);
        c[2] = _mm256_add_ps(c[2], _mm256_mul_ps(ksd, plain));
        c[3] = _mm256_add_ps(c[3], _mm256_mul_ps(ksd, column));
      } else if ((d & 1) == (signs == signs_from_plus ? 0 : 1)) {
        c[2] = _mm256_add_ps(c[2], _mm256_mul_ps(kd, plain));
        c[3] = _mm256_add_ps(c[3], kc);
      } else {
        c[2] = _mm256_sub_ps(c[2], _mm256_mul_ps(kd, plain));
        c[3] = _mm256_sub_ps(c[3], kc);
      }
    }
    const float* const window[3] = {r.up + x, r.grey + x, r.down + x};
    __m256 low = _mm256_loadu_ps(window[0] - 1), high = low;
    for (int i = 0; i < 3; ++i)
      for (int dx = i == 0 ? 0 : -1; dx <= 1; ++dx) {
        const __m256 v = _mm256_loadu_ps(window[i] + dx);
        low = _mm256_min_ps(low, v);
        high = _mm256_max_ps(high, v);
      }

    __m256 sum = _mm256_add_ps(_mm256_mul_ps(relation1, c[1]), _mm256_mul_ps(relation2, c[2]));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(relation3, c[3]));
    sum = _mm256_sub_ps(sum, _mm256_mul_ps(settled, c[s]));
    const __m256 from_relation = _mm256_div_ps(_mm256_xor_ps(sum, sign), settled);
    const __m128i clip = r.clip ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.clip + x)) : _mm_setzero_si128();
    if (!_mm_testz_si128(clip, clip)) {
      const __m256 near =
          _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_cvtepu8_epi32(clip), _mm256_setzero_si256()));
      const __m256 b1 = _mm256_loadu_ps(r.b1 + x), b2 = _mm256_loadu_ps(r.b2 + x);
      const __m256 most[4] = {zero, b1, b2, _mm256_min_ps(b1, b2)};
      for (int i = 1; i < 4; ++i) {
        const __m256 m = _mm256_sub_ps(_mm256_andnot_ps(sign, c[i]), most[i]);
        const __m256 shrunk =
            _mm256_and_ps(_mm256_cmp_ps(m, zero, _CMP_GT_OQ), _mm256_or_ps(m, _mm256_and_ps(c[i], sign)));
        c[i] = _mm256_blendv_ps(i == s ? from_relation : c[i], shrunk, near);
      }
    } else {
      c[s] = from_relation;
    }

    const __m256 mine = _mm256_loadu_ps(r.grey + x);
    __m256 share[4];
    for (int p = 0; p < 4; ++p) {
      __m256 f = _mm256_add_ps(mine, _mm256_mul_ps(step[p][1], c[1]));
      f = _mm256_add_ps(f, _mm256_mul_ps(step[p][2], c[2]));
      f = _mm256_add_ps(f, _mm256_mul_ps(step[p][3], c[3]));
      f = _mm256_min_ps(_mm256_max_ps(f, low), high);
      share[p] = _mm256_mul_ps(f, _mm256_set1_ps(t.from_grey[p]));
    }
    __m256d lower[4], upper[4];
    for (int f = 0; f < 4; ++f) {
      // Summed in the order of the positions, as the portable loop does;
      // indexed by constants, the sums stay in registers.
      __m256 value = zero;
      for (int p = 0; p < 4; ++p)
        if (t.filter[p] == f) value = _mm256_add_ps(value, share[p]);
      const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(value, _mm256_set1_ps(0.5f)), zero),
                                     _mm256_set1_ps(65535.0f));
      const __m256i samples = _mm256_cvttps_epi32(v);
      lower[f] = _mm256_cvtepi32_pd(_mm256_castsi256_si128(samples));
      upper[f] = _mm256_cvtepi32_pd(_mm256_extracti128_si256(samples, 1));
    }
    store_rgb8(out + x, _mm_packus_epi32(channel4(lower, k[0]), channel4(upper, k[0])),
               _mm_packus_epi32(channel4(lower, k[1]), channel4(upper, k[1])),
               _mm_packus_epi32(channel4(lower, k[2]), channel4(upper, k[2])));
  }
  return x;
}
#endif

}  // namespace

void fine_rows(const TModeSetup& setup, const TSampleRows& rows, TRgb16* out_rows, int32_t y0, int32_t y1) {
  TFineTables t;
  make_tables(setup.pattern, t);
  thread_local TFineBuffers buffers;
#if CMYG_HAVE_AVX2_PATH
  const bool vector = vector_paths() && matrix_sums_fit_int32(setup.matrix);
#else
  const bool vector = false;
#endif
  TFineState state(setup, rows, t, buffers, vector);
  const int32_t width = setup.width;
  const size_t w = static_cast<size_t>(width);
  const float scale = taps.scale;

  for (int32_t y = y0; y < y1; ++y) {
    const TSourceRow* near[2 * reach + 1];
    for (int d = -reach; d <= reach; ++d) near[d + reach] = &state.source_row(y + d);
    // The row carrier's sign of each row of the window, from the row it was read from.
    float row_sign[2 * reach + 1];
    for (int d = 0; d <= 2 * reach; ++d) row_sign[d] = (reflect(y + d - reach, setup.height) & 1) ? -1.0f : 1.0f;

    TRgb16* out = out_rows + static_cast<size_t>(y - y0) * w;
    const int own_row = 2 * (reflect(y, setup.height) & 1);
    const float* grey = near[reach]->grey.data() + pad;
    const float* up = near[reach - 1]->grey.data() + pad;
    const float* down = near[reach + 1]->grey.data() + pad;
    uint8_t* clip = state.near_clip.data();
    std::fill(state.near_clip.begin(), state.near_clip.end(), uint8_t{0});
    bool clipping = false;
    for (int d = 0; d <= 2 * reach; ++d) {
      if (!near[d]->any_clipped) continue;
      clipping = true;
      const uint8_t* clipped = near[d]->clipped.data();
      for (size_t x = 0; x < w; ++x) clip[x] |= clipped[x];
    }
    // Near clipping, the most that luminance can put on the column carrier,
    // from the horizontal same-filter differences, and on the row carrier,
    // from the vertical ones of the seven middle rows: a quarter of the
    // binomial of the differences bounds the alternating sums.
    float* b1 = state.bound[0].data();
    float* b2 = state.bound[1].data();
    if (clipping) {
      float* horizontal = state.differences[0].data() + reach;
      float* vertical = state.differences[1].data() + reach;
      const float* grey_rows[span];
      for (int d = 0; d < span; ++d) grey_rows[d] = near[d]->grey.data() + pad;
      int32_t from = -reach;
#if CMYG_HAVE_AVX2_PATH
      if (vector) from = differences_avx2(grey_rows, horizontal, vertical, width);
#endif
      const size_t done = static_cast<size_t>(from + reach);
      std::fill(state.differences[0].begin() + done, state.differences[0].end(), 0.0f);
      std::fill(state.differences[1].begin() + done, state.differences[1].end(), 0.0f);
      for (int d = 0; d <= 2 * reach; ++d) {
        const float k = taps.k[d];
        const float* g = grey_rows[d];
        for (int32_t x = from; x < width + reach; ++x) horizontal[x] += k * std::fabs(g[x + 1] - g[x - 1]);
      }
      constexpr float middle[2 * reach - 1] = {1, 6, 15, 20, 15, 6, 1};
      for (int d = 1; d < 2 * reach; ++d) {
        const float k = middle[d - 1];
        const float* above = grey_rows[d - 1];
        const float* below = grey_rows[d + 1];
        for (int32_t x = from; x < width + reach; ++x) vertical[x] += k * std::fabs(below[x] - above[x]);
      }
      const float gains[2] = {0.25f * scale, 0.25f / (64.0f * 256.0f)};  // the sums of the two binomials
      const float* differences[2] = {horizontal, vertical};
      float* bounds[2] = {b1, b2};
      for (int i = 0; i < 2; ++i) {
        int32_t x = 0;
#if CMYG_HAVE_AVX2_PATH
        if (vector) x = smooth_columns_avx2(differences[i], bounds[i], gains[i], width);
#endif
        smooth_columns(differences[i], bounds[i], gains[i], x, width);
      }
    }
    size_t x0 = 0;
#if CMYG_HAVE_AVX2_PATH
    if (vector) {
      TFineRow r;
      for (int d = 0; d < span; ++d) {
        r.plain[d] = near[d]->plain.data();
        r.column[d] = near[d]->column.data();
        r.k[d] = taps.k[d] * scale;
        r.ks[d] = r.k[d] * row_sign[d];
      }
      r.up = up;
      r.grey = grey;
      r.down = down;
      r.clip = clipping ? clip : nullptr;
      r.b1 = b1;
      r.b2 = b2;
      r.own_row = own_row;
      bool alternating = true;
      for (int d = 1; d < span; ++d) alternating = alternating && row_sign[d] == -row_sign[d - 1];
      const auto columns = !alternating ? fine_columns_avx2<signs_given>
                           : row_sign[0] > 0 ? fine_columns_avx2<signs_from_plus>
                                             : fine_columns_avx2<signs_from_minus>;
      x0 = static_cast<size_t>(columns(t, setup.matrix, r, out, width));
    }
#endif
    // The vertical binomial of the three carriers, and the 3 x 3 range, as
    // whole-row passes the compiler can run four or eight columns at a time.
    for (int i = 1; i < 4; ++i) std::fill(state.carrier[i].begin() + x0, state.carrier[i].end(), 0.0f);
    float* c1 = state.carrier[1].data();
    float* c2 = state.carrier[2].data();
    float* c3 = state.carrier[3].data();
    for (int d = 0; d <= 2 * reach; ++d) {
      const float k = taps.k[d] * scale, ks = k * row_sign[d];
      const float* column = near[d]->column.data();
      const float* plain = near[d]->plain.data();
      for (size_t x = x0; x < w; ++x) {
        c1[x] += k * column[x];
        c2[x] += ks * plain[x];
        c3[x] += ks * column[x];
      }
    }

    float* lows = state.low.data();
    float* highs = state.high.data();
    for (size_t x = x0; x < w; ++x) {
      const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(x);
      lows[x] = std::min({up[i - 1], up[i], up[i + 1], grey[i - 1], grey[i], grey[i + 1], down[i - 1], down[i],
                          down[i + 1]});
      highs[x] = std::max({up[i - 1], up[i], up[i + 1], grey[i - 1], grey[i], grey[i + 1], down[i - 1], down[i],
                           down[i + 1]});
    }
    for (size_t x = x0; x < w; ++x) {
      float c[4] = {0.0f, c1[x], c2[x], c3[x]};
      if (!clip[x]) {
        // The carrier with the largest share of the relation is the one the
        // colour barely moves: it takes whatever the others leave.
        c[t.settled] = -(t.relation[1] * c[1] + t.relation[2] * c[2] + t.relation[3] * c[3] -
                         t.relation[t.settled] * c[t.settled]) / t.relation[t.settled];
      } else {
        // Without the relation an edge's luminance shows on the carriers:
        // each gives up as much as the edges about could have put there,
        // the diagonal one only what both directions allow.
        const float most[4] = {0.0f, b1[x], b2[x], std::min(b1[x], b2[x])};
        for (int i = 1; i < 4; ++i) {
          const float m = std::fabs(c[i]) - most[i];
          c[i] = m <= 0.0f ? 0.0f : std::copysign(m, c[i]);
        }
      }

      const int own = own_row + static_cast<int>(x & 1);
      const float mine = grey[x];
      const float low = lows[x], high = highs[x];
      float value[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int k = 0; k < 4; ++k) {
        const float* step = t.step[own][k];
        const float f = std::min(std::max(mine + step[1] * c[1] + step[2] * c[2] + step[3] * c[3], low), high);
        value[t.filter[k]] += f * t.from_grey[k];
      }
      uint16_t samples[4];
      for (int f = 0; f < 4; ++f) {
        const float v = value[f] + 0.5f;
        samples[f] = v <= 0.0f ? 0 : v >= 65535.0f ? 65535 : static_cast<uint16_t>(v);
      }
      cmyg_to_rgb(setup.matrix, out[x], samples);
    }
  }
}

}  // namespace cmyg2psd
