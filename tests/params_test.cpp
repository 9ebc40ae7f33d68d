/*
 * Checks how a file size and user options settle into frame parameters, and how those parameters
 * and the colour matrix print. The settling tests build an options struct, pass it through
 * settle(), and compare the result with a built-in row or the options themselves. A value with all
 * bits set means "not given", so each test starts from that state and fills in what it needs. The
 * report tests skip settling and compare captured stdout with the exact text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/pipeline.h"
#include "color/matrix.h"

using namespace cmyg2psd;

namespace {

// Filling with 0xFF makes each int32_t field -1, the not-given value, and sets the pattern bytes
// and any padding to a known state for same().
TFramePars no_options() {
  TFramePars p;
  std::memset(&p, 0xFF, sizeof p);
  return p;
}

// Gives the seven overridable values but leaves file_size with all bits set. The field 0 offset of
// 0 counts as given, since only -1 means missing.
TFramePars all_options() {
  TFramePars p = no_options();
  p.width = 8;
  p.height = 6;
  std::memcpy(p.cfa_pattern, "CMYG", 4);
  p.field[0] = {0, 3};
  p.field[1] = {100, 3};
  return p;
}

struct TSettle {
  bool ok;
  TResult result;
  bool found;  // a built-in row matched the size
  TFramePars pars;
};

// Zeroes pars first, so a member that settle_frame_pars leaves alone shows up as 0 rather than as
// stack garbage. On failure pars is still returned, so check ok before relying on it.
TSettle settle(uint64_t size, const TFramePars& options) {
  TSettle s;
  std::memset(&s.pars, 0, sizeof s.pars);
  s.result = settle_frame_pars(size, options, s.pars);
  s.ok = s.result == TResult::ok;
  s.found = find_default_pars(size) != nullptr;
  return s;
}

// Compares raw bytes, so file_size and any padding must match too.
bool same(const TFramePars& a, const TFramePars& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(params, built_in_sizes_select_their_rows) {
  TSettle s = settle(2940928, no_options());
  EXPECT_TRUE(s.ok);
  EXPECT_TRUE(s.found);
  EXPECT_TRUE(same(s.pars, default_pars[0]));
  s = settle(5865472, no_options());
  EXPECT_TRUE(s.ok);
  EXPECT_TRUE(s.found);
  EXPECT_TRUE(same(s.pars, default_pars[1]));
  EXPECT_EQ(std::string(default_pars[1].cfa_pattern, 4), "GMYC");
  // The second field starts halfway through the file: 5865472 / 2 = 2932736 = 0x2CC000.
  EXPECT_EQ(default_pars[1].field[1].offset, 0x2CC000);
}

TEST(params, sizes_compare_in_64_bits) {
  // 4 GiB plus a built-in size shares its low 32 bits but matches nothing.
  const uint64_t size = (uint64_t{1} << 32) + 2940928;
  const TSettle s = settle(size, no_options());
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.result, TResult::unknown_width);
}

TEST(params, options_override_a_found_row) {
  TFramePars options = no_options();
  std::memcpy(options.cfa_pattern, "GMYC", 4);
  options.width = -1;  // the not-given value itself leaves the row's width
  // Zero is a real override, unlike -1, so it must replace the row's 602.
  options.field[1].rows = 0;
  const TSettle s = settle(2940928, options);
  ASSERT_TRUE(s.ok);
  TFramePars expected = default_pars[0];
  std::memcpy(expected.cfa_pattern, "GMYC", 4);
  expected.field[1].rows = 0;
  EXPECT_TRUE(same(s.pars, expected));

  // Every value may be overridden, untested; file_size stays the row's.
  const TSettle t = settle(5865472, all_options());
  TFramePars expected_all = all_options();
  expected_all.file_size = 5865472;
  EXPECT_TRUE(same(t.pars, expected_all));
}

TEST(params, unmatched_size_reports_the_first_missing_value) {
  // Each case gives the first values in order and expects the next one to be reported: with 3
  // given, width, height and pattern are set, so the field 0 offset is missing.
  const struct {
    int given;  // how many of the seven values, in order, are given
    TResult result;
  } cases[] = {
      {0, TResult::unknown_width},   {1, TResult::unknown_height}, {2, TResult::unknown_pattern},
      {3, TResult::unknown_offset0}, {4, TResult::unknown_rows0},  {5, TResult::unknown_offset1},
      {6, TResult::unknown_rows1},
  };
  for (const auto& c : cases) {
    const TFramePars all = all_options();
    TFramePars options = no_options();
    // The null slot stands for the pattern, which is four bytes rather than an int32_t and is
    // copied separately in the loop. Both arrays must keep the order in which missing values are
    // reported.
    int32_t* const dst[] = {&options.width, &options.height, nullptr, &options.field[0].offset,
                            &options.field[0].rows, &options.field[1].offset, &options.field[1].rows};
    const int32_t src[] = {all.width, all.height, 0, all.field[0].offset, all.field[0].rows, all.field[1].offset,
                           all.field[1].rows};
    for (int k = 0; k < c.given; ++k) {
      if (dst[k])
        *dst[k] = src[k];
      else
        std::memcpy(options.cfa_pattern, all.cfa_pattern, 4);
    }
    EXPECT_EQ(settle(2940929, options).result, c.result) << c.given;
  }
  // Only the first missing value is reported, even when later ones are given.
  TFramePars options = all_options();
  options.height = -1;
  options.field[1].rows = -1;
  EXPECT_EQ(settle(123, options).result, TResult::unknown_height);
}

TEST(params, unmatched_size_with_all_values_runs_with_them) {
  const TSettle s = settle(2940929, all_options());
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(s.found);
  // With no row matched, file_size keeps the all-ones bytes from the options and is not replaced
  // by 2940929.
  EXPECT_TRUE(same(s.pars, all_options()));
}

// Capture must begin before printing, and fetching the text ends it, so calls cannot be nested.
std::string report(const TFramePars& pars, bool lsq) {
  testing::internal::CaptureStdout();
  print_report(stdout, pars, settle_matrix(lsq));
  return testing::internal::GetCapturedStdout();
}

TEST(params_report, default_row_with_computed_matrix) {
  EXPECT_EQ(report(default_pars[0], false),
            "current parameters:\n"
            "raw width: 1616\n"
            "raw height: 1204\n"
            "cfa pattern: YCGM\n"
            "field 0: offset: 0x00000000 rows: 602\n"
            "field 1: offset: 0x00167000 rows: 602\n"
            "R: -2.3926  3.5275 -2.5072  3.4094\n"
            "G:  4.0000 -1.7051  0.6884  0.4158\n"
            "B: -2.3377  3.3736  3.5096 -2.2416\n");
}

// Negative values print as their 32-bit two's complement: -2 becomes 4294967296 - 2 = 4294967294,
// and -16 becomes 0xFFFFFFF0.
TEST(params_report, lsq_matrix_and_negative_values_print_unsigned) {
  TFramePars pars = all_options();
  pars.width = -2;
  pars.field[1].offset = -16;
  EXPECT_EQ(report(pars, true),
            "current parameters:\n"
            "raw width: 4294967294\n"
            "raw height: 6\n"
            "cfa pattern: CMYG\n"
            "field 0: offset: 0x00000000 rows: 3\n"
            "field 1: offset: 0xFFFFFFF0 rows: 3\n"
            "R: -2.7464  3.9621 -2.8154  3.8804\n"
            "G:  3.5672 -2.7094  1.3547  1.0041\n"
            "B: -2.4228  4.0000  3.8389 -2.6616\n");
}
