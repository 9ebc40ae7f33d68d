// The fine mode against simple (mode 1) on scenes whose answer is known:
// flat light of several colours, clipped or not, must give mode 1's level
// with no grid, and grey steps must not overshoot in luminance, nor give
// more false colour than mode 1 gives in any one direction; on every filter
// order and both matrices.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "color/interpolate.h"
#include "color/matrix.h"
#include "color_support.h"
#include "whole_frame.h"

using namespace cmyg2psd;

namespace {

struct TLightRgb {
  double r, g, b;
};

// The 12-bit sample a filter gives under this light, as the filter model has it.
uint16_t sample_of(int filter, const TLightRgb& light) {
  const auto& k = filter_response[static_cast<size_t>(filter)];
  const double v = k[0] * light.r + k[1] * light.g + k[2] * light.b;
  return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 4095L));
}

using TScene = std::function<TLightRgb(int x, int y)>;

std::vector<uint16_t> shoot(const TScene& scene, int width, int height, const char* pattern) {
  std::vector<uint16_t> plane(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      plane[static_cast<size_t>(y) * width + x] =
          sample_of(test::filter_of(pattern[2 * (y % 2) + x % 2]), scene(x, y));
  return plane;
}

std::vector<TRgb16> picture(int mode, const std::vector<uint16_t>& plane, int width, int height,
                            const char* pattern, const TCmygMatrix& matrix) {
  std::vector<TRgb16> rgb(plane.size());
  EXPECT_TRUE(test::interpolate_plane(mode, plane.data(), rgb.data(), test::frame(width, height, pattern), matrix));
  return rgb;
}

double channel(const TRgb16& p, int c) { return c == 0 ? p.r : c == 1 ? p.g : p.b; }

const char* const patterns[] = {"YCGM", "GMYC", "CMGY", "MYCG", "GMCY"};

struct TMatrixCase {
  const char* name;
  bool lsq;
};
const TMatrixCase matrices[] = {{"computed", false}, {"lsq", true}};

}  // namespace

TEST(fine, flat_light_gives_the_level_of_simple_and_no_grid) {
  struct TCase {
    const char* name;
    TLightRgb light;
  };
  const TCase lights[] = {
      {"grey", {1000, 1000, 1000}}, {"dim grey", {60, 60, 60}}, {"reddish", {1800, 700, 400}},
      {"greenish", {500, 1500, 600}}, {"bluish", {500, 700, 2000}},
      // Clipping yellow and cyan: samples that answer no light.
      {"clipped grey", {2400, 2400, 2400}}, {"clipped white", {4095, 4095, 4095}},
  };
  struct TSize {
    int width, height;
  };
  const TSize sizes[] = {{2, 2}, {3, 3}, {4, 2}, {7, 5}, {24, 20}, {33, 17}};
  for (const TCase& c : lights) {
    for (const TMatrixCase& m : matrices) {
      const TCmygMatrix matrix = settle_matrix(m.lsq);
      for (const char* pattern : patterns) {
        for (const TSize& size : sizes) {
          SCOPED_TRACE(std::string(c.name) + " " + m.name + " " + pattern + " " + std::to_string(size.width) +
                       "x" + std::to_string(size.height));
          const auto plane = shoot([&](int, int) { return c.light; }, size.width, size.height, pattern);
          const auto fine = picture(3, plane, size.width, size.height, pattern, matrix);
          // Mode 1's level where all its neighbours lie inside the plane.
          const auto simple = picture(1, plane, size.width, size.height, pattern, matrix);
          const TRgb16 level = simple[static_cast<size_t>(size.width / 2) + (size.height / 2) * size.width];
          for (int ch = 0; ch < 3; ++ch) {
            double low = 1e9, high = -1e9;
            for (const TRgb16& p : fine) {
              low = std::min(low, channel(p, ch));
              high = std::max(high, channel(p, ch));
            }
            // No grid: one level everywhere, up to the rounding of the four
            // rebuilt samples, borders included.
            EXPECT_LE(high - low, 8.0) << "channel " << ch;
            EXPECT_NEAR(low, channel(level, ch), 0.01 * channel(level, ch) + 1.0) << "channel " << ch;
          }
        }
      }
    }
  }
}

