/*
 * Checks the colour modes on tiny hand-made frames, from reading the four filter letters to
 * picking a mode and filling RGB pixels. A frame's pattern is decoded first, and a bad one stops
 * the work before any pixel is written. The whole-frame tests run each entry of one mode table
 * over a sentinel-filled picture, so a stray write shows up. Exact pixel values are then pinned
 * for the mode that does no interpolation, where letter 2 * (row % 2) + column % 2 decides the
 * channels.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "color/interpolate.h"
#include "color/matrix.h"
#include "color_support.h"
#include "whole_frame.h"

using namespace cmyg2psd;

namespace {

using test::frame;

bool same_pixel(const TRgb16& a, const TRgb16& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

constexpr TRgb16 sentinel{0xDEAD, 0xBEEF, 0xCAFE};

// What every mode is given; only mode 1 reads it.
const TCmygMatrix matrix = settle_matrix(false);

struct TMode {
  const char* name;
  bool (*fn)(const uint16_t*, TRgb16*, const TFramePars&, const TCmygMatrix&);
};
// Three of the four modes; here fine_rows is reached only through the setup_mode test.
const TMode all_modes[] = {
    {"none", test::interpolate_none},
    {"simple", test::interpolate_simple},
    {"ccd_pdf", test::interpolate_ccd_pdf},
};

}  // namespace

TEST(mosaic, decode_pattern_accepts_only_upper_case_filter_letters) {
  struct TCase {
    const char* pattern;
    bool accepted;
    int filters[4];
  };
  // Refused cases put the bad letter at different positions, so a check that stops early would
  // accept some of them.
  const TCase cases[] = {
      {"GMCY", true, {filter_g, filter_m, filter_c, filter_y}},
      {"YCGM", true, {filter_y, filter_c, filter_g, filter_m}},
      {"MGYC", true, {filter_m, filter_g, filter_y, filter_c}},
      {"GGGG", true, {filter_g, filter_g, filter_g, filter_g}},
      {"ycgm", false, {}},
      {"GMYX", false, {}},
      {"GMC ", false, {}},
      {"gMCY", false, {}},
      {"GMCy", false, {}},
      {"GM\0Y", false, {}},
      {"\xFF\xFF\xFF\xFF", false, {}},
  };
  for (const TCase& c : cases) {
    char pattern[4];
    // Copies exactly four bytes without a terminator; a string copy would stop at the NUL inside
    // "GM\0Y" and lose the Y.
    std::memcpy(pattern, c.pattern, 4);
    // Starts at -1 so that a position left unwritten cannot pass for a decoded filter.
    int filters[4] = {-1, -1, -1, -1};
    SCOPED_TRACE(c.pattern);
    ASSERT_EQ(decode_pattern(pattern, filters), c.accepted);
    if (!c.accepted) continue;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(filters[k], c.filters[k]) << "position " << k;
  }
}

TEST(mosaic, setup_mode_maps_numbers_to_modes) {
  // A plane on which the four modes give four different pictures.
  const uint16_t samples[] = {100, 900, 2500, 4000, 50, 3000, 700, 1200, 3500};
  const TFramePars pars = frame(3, 3, "GMCY");
  using TRowLoop = void (*)(const TModeSetup&, const TSampleRows&, TRgb16*, int32_t, int32_t);
  // The index is the mode number, so the order here is what the test holds setup_mode to.
  const TRowLoop loops[] = {none_rows, simple_rows, ccd_pdf_rows, fine_rows};
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    TModeSetup setup;
    ASSERT_TRUE(setup_mode(mode, pars, matrix, setup));
    EXPECT_EQ(setup.mode, mode);
    for (int other = 0; other < 4; ++other) {
      TRgb16 picked[9], direct[9];
      interpolate_rows(setup, TSampleRows{samples, 0}, picked, 0, 3);
      loops[other](setup, TSampleRows{samples, 0}, direct, 0, 3);
      bool equal = true;
      for (int i = 0; i < 9; ++i) equal = equal && same_pixel(picked[i], direct[i]);
      // Must be equal on the diagonal and different off it: a plane on which two modes agreed
      // would fail here too.
      EXPECT_EQ(equal, other == mode) << "row loop " << other;
    }
  }
  for (const int other : {4, -1, 7, 1000}) {
    TModeSetup setup;
    EXPECT_FALSE(setup_mode(other, pars, matrix, setup)) << other;
  }
}

TEST(mosaic, every_mode_refuses_bad_pattern_without_writing) {
  const std::vector<uint16_t> samples(9, 100);
  for (const TMode& mode : all_modes) {
    for (const char* pattern : {"ycgm", "GMYX", "XMCY"}) {
      // Size 0 shows that the pattern is checked even when there is no pixel to fill; with a good
      // pattern the same size is accepted.
      for (const int32_t size : {3, 0}) {
        std::vector<TRgb16> rgb(9, sentinel);
        SCOPED_TRACE(::testing::Message() << mode.name << " " << pattern << " size " << size);
        EXPECT_FALSE(mode.fn(samples.data(), rgb.data(), frame(size, size, pattern), matrix));
        for (const TRgb16& pixel : rgb) EXPECT_TRUE(same_pixel(pixel, sentinel));
      }
    }
  }
}

TEST(mosaic, every_mode_accepts_empty_frame_without_writing) {
  struct TSize {
    int32_t width, height;
  };
  // Two negative sides need a check of each side: -4 x -4 has the positive product 16. INT32_MIN x
  // 2 does not fit in 32 bits.
  const TSize sizes[] = {{0, 0}, {0, 3}, {3, 0}, {-1, 3}, {3, -2}, {-4, -4}, {INT32_MIN, 2}};
  const std::vector<uint16_t> samples(9, 100);
  for (const TMode& mode : all_modes) {
    for (const TSize& size : sizes) {
      std::vector<TRgb16> rgb(9, sentinel);
      SCOPED_TRACE(::testing::Message() << mode.name << " " << size.width << "x" << size.height);
      EXPECT_TRUE(mode.fn(samples.data(), rgb.data(), frame(size.width, size.height, "GMCY"), matrix));
      for (const TRgb16& pixel : rgb) EXPECT_TRUE(same_pixel(pixel, sentinel));
    }
  }
}

TEST(mosaic, none_puts_each_sample_in_the_channels_of_its_filter) {
  const uint16_t samples[] = {10, 20, 30, 40};
  TRgb16 rgb[4];
  ASSERT_TRUE(test::interpolate_none(samples, rgb, frame(2, 2, "YCGM"), matrix));
  // Y fills red and green, C green and blue, G green alone, M red and blue; the other channels
  // stay 0.
  const TRgb16 expected[] = {{10, 10, 0}, {0, 20, 20}, {0, 30, 0}, {40, 0, 40}};
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_pixel(rgb[i], expected[i])) << "pixel " << i;
}

TEST(mosaic, none_restarts_column_parity_on_every_row) {
  // Width 3: index 3 is row 1, column 0, so it takes letter 2 (C), not letter 1 (M).
  const uint16_t samples[] = {1, 2, 3, 4, 5, 6};
  TRgb16 rgb[6];
  ASSERT_TRUE(test::interpolate_none(samples, rgb, frame(3, 2, "GMCY"), matrix));
  // Sample 5 is row 1, column 1, so letter 3 (Y) gives {5, 5, 0}; sample 6 is row 1, column 2,
  // back to letter 2 (C).
  const TRgb16 expected[] = {{0, 1, 0}, {2, 0, 2}, {0, 3, 0}, {0, 4, 4}, {5, 5, 0}, {0, 6, 6}};
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(same_pixel(rgb[i], expected[i])) << "pixel " << i;
}

TEST(mosaic, none_with_gggg_puts_every_sample_in_green_unscaled) {
  // Includes 0, 4095 and 65535, so that scaling or clipping to a narrower range would change a
  // value.
  const uint16_t samples[] = {0, 1, 4095, 65535, 2048, 7};
  TRgb16 rgb[6];
  ASSERT_TRUE(test::interpolate_none(samples, rgb, frame(3, 2, "GGGG"), matrix));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(same_pixel(rgb[i], TRgb16{0, samples[i], 0})) << "pixel " << i;
}
