#include "master/combine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "common/sizes.h"

namespace cmyg2psd {

namespace {

constexpr size_t buckets = size_t{1} << 16;

// Floats as unsigned numbers of the same order: negatives flipped whole,
// the others with the sign bit set.
uint32_t order_key(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}

float from_key(uint32_t key) {
  const uint32_t bits = key & 0x80000000u ? key & 0x7FFFFFFFu : ~key;
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// The bucket holding the value of rank k (from 0), and k's rank within it.
void locate(const std::vector<uint32_t>& counts, uint64_t k, uint32_t& bucket, uint64_t& rank) {
  uint64_t before = 0;
  for (size_t b = 0; b < counts.size(); ++b) {
    if (k < before + counts[b]) {
      bucket = static_cast<uint32_t>(b);
      rank = k - before;
      return;
    }
    before += counts[b];
  }
}

// The mean of the values and their standard deviation about it (the
// population's: divided by their count).
void mean_and_sd(const double* v, size_t n, double& mean, double& sd) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += v[i];
  mean = sum / static_cast<double>(n);
  double squares = 0;
  for (size_t i = 0; i < n; ++i) squares += (v[i] - mean) * (v[i] - mean);
  sd = std::sqrt(squares / static_cast<double>(n));
}

// Of sorted values.
double sorted_median(const double* v, size_t n) { return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2; }

double median(double* v, size_t n) {
  double* mid = v + n / 2;
  std::nth_element(v, mid, v + n);
  if (n % 2) return *mid;
  return (*std::max_element(v, mid) + *mid) / 2;
}

// The standard deviation of a normal distribution per unit of its median
// absolute deviation, 1 / Phi^-1(3/4), as astropy's mad_std takes it.
constexpr double mad_to_sd = 1.482602218505602;

// Sorted, the values a round measures form one run [a, b): each round
// takes its centre and spread and keeps of the run those within centre +-
// sigma x spread, until a round keeps all or the rounds run out; a round
// that would keep none is not taken. As astropy's sigma_clip does, the
// bounds of the last round taken then choose among all the values, so one
// dropped early may come back. The mean of those chosen.
double sigma_clipped_mean(double* v, size_t n, const TMasterOptions& o, std::vector<double>& deviations) {
  std::sort(v, v + n);
  size_t a = 0, b = n;
  bool bounded = false;
  double low = 0, high = 0;
  for (int round = 0; round < o.iterations; ++round) {
    double mean = 0, sd = 0;
    mean_and_sd(v + a, b - a, mean, sd);
    const double middle = sorted_median(v + a, b - a);
    const double centre = o.centre == TClipCentre::median ? middle : mean;
    if (o.spread == TClipSpread::mad_std) {
      deviations.resize(b - a);
      for (size_t i = a; i < b; ++i) deviations[i - a] = std::fabs(v[i] - middle);
      sd = mad_to_sd * median(deviations.data(), b - a);
    }
    const double l = centre - o.sigma * sd, h = centre + o.sigma * sd;
    size_t na = a, nb = b;
    while (na < nb && v[na] < l) ++na;
    while (nb > na && v[nb - 1] > h) --nb;
    if (na == nb) break;
    bounded = true;
    low = l;
    high = h;
    if (na == a && nb == b) break;
    a = na;
    b = nb;
  }
  if (bounded) {
    a = static_cast<size_t>(std::lower_bound(v, v + n, low) - v);
    b = static_cast<size_t>(std::upper_bound(v, v + n, high) - v);
  }
  double mean = 0, sd = 0;
  mean_and_sd(v + a, b - a, mean, sd);
  return mean;
}

bool all_finite(const float* values, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

}  // namespace

TMedianFinder::TMedianFinder() : high(buckets, 0) {}

void TMedianFinder::add(const float* values, size_t n) {
  if (pass == 1) {
    for (size_t i = 0; i < n; ++i) {
      finite = finite && std::isfinite(values[i]);
      ++high[order_key(values[i]) >> 16];
    }
    count += n;
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t key = order_key(values[i]);
    for (int j = 0; j < 2; ++j)
      if (key >> 16 == bucket[j] && (j == 0 || bucket[1] != bucket[0])) ++low[j][key & 0xFFFFu];
  }
}

bool TMedianFinder::next_pass() {
  if (count == 0 || !finite) return false;
  locate(high, (count - 1) / 2, bucket[0], rank[0]);
  locate(high, count / 2, bucket[1], rank[1]);
  low[0].assign(buckets, 0);
  if (bucket[1] != bucket[0]) low[1].assign(buckets, 0);
  pass = 2;
  return true;
}

double TMedianFinder::median() const {
  double v[2];
  for (int j = 0; j < 2; ++j) {
    const std::vector<uint32_t>& counts = bucket[1] != bucket[0] ? low[j] : low[0];
    uint32_t lower = 0;
    uint64_t unused = 0;
    locate(counts, rank[j], lower, unused);
    v[j] = from_key(bucket[j] << 16 | lower);
  }
  return (v[0] + v[1]) / 2;
}

bool median_of(const float* values, size_t n, double& result) {
  TMedianFinder finder;
  finder.add(values, n);
  if (!finder.next_pass()) return false;
  finder.add(values, n);
  result = finder.median();
  return true;
}

bool master_options_ok(const TMasterOptions& o) {
  if (o.kind != TMasterFrameKind::bias && o.kind != TMasterFrameKind::dark && o.kind != TMasterFrameKind::flat) return false;
  if (o.combine == TCombine::median || o.combine == TCombine::mean) return true;
  if (o.combine != TCombine::sigma_clip) return false;
  return std::isfinite(o.sigma) && o.sigma > 0 && o.iterations >= 1 && o.iterations <= 100 &&
         (o.centre == TClipCentre::median || o.centre == TClipCentre::mean) &&
         (o.spread == TClipSpread::std || o.spread == TClipSpread::mad_std);
}

void combine_band(const float* const* rows, size_t count, size_t n, const double* scales,
                  const TMasterOptions& options, float* out, std::vector<double>& scratch) {
  scratch.resize(count);
  double* v = scratch.data();
  std::vector<double> deviations;
  deviations.reserve(count);
  for (size_t p = 0; p < n; ++p) {
    for (size_t i = 0; i < count; ++i) v[i] = static_cast<double>(rows[i][p]) * (scales ? scales[i] : 1.0);
    double result = 0;
    switch (options.combine) {
      case TCombine::median: result = median(v, count); break;
      case TCombine::mean: {
        double sd = 0;
        mean_and_sd(v, count, result, sd);
        break;
      }
      case TCombine::sigma_clip: result = sigma_clipped_mean(v, count, options, deviations); break;
    }
    out[p] = static_cast<float>(result);
  }
}

bool flat_scales(const std::vector<double>& medians, std::vector<double>& scales, size_t& bad) {
  double sum = 0;
  for (size_t i = 0; i < medians.size(); ++i) {
    if (!(medians[i] > 0)) {
      bad = i;
      return false;
    }
    sum += medians[i];
  }
  const double level = sum / static_cast<double>(medians.size());
  scales.resize(medians.size());
  for (size_t i = 0; i < medians.size(); ++i) scales[i] = level / medians[i];
  return true;
}

TResult combine_master(const float* const* frames, size_t count, int32_t width, int32_t height,
                       const TMasterOptions& options, float* master, size_t* failed_frame) {
  TFrameSizes sizes;
  if (count == 0 || !frames || !master || width <= 0 || height <= 0 || !frame_sizes(width, height, sizes) ||
      !master_options_ok(options))
    return TResult::bad_argument;
  const size_t pixels = static_cast<size_t>(sizes.pixels);
  for (size_t i = 0; i < count; ++i) {
    if (!frames[i] || !all_finite(frames[i], pixels)) {
      if (failed_frame) *failed_frame = i;
      return TResult::bad_argument;
    }
  }
  try {
    std::vector<double> scales, scratch;
    if (options.kind == TMasterFrameKind::flat) {
      std::vector<double> medians(count);
      for (size_t i = 0; i < count; ++i) median_of(frames[i], pixels, medians[i]);
      size_t bad = 0;
      if (!flat_scales(medians, scales, bad)) {
        if (failed_frame) *failed_frame = bad;
        return TResult::bad_argument;
      }
    }
    combine_band(frames, count, pixels, scales.empty() ? nullptr : scales.data(), options, master, scratch);
  } catch (const std::bad_alloc&) {
    return TResult::no_memory;
  }
  return TResult::ok;
}

}  // namespace cmyg2psd
