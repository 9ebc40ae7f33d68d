#pragma once

// The scenes of the sensor simulator: light levels per pixel, and the
// filter model that turns light into 12-bit samples.

#include <cstddef>
#include <cstdint>

#include "common/frame_pars.h"

namespace cmyg2psd {

// Amounts of red, green and blue light, in sample counts: a filter whose
// response to red is 1.0 gives a sample of 1000 under a red light of 1000.
struct TLight {
  double r, g, b;
};

constexpr uint16_t max_sample = 4095;  // 12 bits

// The sample one filter (index G = 0, M, C, Y) gives under this light: the
// sum of its three responses times the light, rounded, clamped to 0..4095.
uint16_t light_sample(int filter, const TLight& light);
// The same sum before rounding and clamping.
double light_response(int filter, const TLight& light);

// Output levels that cmyg2psd -i:1 gives for one unit of light. The
// computed matrix inverts the filter model four times over (so it yields 4
// per unit) and normalisation scales it by 4 / 4.0136423, its largest
// magnitude; the LSQ matrix inverts the model once and is scaled by 4 /
// 0.8864.
constexpr double computed_matrix_gain = 16.0 / 4.0136423;
constexpr double lsq_matrix_gain = 4.0 / 0.8864;

// One flat patch of the chart.
struct TPatch {
  const char* name;
  TLight light;
};

constexpr int chart_columns = 6;
constexpr int chart_rows = 4;
constexpr size_t chart_patches = chart_columns * chart_rows;
// Row by row from the top left.
extern const TPatch chart_table[chart_patches];
// The light between the patches.
extern const TLight chart_surround;

// A rectangle of pixels, x0 <= x < x1, y0 <= y < y1.
struct TRect {
  int32_t x0, y0, x1, y1;
};

// Where patch k lies in a frame of width x height: its cell of the 6 x 4
// grid, less a margin of a tenth of the cell on each side.
TRect patch_rect(size_t k, int32_t width, int32_t height);
// Whether some filter's sample under this light exceeds 4095.
bool clips(const TLight& light);

enum class TScene { chart, gradient, flat };

// Light at pixel (x, y) of a width x height frame. flat_light is used by
// the flat scene only.
TLight scene_light(TScene scene, int32_t x, int32_t y, int32_t width, int32_t height, const TLight& flat_light);

// Renders the scene into the sample plane of pars.width x pars.height
// elements, each sample through the filter the pattern puts there. False for
// a pattern with a letter other than C, M, Y, G.
bool render_scene(TScene scene, const TFramePars& pars, const TLight& flat_light, uint16_t* plane);

}  // namespace cmyg2psd
