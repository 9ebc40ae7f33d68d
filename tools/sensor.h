#pragma once

// The sensor behind the simulator's scenes: bias, dark current, hot
// pixels, a pixel-response spread, vignetting, read and shot noise, and an
// exposure time. Every random number comes from a counter-based generator
// keyed by a seed and the sample's index, so a frame is made again from its
// options alone, on any machine and standard library.

#include <cstdint>
#include <vector>

#include "common/frame_pars.h"
#include "tools/scene.h"

namespace cmyg2psd {

struct TSensor {
  double bias = 0;          // counts added to every sample
  double dark_current = 0;  // counts per second, every sample
  int32_t hot_pixels = 0;   // how many samples are hot
  double hot_current = 1000;  // a hot sample's dark current, counts per second
  double prnu = 0;          // relative standard deviation of each sample's gain
  double vignetting = 0;    // loss of gain at the corners, 0 .. below 1
  double read_noise = 0;    // standard deviation in counts, every frame but the clean one
  double shot_gain = 0;     // electrons per count of the shot noise; 0 for none
  double exposure = 1;      // seconds; the scene's light is per second
  uint64_t sensor_seed = 1;  // the fixed pattern: gains and hot pixels
  uint64_t seed = 1;         // the noise of this frame
};

// What the frame shows: the scene (light), no exposure at all (bias), the
// shutter closed (dark), a uniform field of the flat scene's light (flat),
// or what a perfect sensor of the same mean response per filter would give
// (clean: the scene times the exposure and its filter's mean gain; no bias,
// dark, hot pixel or noise).
enum class TFrameKind { light, bias, dark, flat, clean };

// A hot sample, column x and row y from 0.
struct THotPixel {
  int32_t x, y;
};

// The hot samples of this sensor and frame size, row by row, each once.
// Fewer than asked only when the frame has fewer samples.
std::vector<THotPixel> hot_pixels(const TSensor& sensor, int32_t width, int32_t height);

// Renders the frame of kind through the sensor into plane (width x height
// samples, 12 bits). The scene is the flat scene for a flat, none for bias
// and dark. False as render_scene is, or when out of memory.
bool render_sensor_frame(TScene scene, TFrameKind kind, const TFramePars& pars, const TSceneSettings& settings,
                         const TSensor& sensor, uint16_t* plane);

}  // namespace cmyg2psd
