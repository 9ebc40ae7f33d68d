#include "tools/scene.h"

#include <cmath>

#include "color/interpolate.h"
#include "color/matrix.h"

namespace cmyg2psd {

// Levels chosen so that no filter passes 4095 (the brightest, Y under white,
// takes 1.87 per unit of grey light), except the last two patches, which
// are meant to clip.
const TPatch chart_table[chart_patches] = {
    {"dark grey", {40, 40, 40}},
    {"grey 150", {150, 150, 150}},
    {"grey 400", {400, 400, 400}},
    {"grey 800", {800, 800, 800}},
    {"grey 1400", {1400, 1400, 1400}},
    {"near-clipping white", {2150, 2150, 2150}},

    {"red", {4000, 0, 0}},
    {"green", {0, 3800, 0}},
    {"blue", {0, 0, 4000}},
    {"cyan", {0, 2200, 2200}},
    {"magenta", {3000, 0, 3000}},
    {"yellow", {2200, 2200, 0}},

    {"skin", {1600, 1100, 800}},
    {"sky", {600, 900, 1600}},
    {"foliage", {500, 800, 300}},
    {"orange", {2400, 1200, 200}},
    {"purple", {900, 400, 1500}},
    {"pastel", {1800, 1500, 1900}},

    {"dark red", {300, 0, 0}},
    {"dark green", {0, 300, 0}},
    {"dark blue", {0, 0, 300}},
    {"black", {0, 0, 0}},
    {"clipped white", {3000, 3000, 3000}},
    {"clipped red", {6000, 0, 0}},
};

const TLight chart_surround = {200, 200, 200};

double light_response(int filter, const TLight& light) {
  const auto& k = filter_response[static_cast<size_t>(filter)];
  return static_cast<double>(k[0]) * light.r + static_cast<double>(k[1]) * light.g +
         static_cast<double>(k[2]) * light.b;
}

uint16_t response_sample(double response) {
  const double v = std::round(response);
  if (!(v > 0)) return 0;  // also a NaN from a bad light
  if (v >= max_sample) return max_sample;
  return static_cast<uint16_t>(v);
}

uint16_t light_sample(int filter, const TLight& light) { return response_sample(light_response(filter, light)); }

bool clips(const TLight& light) {
  for (int f = 0; f < 4; ++f)
    if (std::round(light_response(f, light)) > max_sample) return true;
  return false;
}

TRect patch_rect(size_t k, int32_t width, int32_t height) {
  const int64_t column = static_cast<int64_t>(k % chart_columns);
  const int64_t row = static_cast<int64_t>(k / chart_columns);
  // 64-bit products: width and height are below 2^31.
  const int64_t cx0 = column * width / chart_columns, cx1 = (column + 1) * width / chart_columns;
  const int64_t cy0 = row * height / chart_rows, cy1 = (row + 1) * height / chart_rows;
  const int64_t mx = (cx1 - cx0) / 10, my = (cy1 - cy0) / 10;
  return {static_cast<int32_t>(cx0 + mx), static_cast<int32_t>(cy0 + my), static_cast<int32_t>(cx1 - mx),
          static_cast<int32_t>(cy1 - my)};
}

namespace {

bool inside(const TRect& r, int32_t x, int32_t y) { return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1; }

// The light of this colour at which the brightest filter reaches 4000, just
// below clipping.
double full_scale(const TLight& colour) {
  double brightest = 0;
  for (int f = 0; f < 4; ++f) brightest = std::fmax(brightest, light_response(f, colour));
  return 4000.0 / brightest;
}

// Asks every patch rather than dividing x by the cell width, so a pixel is
// lit exactly when patch_rect says it lies inside.
TLight chart_light(int32_t x, int32_t y, int32_t width, int32_t height) {
  for (size_t k = 0; k < chart_patches; ++k)
    if (inside(patch_rect(k, width, height), x, y)) return chart_table[k].light;
  return chart_surround;
}

// Four bands from the top, neutral, red, green, blue, each ramping from no
// light at the left edge to just below clipping at the right.
TLight gradient_light(int32_t x, int32_t y, int32_t width, int32_t height) {
  static const TLight colours[4] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const TLight& colour = colours[static_cast<int64_t>(y) * 4 / height];
  const double t = width > 1 ? static_cast<double>(x) / (width - 1) : 0.0;
  const double level = t * full_scale(colour);
  return {colour.r * level, colour.g * level, colour.b * level};
}

}  // namespace

TLight scene_light(TScene scene, int32_t x, int32_t y, int32_t width, int32_t height, const TLight& flat_light) {
  switch (scene) {
    case TScene::chart: return chart_light(x, y, width, height);
    case TScene::gradient: return gradient_light(x, y, width, height);
    case TScene::flat:
    case TScene::image: break;
  }
  return flat_light;
}

bool scene_ready(TScene scene, const TFramePars& pars, const TSceneSettings& settings, int (&filters)[4]) {
  if (!decode_pattern(pars.cfa_pattern, filters)) return false;
  const TLinearImage* image = settings.image;
  return scene != TScene::image ||
         (image && image->width >= pars.width && image->height >= pars.height &&
          image->rgb.size() == 3 * static_cast<size_t>(image->width) * static_cast<size_t>(image->height));
}

double scene_response(TScene scene, const TFramePars& pars, const TSceneSettings& settings, const int (&filters)[4],
                      int32_t x, int32_t y) {
  TLight light;
  if (scene == TScene::image) {
    const TLinearImage* image = settings.image;
    const double* p =
        image->rgb.data() + 3 * (static_cast<size_t>(y) * static_cast<size_t>(image->width) + static_cast<size_t>(x));
    light = {p[0] * image_full_scale, p[1] * image_full_scale, p[2] * image_full_scale};
  } else {
    light = scene_light(scene, x, y, pars.width, pars.height, settings.flat_light);
  }
  // Times exactly 1 under D65, so its frames keep every byte.
  const TLight& w = settings.illuminant;
  light = {light.r * w.r, light.g * w.g, light.b * w.b};
  return light_response(filters[2 * (y % 2) + x % 2], light);
}

bool render_scene(TScene scene, const TFramePars& pars, const TSceneSettings& settings, uint16_t* plane) {
  int filters[4];
  if (!scene_ready(scene, pars, settings, filters)) return false;
  for (int32_t y = 0; y < pars.height; ++y) {
    uint16_t* row = plane + static_cast<size_t>(y) * static_cast<size_t>(pars.width);
    for (int32_t x = 0; x < pars.width; ++x) row[x] = response_sample(scene_response(scene, pars, settings, filters, x, y));
  }
  return true;
}

}  // namespace cmyg2psd
