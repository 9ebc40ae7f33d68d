#include "tools/sensor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

namespace cmyg2psd {

namespace {

// splitmix64's finaliser: every bit of the result depends on every bit of
// the input, which is all a counter-based generator needs.
uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr double two_pi = 6.283185307179586;

// What each random number is for, so no two uses share a stream.
enum TStream : uint64_t { stream_gain = 1, stream_hot = 2, stream_read = 3, stream_shot = 4 };

struct TKey {
  uint64_t base;
  uint64_t bits(uint64_t index, uint64_t draw) const { return mix(mix(base + index) ^ (draw * 0xD1B54A32D192ED03ull)); }
  // Uniform in (0, 1), never 0 or 1.
  double uniform(uint64_t index, uint64_t draw) const {
    return (static_cast<double>(bits(index, draw) >> 11) + 0.5) * 0x1p-53;
  }
  // Standard normal by Box-Muller from draws 2k and 2k + 1.
  double normal(uint64_t index, uint64_t k) const {
    const double u = uniform(index, 2 * k), v = uniform(index, 2 * k + 1);
    return std::sqrt(-2 * std::log(u)) * std::cos(two_pi * v);
  }
};

TKey key(uint64_t seed, uint64_t stream, uint64_t kind = 0) { return {mix(mix(seed) ^ mix(stream * 16 + kind))}; }

// Poisson of mean: counted exactly (Knuth's product of uniforms) below 64,
// where the product stays far above the doubles' range; above, the normal
// of the same mean and variance, rounded, which is within 1/sqrt(mean) of
// it in every moment that shows in a frame.
double poisson(const TKey& k, uint64_t index, double mean) {
  if (!(mean > 0)) return 0;
  if (mean < 64) {
    const double limit = std::exp(-mean);
    double p = k.uniform(index, 0);
    uint64_t n = 0;
    while (p > limit) p *= k.uniform(index, ++n);
    return static_cast<double>(n);
  }
  return std::fmax(0.0, std::round(mean + std::sqrt(mean) * k.normal(index, 0)));
}

// The gain of sample (x, y): vignetting, 1 at the centre falling with the
// square of the distance to 1 - vignetting at the corners, times its own
// response, 1 + prnu times a standard normal, never below 0.
double sample_gain(const TSensor& s, const TKey& gain_key, int32_t width, int32_t height, int32_t x, int32_t y) {
  double g = 1;
  if (s.vignetting != 0) {
    const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
    const double corner = cx * cx + cy * cy;
    const double dx = x - cx, dy = y - cy;
    g = corner > 0 ? 1 - s.vignetting * (dx * dx + dy * dy) / corner : 1;
  }
  if (s.prnu != 0) {
    const uint64_t index = static_cast<uint64_t>(y) * static_cast<uint64_t>(width) + static_cast<uint64_t>(x);
    g *= std::fmax(0.0, 1 + s.prnu * gain_key.normal(index, 0));
  }
  return g;
}

}  // namespace

std::vector<THotPixel> hot_pixels(const TSensor& sensor, int32_t width, int32_t height) {
  std::vector<THotPixel> hot;
  if (width <= 0 || height <= 0 || sensor.hot_pixels <= 0) return hot;
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  std::vector<bool> marked(pixels, false);
  const uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(sensor.hot_pixels), pixels);
  const TKey k = key(sensor.sensor_seed, stream_hot);
  uint64_t found = 0;
  if (wanted == pixels) {
    marked.assign(pixels, true);
    found = pixels;
  }
  // Draws until enough distinct places are hit; the modulo's bias is below
  // 2^-40 for any frame we take.
  for (uint64_t draw = 0; found < wanted; ++draw) {
    const uint64_t at = k.bits(0, draw) % pixels;
    if (marked[at]) continue;
    marked[at] = true;
    ++found;
  }
  hot.reserve(static_cast<size_t>(wanted));
  for (uint64_t at = 0; at < pixels; ++at)
    if (marked[at])
      hot.push_back({static_cast<int32_t>(at % static_cast<uint64_t>(width)),
                     static_cast<int32_t>(at / static_cast<uint64_t>(width))});
  return hot;
}

bool render_sensor_frame(TScene scene, TFrameKind kind, const TFramePars& pars, const TSceneSettings& settings,
                         const TSensor& sensor, uint16_t* plane) {
  const TScene shown = kind == TFrameKind::flat ? TScene::flat : scene;
  int filters[4];
  if (!scene_ready(shown, pars, settings, filters)) return false;
  const int32_t width = pars.width, height = pars.height;
  const TKey gain_key = key(sensor.sensor_seed, stream_gain);
  const uint64_t kind_index = static_cast<uint64_t>(kind);
  const TKey read_key = key(sensor.seed, stream_read, kind_index);
  const TKey shot_key = key(sensor.seed, stream_shot, kind_index);
  auto at = [width](int32_t x, int32_t y) {
    return static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
  };

  if (kind == TFrameKind::clean) {
    // Each filter's mean gain over its sites, which the flat's per-filter
    // normalisation gives back.
    double sum[4] = {0, 0, 0, 0}, count[4] = {0, 0, 0, 0};
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        const int f = filters[2 * (y % 2) + x % 2];
        sum[f] += sample_gain(sensor, gain_key, width, height, x, y);
        count[f] += 1;
      }
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        const int f = filters[2 * (y % 2) + x % 2];
        const double gain = sum[f] / count[f];
        plane[at(x, y)] =
            response_sample(scene_response(shown, pars, settings, filters, x, y) * sensor.exposure * gain);
      }
    return true;
  }

  std::vector<bool> hot;
  try {
    hot.assign(static_cast<size_t>(width) * static_cast<size_t>(height), false);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (const THotPixel& p : hot_pixels(sensor, width, height)) hot[at(p.x, p.y)] = true;
  const bool lit = kind == TFrameKind::light || kind == TFrameKind::flat;
  // A bias frame has no exposure: no light and no dark current.
  const double seconds = kind == TFrameKind::bias ? 0 : sensor.exposure;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const size_t i = at(x, y);
      double signal = 0;
      if (lit)
        signal = scene_response(shown, pars, settings, filters, x, y) * seconds *
                 sample_gain(sensor, gain_key, width, height, x, y);
      signal += (sensor.dark_current + (hot[i] ? sensor.hot_current : 0)) * seconds;
      if (sensor.shot_gain > 0) signal = poisson(shot_key, i, signal * sensor.shot_gain) / sensor.shot_gain;
      double value = sensor.bias + signal;
      if (sensor.read_noise > 0) value += sensor.read_noise * read_key.normal(i, 0);
      plane[i] = response_sample(value);
    }
  return true;
}

}  // namespace cmyg2psd
