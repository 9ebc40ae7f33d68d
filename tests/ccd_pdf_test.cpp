#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "color/interpolate.h"
#include "color/matrix.h"
#include "color_reference.h"
#include "color_support.h"
#include "whole_frame.h"

using namespace cmyg2psd;

namespace {

using test::frame;
using test::filter_of;
using test::guarded;
using test::TGuardedPlane;

// A window by filter index G, M, C, Y.
using TWindow = test::TFour;

// What mode 2 is given and ignores.
const TCmygMatrix matrix = settle_matrix(false);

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
      ASSERT_TRUE(test::interpolate_ccd_pdf(samples, rgb, frame(2, 2, pattern), matrix));
      SCOPED_TRACE(::testing::Message() << pattern << " window " << c.window[0] << "," << c.window[1] << ","
                                        << c.window[2] << "," << c.window[3]);
      for (const TRgb16& pixel : rgb) EXPECT_TRUE(same_colour(pixel, c.expected));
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
  ASSERT_TRUE(test::interpolate_ccd_pdf(samples.data(), rgb.data(), frame(3, 3, "GMCY"), matrix));
  for (const TCase& c : cases) {
    // Every sample is filed under the filter of its own place in the tile.
    TWindow window{};
    for (const int yy : {c.y, c.partner_y}) {
      for (const int xx : {c.x, c.partner_x}) window[filter_of("GMCY"[2 * (yy % 2) + xx % 2])] = samples[yy * 3 + xx];
    }
    EXPECT_TRUE(same_colour(rgb[c.y * 3 + c.x], test::ccd_pdf_colour(window))) << "x " << c.x << " y " << c.y;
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
    ASSERT_TRUE(test::interpolate_ccd_pdf(plane.data(), rgb.data(), frame(c.width, c.height, "GMCY"), matrix));
    for (size_t i = 0; i < rgb.size(); ++i)
      EXPECT_TRUE(same_colour(rgb[i], test::ccd_pdf_colour(c.windows[i]))) << "pixel " << i;
  }
  // One pixel of 1000 is a flat plane: (400, 800, 400).
  const uint16_t one = 1000;
  TRgb16 pixel;
  ASSERT_TRUE(test::interpolate_ccd_pdf(&one, &pixel, frame(1, 1, "YCGM"), matrix));
  EXPECT_TRUE(same_colour(pixel, TRgb16{400, 800, 400}));
}

TEST(ccd_pdf, pattern_naming_a_filter_twice_leaves_the_missing_one_zero) {
  // GGCY: at (0, 0) the horizontal partner, filed under G too, overwrites the
  // own sample; at (1, 0) the own sample is overwritten by its left partner.
  const uint16_t samples[] = {10, 2000, 300, 40};
  TRgb16 rgb[4];
  ASSERT_TRUE(test::interpolate_ccd_pdf(samples, rgb, frame(2, 2, "GGCY"), matrix));
  EXPECT_TRUE(same_colour(rgb[0], test::ccd_pdf_colour({2000, 0, 300, 40})));
  EXPECT_TRUE(same_colour(rgb[1], test::ccd_pdf_colour({10, 0, 300, 40})));
  // A numeric anchor for the first: m = 585, d1 = -2260, d2 = -1740.
  EXPECT_TRUE(same_colour(rgb[0], TRgb16{0, 1268, 0}));
}

TEST(ccd_pdf, ignores_the_colour_matrix) {
  const uint16_t samples[] = {100, 200, 300, 400};
  TRgb16 before[4], after[4];
  ASSERT_TRUE(test::interpolate_ccd_pdf(samples, before, frame(2, 2, "GMCY"), settle_matrix(true)));
  ASSERT_TRUE(test::interpolate_ccd_pdf(samples, after, frame(2, 2, "GMCY"), TCmygMatrix{}));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_colour(after[i], before[i]));
}
