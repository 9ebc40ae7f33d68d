#include <gtest/gtest.h>

#include <array>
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
using test::filter_of;
using test::guarded;
using test::TGuardedPlane;

// The four-sample input of one pixel, by filter index G, M, C, Y.
using TInput = std::array<int, 4>;

// Matrices that copy input entries straight into channels, so a run shows
// the four-sample input of every pixel: r, g, b = G, M, C, then r = Y.
constexpr TCmygMatrix show_gmc = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
constexpr TCmygMatrix show_y = {{{0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}}};

std::vector<TInput> observed_inputs(const uint16_t* samples, int32_t width, int32_t height,
                                    const char* pattern) {
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<TRgb16> gmc(n), y(n);
  EXPECT_TRUE(test::interpolate_simple(samples, gmc.data(), frame(width, height, pattern), show_gmc));
  EXPECT_TRUE(test::interpolate_simple(samples, y.data(), frame(width, height, pattern), show_y));
  std::vector<TInput> inputs(n);
  for (size_t i = 0; i < n; ++i) inputs[i] = {gmc[i].r, gmc[i].g, gmc[i].b, y[i].r};
  return inputs;
}

// 4 x 3 plane with distinct samples and some odd pair sums, to expose rounding.
const std::vector<uint16_t> plane_4x3 = {
    100, 205, 311, 415,  //
    520, 625, 730, 835,  //
    940, 45,  150, 255,  //
};

}  // namespace

TEST(simple_border, border_means_use_only_neighbours_inside_plane) {
  const std::vector<uint16_t> column = {7, 8, 10};      // 1 x 3
  const std::vector<uint16_t> row = {5, 9, 6};          // 3 x 1
  const std::vector<uint16_t> single = {1234};          // 1 x 1
  const std::vector<uint16_t> corners = {1, 0, 1,       // 3 x 3
                                         0, 0, 0,       //
                                         1, 0, 2};
  struct TCase {
    const std::vector<uint16_t>* plane;
    int32_t width, height, x, y;
    int32_t horizontal, vertical, diagonal;
  };
  const TCase cases[] = {
      {&plane_4x3, 4, 3, 0, 0, 205, 520, 625},  // top-left corner
      {&plane_4x3, 4, 3, 1, 0, 205, 625, 625},  // top edge: (100 + 311) / 2
      {&plane_4x3, 4, 3, 2, 0, 310, 730, 730},
      {&plane_4x3, 4, 3, 3, 0, 311, 835, 730},  // top-right corner
      {&plane_4x3, 4, 3, 0, 1, 625, 520, 125},  // left edge
      {&plane_4x3, 4, 3, 3, 1, 730, 335, 230},  // right edge: (311 + 150) / 2
      {&plane_4x3, 4, 3, 0, 2, 45, 520, 625},   // bottom-left corner
      {&plane_4x3, 4, 3, 1, 2, 545, 625, 625},  // bottom edge
      {&plane_4x3, 4, 3, 3, 2, 150, 835, 730},  // bottom-right corner
      {&plane_4x3, 4, 3, 1, 1, 625, 125, 375},  // all eight: (100 + 311 + 940 + 150) / 4
      {&column, 1, 3, 0, 0, 0, 8, 0},
      {&column, 1, 3, 0, 1, 0, 8, 0},  // (7 + 10) / 2
      {&column, 1, 3, 0, 2, 0, 8, 0},
      {&row, 3, 1, 0, 0, 9, 0, 0},
      {&row, 3, 1, 1, 0, 5, 0, 0},  // (5 + 6) / 2
      {&row, 3, 1, 2, 0, 9, 0, 0},
      {&single, 1, 1, 0, 0, 0, 0, 0},
      {&corners, 3, 3, 1, 1, 0, 0, 1},  // (1 + 1 + 1 + 2) / 4
  };
  for (const TCase& c : cases) {
    // Each mean is filed under the filter of its neighbours' place in the
    // tile; a read outside the plane would take a full-scale guard sample.
    const TGuardedPlane plane = guarded(*c.plane, c.width);
    const char* pattern = "GMCY";
    const TInput input =
        observed_inputs(plane.data(), c.width, c.height, pattern)[static_cast<size_t>(c.y) * c.width + c.x];
    const int k = 2 * (c.y % 2) + c.x % 2;
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " at " << c.x << "," << c.y);
    EXPECT_EQ(input[filter_of(pattern[k ^ 1])], c.horizontal);
    EXPECT_EQ(input[filter_of(pattern[k ^ 2])], c.vertical);
    EXPECT_EQ(input[filter_of(pattern[k ^ 3])], c.diagonal);
  }
}

