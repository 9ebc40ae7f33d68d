#include "calib/calibrate.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>

namespace cmyg2psd {

namespace {

int position_of(int32_t x, int32_t y) { return 2 * (y & 1) + (x & 1); }

// Rounded to the nearest count (halves away from zero; below 0 gives 0
// either way) and clamped to the 12 bits every mode takes. The half is
// added in double precision, where a float's sum is exact.
inline uint16_t to_sample(float value) {
  const float clamped = std::min(std::max(value, 0.0f), 4095.0f);
  return static_cast<uint16_t>(static_cast<int32_t>(static_cast<double>(clamped) + 0.5));
}

template <bool has_offset, bool has_gain>
void calibrate_samples(uint16_t* samples, const float* offset, const float* gain, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    float v = static_cast<float>(samples[i]);
    if (has_offset) v -= offset[i];
    if (has_gain) v *= gain[i];
    samples[i] = to_sample(v);
  }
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

// Sites of the dark above their filter's median by more than hot_sigmas
// robust sigmas.
std::vector<uint32_t> find_hot(const std::vector<float>& dark, int32_t width, int32_t height,
                               const int (&filters)[4]) {
  std::vector<uint32_t> hot;
  const auto w = static_cast<size_t>(width);
  for (int f = 0; f < 4; ++f) {
    std::vector<float> values;
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x)
        if (filters[position_of(x, y)] == f) values.push_back(dark[static_cast<size_t>(y) * w + static_cast<size_t>(x)]);
    if (values.empty()) continue;
    const double median = median_in_place(values);
    for (float& v : values) v = static_cast<float>(std::fabs(v - median));
    const double sigma = std::max(1.0, 1.4826 * median_in_place(values));
    const double limit = median + hot_sigmas * sigma;
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        const size_t i = static_cast<size_t>(y) * w + static_cast<size_t>(x);
        if (filters[position_of(x, y)] == f && dark[i] > limit) hot.push_back(static_cast<uint32_t>(i));
      }
  }
  std::sort(hot.begin(), hot.end());
  return hot;
}

void apply_calibration(void* context, uint16_t* rows, int32_t first, int32_t count, int32_t) {
  calibrate_rows(*static_cast<const TCalibration*>(context), rows, first, count);
}

}  // namespace

bool settle_calibration(TMasters& masters, int32_t width, int32_t height, const int (&filters)[4], double dark_scale,
                        THotPixels hot_pixels, std::vector<uint32_t> listed, TCalibration& c, TMasterKind& which,
                        std::string& reason) {
  c = TCalibration{};
  c.width = width;
  c.height = height;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  assert(masters.bias.empty() || masters.bias.size() == n);
  assert(masters.dark.empty() || masters.dark.size() == n);
  assert(masters.flat.empty() || masters.flat.size() == n);
  const std::vector<float>& bias = masters.bias;
  const bool has_bias = !bias.empty();
  const auto w = static_cast<size_t>(width);

  if (hot_pixels == THotPixels::automatic) {
    if (masters.dark.empty()) {
      which = TMasterKind::hot_pixels;
      reason = "auto needs a dark master";
      return false;
    }
    c.hot = find_hot(masters.dark, width, height, filters);
  } else if (hot_pixels == THotPixels::listed) {
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    c.hot = std::move(listed);
  }

  if (!masters.flat.empty()) {
    std::vector<float>& flat = masters.flat;
    double sum[4] = {0, 0, 0, 0};
    uint64_t sites[4] = {0, 0, 0, 0};
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        const size_t i = static_cast<size_t>(y) * w + static_cast<size_t>(x);
        if (has_bias) flat[i] -= bias[i];
        const int f = filters[position_of(x, y)];
        sum[f] += flat[i];
        ++sites[f];
        if (!(flat[i] > 0)) {
          which = TMasterKind::flat;
          reason = std::string(has_bias ? "less the bias is " : "is ") + "zero or negative at column " +
                   std::to_string(x) + ", row " + std::to_string(y);
          return false;
        }
      }
    double mean[4] = {0, 0, 0, 0};
    for (int f = 0; f < 4; ++f) mean[f] = sites[f] ? sum[f] / static_cast<double>(sites[f]) : 0;
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        const size_t i = static_cast<size_t>(y) * w + static_cast<size_t>(x);
        flat[i] = static_cast<float>(mean[filters[position_of(x, y)]] / flat[i]);
      }
    c.gain = std::move(flat);
  }

  if (!masters.dark.empty()) {
    std::vector<float>& dark = masters.dark;
    for (size_t i = 0; i < n; ++i) {
      const double b = has_bias ? bias[i] : 0.0;
      dark[i] = static_cast<float>(b + dark_scale * (dark[i] - b));
    }
    c.offset = std::move(dark);
  } else if (has_bias) {
    c.offset = std::move(masters.bias);
  }
  masters = TMasters{};
  return true;
}

bool calibrates(const TCalibration& c) { return !c.offset.empty() || !c.gain.empty() || !c.hot.empty(); }

void calibrate_rows(const TCalibration& c, uint16_t* rows, int32_t first, int32_t count) {
  assert(first >= 0 && count >= 0 && first <= c.height - count);
  const size_t start = static_cast<size_t>(first) * static_cast<size_t>(c.width);
  const size_t n = static_cast<size_t>(count) * static_cast<size_t>(c.width);
  const float* offset = c.offset.empty() ? nullptr : c.offset.data() + start;
  const float* gain = c.gain.empty() ? nullptr : c.gain.data() + start;
  if (offset && gain)
    calibrate_samples<true, true>(rows, offset, gain, n);
  else if (offset)
    calibrate_samples<true, false>(rows, offset, gain, n);
  else if (gain)
    calibrate_samples<false, true>(rows, offset, gain, n);
  // Every neighbour is calibrated before any hot pixel is filled, and no
  // hot pixel reads another, so the order of filling does not matter.
  const auto end = static_cast<uint32_t>(start + n);
  for (auto it = std::lower_bound(c.hot.begin(), c.hot.end(), static_cast<uint32_t>(start));
       it != c.hot.end() && *it < end; ++it) {
    const auto x = static_cast<int32_t>(*it % static_cast<uint32_t>(c.width));
    const auto y = static_cast<int32_t>(*it / static_cast<uint32_t>(c.width));
    fill_hot(c, rows, first, count, x, y);
  }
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
