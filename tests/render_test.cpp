// The display rendering's row stage: its vector path gives exactly what
// its portable loop gives, and both give the sRGB curve of the balanced,
// exposed light, rounded, computed here from the standard formula.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "color/render.h"
#include "common/simd.h"
#include "support.h"

using namespace cmyg2psd;

namespace {

double reference(double linear, int depth) {
  const double x = linear <= 0 ? 0 : linear >= 1 ? 1 : linear;
  const double e = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
  return e * (depth == 8 ? 255.0 : 65535.0);
}

TEST(render, rows_without_highlights_follow_the_curve_on_either_path) {
  test::TRandom random{17};
  for (const int depth : {8, 16}) {
    for (const int32_t width : {1, 7, 8, 9, 23, 64, 333}) {
      SCOPED_TRACE(std::to_string(depth) + " bits, " + std::to_string(width) + " wide");
      TRenderState state;
      prepare_render(state, depth);
      state.balance = {1.37, 1.0, 0.61};
      state.gain = 3.25;
      std::vector<TRgb16> rows(static_cast<size_t>(width) * 3);
      for (TRgb16& p : rows)
        p = {static_cast<uint16_t>(random.next() % 65536), static_cast<uint16_t>(random.next() % 20000),
             static_cast<uint16_t>(random.next() % 30000)};
      // Samples far from clipping: no highlight anywhere.
      std::vector<uint16_t> samples(static_cast<size_t>(width) * 5, 1000);
      const TSampleRows mosaic{samples.data(), 0};
      std::vector<TRgb16> vector_rows = rows, portable_rows = rows;
      const bool had = vector_paths();
      render_rows(state, vector_rows.data(), 1, 3, width, &mosaic, 5);
      set_vector_paths(false);
      render_rows(state, portable_rows.data(), 1, 3, width, &mosaic, 5);
      set_vector_paths(had);
      for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(vector_rows[i].r, portable_rows[i].r) << i;
        ASSERT_EQ(vector_rows[i].g, portable_rows[i].g) << i;
        ASSERT_EQ(vector_rows[i].b, portable_rows[i].b) << i;
        const double want[3] = {reference(rows[i].r * state.balance[0] * state.gain / 65535.0, depth),
                                reference(rows[i].g * state.balance[1] * state.gain / 65535.0, depth),
                                reference(rows[i].b * state.balance[2] * state.gain / 65535.0, depth)};
        const uint16_t got[3] = {portable_rows[i].r, portable_rows[i].g, portable_rows[i].b};
        // The curve is looked up at the nearest 16-bit step of the linear
        // light and rounded: within half a code plus half a step's worth
        // at the curve's steepest, 12.92 (the rounding is exact otherwise).
        const double step = 0.5 * 12.92 / 65535.0 * (depth == 8 ? 255.0 : 65535.0);
        const double slack = 0.5 + step + 1e-9;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], slack) << i << " " << c;
      }
    }
  }
}

TEST(render, a_clipped_sample_makes_its_neighbours_white_and_leaves_the_rest) {
  TRenderState state;
  prepare_render(state, 8);
  state.gain = 2.0;
  const int32_t width = 5;
  std::vector<uint16_t> samples(static_cast<size_t>(width) * 3, 500);
  samples[static_cast<size_t>(width) + 0] = clip_sample;  // row 1, column 0
  const TSampleRows mosaic{samples.data(), 0};
  std::vector<TRgb16> row(static_cast<size_t>(width), TRgb16{4000, 9000, 2000});
  render_rows(state, row.data(), 1, 1, width, &mosaic, 3);
  // Columns 0 and 1 see the clipped sample in their 3 x 3 window.
  for (int x = 0; x < 2; ++x) EXPECT_TRUE(row[x].r == 255 && row[x].g == 255 && row[x].b == 255) << x;
  for (int x = 2; x < width; ++x) EXPECT_TRUE(row[x].r < row[x].g && row[x].b < row[x].r) << x;
}

}  // namespace