TEST(simple, every_pixel_of_small_plane_gets_own_sample_and_neighbour_means) {
  // GMCY: G at even row and column, so horizontal neighbours of G carry M,
  // vertical ones C and diagonal ones Y; and so on for the other positions.
  const TInput expected[] = {
      {100, 205, 520, 625}, {205, 205, 625, 625}, {311, 310, 730, 730}, {311, 415, 730, 835},
      {520, 125, 520, 625}, {375, 125, 625, 625}, {230, 230, 730, 730}, {230, 335, 730, 835},
      {940, 45, 520, 625},  {545, 45, 625, 625},  {150, 150, 730, 730}, {150, 255, 730, 835},
  };
  const TGuardedPlane plane = guarded(plane_4x3, 4);
  const std::vector<TInput> inputs = observed_inputs(plane.data(), 4, 3, "GMCY");
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(inputs[i], expected[i]) << "pixel " << i;
}

TEST(simple, ycgm_pixel_1_1_files_means_under_neighbour_filters) {
  // Pixel (1, 1) has filter M; horizontal neighbours carry G, vertical C,
  // diagonal Y.
  const std::vector<uint16_t> samples = {1, 2, 4,  //
                                         8, 16, 32,  //
                                         64, 128, 256};
  const std::vector<TInput> inputs = observed_inputs(samples.data(), 3, 3, "YCGM");
  const TInput center = inputs[4];
  EXPECT_EQ(center[filter_m], 16);
  EXPECT_EQ(center[filter_g], (8 + 32) / 2);
  EXPECT_EQ(center[filter_c], (2 + 128) / 2);
  EXPECT_EQ(center[filter_y], (1 + 4 + 64 + 256) / 4);
}

TEST(simple, narrow_planes_give_missing_means_zero) {
  struct TCase {
    std::vector<uint16_t> samples;
    int32_t width, height;
    const char* pattern;
    std::vector<TInput> expected;
  };
  const TCase cases[] = {
      {{1234}, 1, 1, "GMCY", {{1234, 0, 0, 0}}},
      {{1234}, 1, 1, "YCGM", {{0, 0, 0, 1234}}},
      // One column: G and C alternate down it; vertical means only.
      {{7, 8, 10}, 1, 3, "GMCY", {{7, 0, 8, 0}, {8, 0, 8, 0}, {10, 0, 8, 0}}},
      // One row: G and M alternate along it; horizontal means only.
      {{5, 9, 6}, 3, 1, "GMCY", {{5, 9, 0, 0}, {5, 9, 0, 0}, {6, 9, 0, 0}}},
      // Two rows, two columns: border pixels only, each neighbour single.
      {{1, 2, 3, 4}, 2, 2, "GMCY", {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " " << c.pattern);
    const TGuardedPlane plane = guarded(c.samples, c.width);
    EXPECT_EQ(observed_inputs(plane.data(), c.width, c.height, c.pattern), c.expected);
  }
}

TEST(simple, pattern_naming_a_filter_twice_leaves_the_missing_one_zero) {
  // GGCY has no M. At a G place of the even row the horizontal mean (also
  // filed under G) overwrites the own sample; at Y the diagonal mean
  // overwrites the vertical one.
  const std::vector<uint16_t> samples = {1, 2, 4,  //
                                         8, 16, 32,  //
                                         64, 128, 256};
  const std::vector<TInput> inputs = observed_inputs(samples.data(), 3, 3, "GGCY");
  for (const TInput& input : inputs) EXPECT_EQ(input[filter_m], 0);
  EXPECT_EQ(inputs[0], (TInput{2, 0, 8, 16}));
  EXPECT_EQ(inputs[4], (TInput{(1 + 4 + 64 + 256) / 4, 0, (8 + 32) / 2, 16}));
}

TEST(simple, tiled_frame_gives_conversion_of_its_tile_everywhere) {
  struct TCase {
    uint16_t tile[4];  // G, M, C, Y
    bool lsq;
    TRgb16 expected;
  };
  const TCase cases[] = {
      {{1000, 2000, 3000, 4000}, false, {10778, 4318, 5971}},
      {{1000, 2000, 3000, 4000}, true, {12253, 6228, 6447}},
      {{4095, 4095, 4095, 4095}, false, {8342, 13919, 9434}},
      {{4095, 4095, 4095, 4095}, true, {9339, 13172, 11279}},
      // Full-scale samples: the diagonal sum needs more than 16 bits.
      {{65535, 65535, 65535, 65535}, false, {65535, 65535, 65535}},
  };
  const char pattern[] = "YCGM";
  const int32_t width = 6, height = 5;
  for (const TCase& c : cases) {
    std::vector<uint16_t> samples(width * height);
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) samples[y * width + x] = c.tile[filter_of(pattern[2 * (y % 2) + x % 2])];
    }
    std::vector<TRgb16> rgb(samples.size());
    ASSERT_TRUE(test::interpolate_simple(samples.data(), rgb.data(), frame(width, height, pattern), settle_matrix(c.lsq)));
    for (size_t i = 0; i < rgb.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "tile " << c.tile[0] << (c.lsq ? " lsq" : " computed") << " pixel " << i);
      EXPECT_EQ(rgb[i].r, c.expected.r);
      EXPECT_EQ(rgb[i].g, c.expected.g);
      EXPECT_EQ(rgb[i].b, c.expected.b);
    }
  }
}
