#pragma once

// The scenes of the sensor simulator: light levels per pixel, and the
// filter model that turns light into 12-bit samples.

#include <cstddef>
#include <cstdint>
#include <vector>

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
// A response rounded to the nearest count (halves away from zero) and
// clamped to 0..4095; 0 for a NaN.
uint16_t response_sample(double response);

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

enum class TScene { chart, gradient, flat, image };

// Weights on the red, green and blue light of a scene, as if lit by another
// source. The scenes are defined under D65, so D65 leaves them as they are.
constexpr TLight illuminant_d65 = {1, 1, 1};
// CIE illuminant A (incandescent, 2856 K) as light of sRGB primaries, not
// adapted to D65. Its white point x = 0.44757, y = 0.40745 at Y = 1 is
// X = x / y = 1.098466, Z = (1 - x - y) / y = 0.355823; the XYZ to linear
// sRGB matrix of IEC 61966-2-1 gives R = 1.845076, G = 0.826263,
// B = 0.233289, whose luminance 0.2126 R + 0.7152 G + 0.0722 B is 1.000050;
// divided by it: R = 1.844984, G = 0.826222, B = 0.233278.
namespace illuminant_a_xyz {
constexpr double x = 0.44757, y = 0.40745;
constexpr double X = x / y, Y = 1.0, Z = (1 - x - y) / y;
constexpr double r = 3.2406 * X - 1.5372 * Y - 0.4986 * Z;
constexpr double g = -0.9689 * X + 1.8758 * Y + 0.0415 * Z;
constexpr double b = 0.0557 * X - 0.2040 * Y + 1.0570 * Z;
constexpr double luminance = 0.2126 * r + 0.7152 * g + 0.0722 * b;
}  // namespace illuminant_a_xyz
constexpr TLight illuminant_a = {illuminant_a_xyz::r / illuminant_a_xyz::luminance,
                                 illuminant_a_xyz::g / illuminant_a_xyz::luminance,
                                 illuminant_a_xyz::b / illuminant_a_xyz::luminance};

// Linear light of a picture, sRGB primaries and D65 white, 1.0 at full
// scale: three values (R, G, B) a pixel, row by row from the top left.
struct TLinearImage {
  int32_t width = 0, height = 0;
  std::vector<double> rgb;
};

// What a scene is rendered with besides its name and the geometry.
struct TSceneSettings {
  TLight flat_light = {1000, 1000, 1000};  // the flat scene's light
  TLight illuminant = illuminant_d65;      // weights on every scene's light
  // The image scene's light, at least the frame's width and height; the
  // frame takes its top left.
  const TLinearImage* image = nullptr;
};

// Light per unit of an image's linear light: the chart's near-clipping
// white, so that an image's white (1, 1, 1) gives the brightest filter, Y
// (1.87 per unit of grey), 4021 and no filter clips.
constexpr double image_full_scale = 2150;

// Light at pixel (x, y) of a width x height frame, of any scene but the
// image. flat_light is used by the flat scene only.
TLight scene_light(TScene scene, int32_t x, int32_t y, int32_t width, int32_t height, const TLight& flat_light);

// Renders the scene under the settings' illuminant into the sample plane of
// pars.width x pars.height elements, each sample through the filter the
// pattern puts there. False for a pattern with a letter other than C, M, Y,
// G, or for the image scene without an image as large as the frame.
bool render_scene(TScene scene, const TFramePars& pars, const TSceneSettings& settings, uint16_t* plane);

// Whether render_scene can render the scene, with the pattern's filters.
bool scene_ready(TScene scene, const TFramePars& pars, const TSceneSettings& settings, int (&filters)[4]);
// The response before rounding of the sample at (x, y), for a scene that
// scene_ready accepted with these filters.
double scene_response(TScene scene, const TFramePars& pars, const TSceneSettings& settings, const int (&filters)[4],
                      int32_t x, int32_t y);

}  // namespace cmyg2psd
