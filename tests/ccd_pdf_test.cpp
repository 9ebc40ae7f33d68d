#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "color/interpolate.h"
#include "color/matrix.h"
#include "color_support.h"

namespace {

using test::frame;
using test::filter_of;
using test::guarded;
using test::TGuardedPlane;

// A window by filter index G, M, C, Y.
using TWindow = std::array<int, 4>;

uint16_t clamp(long long v) { return static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v); }

// The colour of a window by the weight table, with single-precision weights
// and the sum truncated toward zero; an evaluation independent of the
// integer quotients the mode uses.
TRgb16 reference_colour(const TWindow& w) {
  const int g = w[filter_g], m = w[filter_m], c = w[filter_c], y = w[filter_y];
  const double mean = (g + m + c + y) / 4;
  const double d1 = (m + y) - (g + c);
  const double d2 = (m + c) - (g + y);
  const double r = double(0.4f) * mean + double(0.4f) * d1 - double(0.1f) * d2;
  const double gr = double(0.8f) * mean - double(0.2f) * d1 - double(0.2f) * d2;
  const double b = double(0.4f) * mean - double(0.1f) * d1 + double(0.4f) * d2;
  return {clamp(static_cast<long long>(r)), clamp(static_cast<long long>(gr)), clamp(static_cast<long long>(b))};
}

// Mode 2's window for pixel (x, y): the 2 x 2 block reaching right and down,
// or left and up where the plane ends; a plane of one column or one row
// repeats its own samples instead.
TWindow reference_window(const std::vector<uint16_t>& plane, int width, int height, const char* pattern, int x,
                         int y) {
  int px = x + 1 < width ? x + 1 : x - 1;
  int py = y + 1 < height ? y + 1 : y - 1;
  if (px < 0) px = x;
  if (py < 0) py = y;
  const auto at = [&](int xx, int yy) { return static_cast<int>(plane[static_cast<size_t>(yy) * width + xx]); };
  const int k = 2 * (y % 2) + x % 2;
  TWindow w{0, 0, 0, 0};
  w[filter_of(pattern[k])] = at(x, y);
  w[filter_of(pattern[k ^ 1])] = at(px, y);
  w[filter_of(pattern[k ^ 2])] = at(x, py);
  w[filter_of(pattern[k ^ 3])] = at(px, py);
  return w;
}

::testing::AssertionResult same_colour(const TRgb16& actual, const TRgb16& expected) {
  if (actual.r == expected.r && actual.g == expected.g && actual.b == expected.b)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << actual.r << ", " << actual.g << ", " << actual.b
                                       << "), expected (" << expected.r << ", " << expected.g << ", "
                                       << expected.b << ")";
}

}  // namespace

TEST(ccd_pdf, two_by_two_plane_gives_every_pixel_the_colour_of_its_window) {
  struct TCase {
    TWindow window;  // G, M, C, Y
    TRgb16 expected;
  };
  const TCase cases[] = {
      {{1000, 1000, 1000, 1000}, {400, 800, 400}},
      {{4095, 4095, 4095, 4095}, {1638, 3276, 1638}},
      {{100, 200, 300, 400}, {180, 160, 80}},
      {{4095, 0, 0, 0}, {0, 2456, 0}},  // r and b negative before the clamp
      {{0, 5, 0, 0}, {1, 0, 1}},        // r and b numerators 19
      {{2, 3, 0, 0}, {0, 0, 0}},        // r and b numerators 7
      {{0, 1, 8, 4}, {0, 2, 3}},        // r numerator -5
      // Integer quotients, where weights in double precision would give
      // g = 51 and r = 7.
      {{0, 0, 215, 47}, {0, 52, 110}},
      {{0, 0, 473, 329}, {8, 160, 152}},
      // Full-scale: numerators far beyond 16 bits.
      {{65535, 65535, 65535, 65535}, {26214, 52428, 26214}},
      {{0, 65535, 0, 65535}, {65534, 0, 0}},
  };
  for (const char* pattern : {"GMCY", "YCGM", "CYMG"}) {
    for (const TCase& c : cases) {
      uint16_t samples[4];
      for (int k = 0; k < 4; ++k) samples[k] = static_cast<uint16_t>(c.window[filter_of(pattern[k])]);
      TRgb16 rgb[4];
      ASSERT_TRUE(interpolate_ccd_pdf(samples, rgb, frame(2, 2, pattern), cmyg_matrix));
      SCOPED_TRACE(::testing::Message() << pattern << " window " << c.window[0] << "," << c.window[1] << ","
                                        << c.window[2] << "," << c.window[3]);
      for (const TRgb16& pixel : rgb) EXPECT_TRUE(same_colour(pixel, c.expected));
      EXPECT_TRUE(same_colour(reference_colour(c.window), c.expected));
    }
  }
}