TEST(fine, grey_steps_neither_overshoot_nor_add_false_colour) {
  struct TStep {
    const char* name;
    std::function<bool(int x, int y)> bright;
  };
  // Each direction on its own: a leak into one carrier must not hide behind
  // a gain on another.
  const TStep steps[] = {
      {"upright", [](int x, int) { return x >= 16; }},
      {"level", [](int, int y) { return y >= 13; }},
      {"diagonal", [](int x, int y) { return x + y >= 30; }},
      {"antidiagonal", [](int x, int y) { return x - y >= 2; }},
      {"steep", [](int x, int y) { return 3 * x + y >= 60; }},
      {"shallow", [](int x, int y) { return x + 3 * y >= 50; }},
      {"thin line", [](int x, int) { return x == 15 || x == 16; }},
      {"thin row", [](int, int y) { return y == 13 || y == 14; }},
  };
  // The bright level inside every filter's range (yellow, the most
  // sensitive, gives 1.87 x the light), and one where yellow and cyan clip:
  // such a sample answers no light and a step into it is no grey step, so
  // it is held to mode 1's false colour within a half (level edges of YCGM
  // and GMYC keep a little more) and the overshoot goes unchecked.
  struct TLevel {
    const char* name;
    TLightRgb light;
    double colour_factor;
    bool overshoot_checked;
  };
  const TLevel levels[] = {{"in range", {2000, 2000, 2000}, 1.0, true}, {"clipped", {2400, 2400, 2400}, 1.5, false}};
  constexpr int width = 32, height = 28;
  const TLightRgb dark{300, 300, 300};
  for (const TLevel& level : levels) {
    for (const TStep& step : steps) {
      for (const TMatrixCase& m : matrices) {
        const TCmygMatrix matrix = settle_matrix(m.lsq);
        for (const char* pattern : patterns) {
          SCOPED_TRACE(std::string(level.name) + " " + step.name + " " + m.name + " " + pattern);
          const TLightRgb& light = level.light;
          const auto plane =
              shoot([&](int x, int y) { return step.bright(x, y) ? light : dark; }, width, height, pattern);
          const auto fine = picture(3, plane, width, height, pattern, matrix);
          const auto simple = picture(1, plane, width, height, pattern, matrix);
          // The two levels, from flat frames of each, as mode 1 gives them.
          const auto flat = [&](const TLightRgb& l) {
            const auto p = shoot([&](int, int) { return l; }, 8, 8, pattern);
            return picture(1, p, 8, 8, pattern, matrix)[4 * 8 + 4];
          };
          const TRgb16 low = flat(dark), high = flat(light);
          // The line between the two levels, and how far a pixel's colour
          // strays from it: with the stored matrix the levels themselves are
          // not grey, but a pixel of the scene is still one of them or a mix.
          const double grey[3] = {channel(high, 0) - channel(low, 0), channel(high, 1) - channel(low, 1),
                                  channel(high, 2) - channel(low, 2)};
          const double norm = std::sqrt(grey[0] * grey[0] + grey[1] * grey[1] + grey[2] * grey[2]);
          const auto stray = [&](const std::vector<TRgb16>& rgb) {
            double sum = 0.0;
            for (int y = 4; y < height - 4; ++y)
              for (int x = 4; x < width - 4; ++x) {
                const TRgb16& p = rgb[static_cast<size_t>(y) * width + x];
                double d[3], along = 0.0;
                for (int c = 0; c < 3; ++c) {
                  d[c] = channel(p, c) - channel(low, c);
                  along += d[c] * grey[c] / norm;
                }
                double off = 0.0;
                for (int c = 0; c < 3; ++c) off += std::pow(d[c] - along * grey[c] / norm, 2);
                sum += std::sqrt(off);
              }
            return sum;
          };
          // Luminance (the sRGB weights) stays within 5 % of the step past
          // either level, borders included, with either matrix: mode 1 with
          // the stored one strays past 10 % on diagonal steps.
          const auto luminance = [](const TRgb16& p) { return 0.2126 * p.r + 0.7152 * p.g + 0.0722 * p.b; };
          const double dark_y = luminance(low), bright_y = luminance(high), span = bright_y - dark_y;
          const auto overshoot = [&](const std::vector<TRgb16>& rgb) {
            double most = 0.0;
            for (const TRgb16& p : rgb) {
              const double v = luminance(p);
              most = std::max({most, dark_y - v, v - bright_y});
            }
            return most / span;
          };
          if (level.overshoot_checked) {
            EXPECT_LE(overshoot(fine), 0.05);
          }
          EXPECT_LE(stray(fine), level.colour_factor * stray(simple));
        }
      }
    }
  }
}
