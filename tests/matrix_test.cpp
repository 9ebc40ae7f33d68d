/*
 * Checks the colour matrices and the conversion of four filter samples to RGB against tables of
 * fixed values. A matrix is first computed or taken from the least-squares constant, then scaled
 * so that its largest magnitude is 4, and the settled result is what cmyg_to_rgb applies to the
 * samples. The tests follow that path: the raw matrices against the filter response, the scaling
 * by itself, the settled matrices, and last the converted pixels. Apart from the product with the
 * filter response, the comparisons are exact, so a change in the order of float operations can
 * fail them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "color/matrix.h"

using namespace cmyg2psd;

namespace {

// compute_matrix before any scaling.
constexpr TCmygMatrix computed_unscaled = {{
    {-2.4007187f, 3.5395396f, -2.5157206f, 3.421035f},
    {4.0136423f, -1.7109162f, 0.69079477f, 0.41724688f},
    {-2.3456688f, 3.38509f, 3.5215974f, -2.2492557f},
}};

// The settled matrix without -m or with -m:1.
constexpr TCmygMatrix computed_settled = {{
    {-2.3925586f, 3.5275087f, -2.5071697f, 3.409407f},
    {4.0f, -1.7051008f, 0.68844676f, 0.41582868f},
    {-2.3376958f, 3.3735843f, 3.5096276f, -2.2416105f},
}};

// The settled matrix with -m:0.
constexpr TCmygMatrix lsq_settled = {{
    {-2.74639f, 3.962094f, -2.8154333f, 3.8804152f},
    {3.5672383f, -2.709386f, 1.354693f, 1.0040613f},
    {-2.422834f, 4.0f, 3.8388991f, -2.6615524f},
}};

// Compares for equality, without a tolerance: the tables hold the floats the code must give, to
// the last bit.
void expect_matrix_eq(const TCmygMatrix& actual, const TCmygMatrix& expected) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(actual[r][c], expected[r][c]) << "row " << r << ", column " << c;
  }
}

// Product of the matrix (3 x 4) with filter_response (4 x 3), in double.
double product(const TCmygMatrix& m, int row, int column) {
  // Summed in double, so that rounding in the check itself stays far below the tolerances it is
  // used with.
  double sum = 0;
  for (int f = 0; f < 4; ++f) sum += static_cast<double>(m[row][f]) * filter_response[f][column];
  return sum;
}

}  // namespace

TEST(matrix_state, settled_matrix_is_a_value_of_the_choice_alone) {
  // No state between calls: each choice gives its own matrix, in any order.
  const TCmygMatrix first_lsq = settle_matrix(true);
  const TCmygMatrix computed = settle_matrix(false);
  expect_matrix_eq(settle_matrix(true), first_lsq);
  expect_matrix_eq(settle_matrix(false), computed);
  EXPECT_NE(first_lsq, computed);
}

// The second call would show a result that was scaled or changed in place by the first.
TEST(matrix, computed_matrix_matches_table_on_every_call) {
  expect_matrix_eq(compute_matrix(), computed_unscaled);
  expect_matrix_eq(compute_matrix(), computed_unscaled);
}

TEST(matrix, both_matrices_invert_the_filter_response) {
  const TCmygMatrix computed = compute_matrix();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // The computed matrix gives 4 times the identity and the least-squares one the identity
      // itself. The raw matrices are used because settling rescales them and would change the
      // diagonal.
      EXPECT_NEAR(product(computed, r, c), r == c ? 4.0 : 0.0, 1e-6) << r << "," << c;
      EXPECT_NEAR(product(lsq_matrix, r, c), r == c ? 1.0 : 0.0, 1e-4) << r << "," << c;
    }
  }
}

TEST(matrix, settled_computed_matrix_matches_table) {
  expect_matrix_eq(settle_matrix(false), computed_settled);
}

TEST(matrix, settled_lsq_matrix_matches_table) {
  expect_matrix_eq(settle_matrix(true), lsq_settled);
}

// The largest magnitude is already 4, so the factor is 1 and each coefficient must come back bit
// for bit.
TEST(matrix, normalizing_twice_changes_nothing) {
  for (const bool lsq : {false, true}) {
    TCmygMatrix settled = settle_matrix(lsq);
    normalize_matrix(settled);
    expect_matrix_eq(settled, lsq ? lsq_settled : computed_settled);
  }
}

// With no largest magnitude to divide by, 4 / 0 would turn the zeros into nan, which fails the
// comparison because a nan equals nothing.
TEST(matrix, all_zero_matrix_passes_normalization_unchanged) {
  const TCmygMatrix zero{};
  TCmygMatrix matrix = zero;
  normalize_matrix(matrix);
  expect_matrix_eq(matrix, zero);
}

TEST(matrix, normalization_scales_largest_magnitude_to_four_keeping_signs) {
  struct TCase {
    TCmygMatrix before;
    TCmygMatrix after;
  };
  // The values are chosen so that scaling is exact in a float. In the first case the factor is 4 /
  // 1 and 0.75 becomes 3; in the last it is 4 / 8, so large matrices are scaled down as well.
  const TCase cases[] = {
      // Largest at the first coefficient, where the search starts.
      {{{{1.0f, 0.5f, -0.25f, 0}, {0, 0, 0, 0}, {0, 0, 0, 0.75f}}},
       {{{4.0f, 2.0f, -1.0f, 0}, {0, 0, 0, 0}, {0, 0, 0, 3.0f}}}},
      // Largest is negative: it becomes -4, nothing flips sign.
      {{{{0.5f, 0, 0, 0}, {0, -2.0f, 0, 1.0f}, {-0.5f, 0, 0, 0}}},
       {{{1.0f, 0, 0, 0}, {0, -4.0f, 0, 2.0f}, {-1.0f, 0, 0, 0}}}},
      // Largest at the last coefficient.
      {{{{0.125f, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, -0.25f, 0.5f}}},
       {{{1.0f, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, -2.0f, 4.0f}}}},
      // Two of equal magnitude and opposite sign both reach magnitude 4.
      {{{{0, 8.0f, 0, 0}, {0, 0, -8.0f, 0}, {2.0f, 0, 0, 0}}},
       {{{0, 4.0f, 0, 0}, {0, 0, -4.0f, 0}, {1.0f, 0, 0, 0}}}},
  };
  for (const TCase& c : cases) {
    TCmygMatrix matrix = c.before;
    normalize_matrix(matrix);
    expect_matrix_eq(matrix, c.after);
  }
}

TEST(matrix, conversion_truncates_and_clamps_as_tabulated) {
  struct TCase {
    uint16_t samples[4];  // G, M, C, Y
    uint16_t computed[3];
    uint16_t lsq[3];
  };
  // Yellow alone at 4095 shows the truncation: 3.409407 * 4095 is about 13961.5 and gives 13961.
  // Its blue sum is negative and gives 0. With all samples at 65535 the red sum is about 133507
  // and stops at 65535.
  const TCase cases[] = {
      {{0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
      {{4095, 4095, 4095, 4095}, {8342, 13919, 9434}, {9339, 13172, 11279}},
      {{4095, 0, 0, 0}, {0, 16380, 0}, {0, 14607, 0}},
      {{0, 4095, 0, 0}, {14445, 0, 13814}, {16224, 0, 16380}},
      {{0, 0, 4095, 0}, {0, 2819, 14371}, {0, 5547, 15720}},
      {{0, 0, 0, 4095}, {13961, 1702, 0}, {15890, 4111, 0}},
      {{1000, 2000, 3000, 4000}, {10778, 4318, 5971}, {12253, 6228, 6447}},
      {{65535, 65535, 65535, 65535}, {65535, 65535, 65535}, {65535, 65535, 65535}},
  };
  for (const bool lsq : {false, true}) {
    const TCmygMatrix matrix = settle_matrix(lsq);
    for (const TCase& c : cases) {
      const uint16_t* expected = lsq ? c.lsq : c.computed;
      // The filler is 48879, which no row of the table expects, so a channel left unwritten fails.
      TRgb16 pixel{0xBEEF, 0xBEEF, 0xBEEF};
      cmyg_to_rgb(matrix, pixel, c.samples);
      SCOPED_TRACE(::testing::Message() << (lsq ? "lsq " : "computed ") << c.samples[0] << ","
                                        << c.samples[1] << "," << c.samples[2] << "," << c.samples[3]);
      EXPECT_EQ(pixel.r, expected[0]);
      EXPECT_EQ(pixel.g, expected[1]);
      EXPECT_EQ(pixel.b, expected[2]);
    }
  }
}