TEST(ccd_pdf, window_takes_partners_left_and_up_where_the_plane_ends) {
  // 3 x 3, GMCY. Each case names the pixel and the column and row its
  // partners come from.
  const std::vector<uint16_t> samples = {10, 200, 3000,  //
                                         40, 500, 6000,  //
                                         70, 800, 9000};
  struct TCase {
    int x, y, partner_x, partner_y;
  };
  const TCase cases[] = {
      {0, 0, 1, 1}, {1, 1, 2, 2},  // right and below
      {2, 0, 1, 1}, {2, 1, 1, 2},  // last column: left and below
      {0, 2, 1, 1}, {1, 2, 2, 1},  // last row: right and above
      {2, 2, 1, 1},                // last pixel: left and above
  };
  std::vector<TRgb16> rgb(9);
  ASSERT_TRUE(interpolate_ccd_pdf(samples.data(), rgb.data(), frame(3, 3, "GMCY"), cmyg_matrix));
  for (const TCase& c : cases) {
    // Every sample is filed under the filter of its own place in the tile.
    TWindow window{};
    for (const int yy : {c.y, c.partner_y}) {
      for (const int xx : {c.x, c.partner_x}) window[filter_of("GMCY"[2 * (yy % 2) + xx % 2])] = samples[yy * 3 + xx];
    }
    EXPECT_TRUE(same_colour(rgb[c.y * 3 + c.x], reference_colour(window))) << "x " << c.x << " y " << c.y;
  }
}

TEST(ccd_pdf, single_row_or_column_repeats_its_own_samples) {
  struct TCase {
    std::vector<uint16_t> samples;
    int32_t width, height;
    std::vector<TWindow> windows;  // per pixel, G, M, C, Y
  };
  const TCase cases[] = {
      {{1000}, 1, 1, {{1000, 1000, 1000, 1000}}},
      // One column, GMCY: G and C alternate; the horizontal partner is the
      // pixel itself and the diagonal one its vertical partner.
      {{100, 2000, 30}, 1, 3, {{100, 100, 2000, 2000}, {30, 30, 2000, 2000}, {30, 30, 2000, 2000}}},
      // One row, GMCY: G and M alternate; the vertical partner is the pixel
      // itself and the diagonal one its horizontal partner.
      {{100, 2000, 30}, 3, 1, {{100, 2000, 100, 2000}, {30, 2000, 30, 2000}, {30, 2000, 30, 2000}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    const TGuardedPlane plane = guarded(c.samples, c.width);
    std::vector<TRgb16> rgb(c.samples.size());
    ASSERT_TRUE(interpolate_ccd_pdf(plane.data(), rgb.data(), frame(c.width, c.height, "GMCY"), cmyg_matrix));
    for (size_t i = 0; i < rgb.size(); ++i)
      EXPECT_TRUE(same_colour(rgb[i], reference_colour(c.windows[i]))) << "pixel " << i;
  }
  // One pixel of 1000 is a flat plane: (400, 800, 400).
  const uint16_t one = 1000;
  TRgb16 pixel;
  ASSERT_TRUE(interpolate_ccd_pdf(&one, &pixel, frame(1, 1, "YCGM"), cmyg_matrix));
  EXPECT_TRUE(same_colour(pixel, TRgb16{400, 800, 400}));
}

TEST(ccd_pdf, pattern_naming_a_filter_twice_leaves_the_missing_one_zero) {
  // GGCY: at (0, 0) the horizontal partner, filed under G too, overwrites the
  // own sample; at (1, 0) the own sample is overwritten by its left partner.
  const uint16_t samples[] = {10, 2000, 300, 40};
  TRgb16 rgb[4];
  ASSERT_TRUE(interpolate_ccd_pdf(samples, rgb, frame(2, 2, "GGCY"), cmyg_matrix));
  EXPECT_TRUE(same_colour(rgb[0], reference_colour({2000, 0, 300, 40})));
  EXPECT_TRUE(same_colour(rgb[1], reference_colour({10, 0, 300, 40})));
  // A numeric anchor for the first: m = 585, d1 = -2260, d2 = -1740.
  EXPECT_TRUE(same_colour(rgb[0], TRgb16{0, 1268, 0}));
}

TEST(ccd_pdf, matches_reference_on_random_planes) {
  struct TSize {
    int32_t width, height;
  };
  const TSize sizes[] = {{1, 1}, {1, 5}, {5, 1}, {2, 2}, {3, 3}, {7, 6}, {2, 5}, {6, 2}, {4, 7}};
  std::mt19937 random(777);
  std::uniform_int_distribution<int> sample(0, 4095);
  for (const char* pattern : {"GMCY", "YCGM", "MGYC", "GGCY", "YYYY"}) {
    for (const TSize& size : sizes) {
      const int w = size.width, h = size.height;
      std::vector<uint16_t> samples(static_cast<size_t>(w) * h);
      for (auto& s : samples) s = static_cast<uint16_t>(sample(random));
      const TGuardedPlane plane = guarded(samples, w);
      std::vector<TRgb16> rgb(samples.size());
      SCOPED_TRACE(::testing::Message() << pattern << " " << w << "x" << h);
      ASSERT_TRUE(interpolate_ccd_pdf(plane.data(), rgb.data(), frame(w, h, pattern), cmyg_matrix));
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const TRgb16 expected = reference_colour(reference_window(samples, w, h, pattern, x, y));
          EXPECT_TRUE(same_colour(rgb[static_cast<size_t>(y) * w + x], expected)) << "x " << x << " y " << y;
        }
      }
    }
  }
}

TEST(ccd_pdf, ignores_the_colour_matrix) {
  const uint16_t samples[] = {100, 200, 300, 400};
  TRgb16 before[4], after[4];
  ASSERT_TRUE(interpolate_ccd_pdf(samples, before, frame(2, 2, "GMCY"), cmyg_matrix));
  cmyg_matrix = TCmygMatrix{};
  ASSERT_TRUE(interpolate_ccd_pdf(samples, after, frame(2, 2, "GMCY"), cmyg_matrix));
  cmyg_matrix = lsq_matrix;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_colour(after[i], before[i]));
}
