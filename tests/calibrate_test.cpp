// The calibration stage: against its formula written out here in double
// precision, hot pixels filled from the rings the manual page defines,
// the list of hot pixels read line by line, and band by band through the
// engine equal to the whole frame calibrated at once.

#include <algorithm>
#include <cmath>
#include <limits>

#include "calib/calibrate.h"
#include "calib/masters.h"
#include "color/interpolate.h"
#include "color/matrix.h"
#include "color_support.h"
#include "convert/bands.h"
#include "support.h"
#include "whole_frame.h"

namespace {

using test::TRandom;

// All planes have the same size and run row by row, so the one index y * width + x serves the raw
// samples and the three masters alike.
struct TFrame {
  int32_t width;
  int32_t height;
  std::vector<uint16_t> raw;
  std::vector<float> bias, dark, flat;
};

// Filters per position index of pattern.
void filters_of(const char* pattern, int (&filters)[4]) {
  // Four characters are copied without the end of the string, so pattern must have at least four.
  char letters[4];
  std::memcpy(letters, pattern, 4);
  ASSERT_TRUE(decode_pattern(letters, filters));
}

// Masters about as a sensor gives them: a bias near 200, a dark above it,
// a flat of some 2000 counts above the bias with a spread per site.
TFrame random_frame(int32_t width, int32_t height, uint64_t seed) {
  TRandom random{seed};
  TFrame f{width, height, {}, {}, {}, {}};
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < n; ++i) {
    // The samples span all 12 bits, so results can run past both ends of the range and bring the
    // clamp into play.
    f.raw.push_back(static_cast<uint16_t>(random.next() % 4096));
    // This bias of 200 to 224.9375 is the base of the other two: the dark lies 0 to 119.875 above
    // it, the flat 1700 to 2299. The flat less the bias thus stays positive, and these masters are
    // not refused.
    const float b = 200.0f + static_cast<float>(random.next() % 400) / 16.0f;
    f.bias.push_back(b);
    f.dark.push_back(b + static_cast<float>(random.next() % 960) / 8.0f);
    f.flat.push_back(b + 1700.0f + static_cast<float>(random.next() % 600));
  }
  return f;
}

// The formula as the manual page gives it, in double precision.
std::vector<uint16_t> by_formula(const TFrame& f, const char* pattern, bool bias, bool dark, bool flat, double k) {
  int filters[4];
  filters_of(pattern, filters);
  const size_t w = static_cast<size_t>(f.width);
  // A pass of its own, because the gain at any one site needs the flat's mean over all sites of
  // its filter.
  double sum[4] = {}, count[4] = {};
  auto flat_at = [&](size_t i) { return f.flat[i] - (bias ? static_cast<double>(f.bias[i]) : 0.0); };
  for (size_t i = 0; i < f.raw.size(); ++i) {
    // The position index is 2 * row parity + column parity. At a width of 38, site 39 is row 1,
    // column 1, so index 3, which filters turns into the filter's number.
    const int filter = filters[2 * ((i / w) % 2) + (i % w) % 2];
    sum[filter] += flat ? flat_at(i) : 1.0;
    count[filter] += 1;
  }
  std::vector<uint16_t> out(f.raw.size());
  for (size_t i = 0; i < f.raw.size(); ++i) {
    const int filter = filters[2 * ((i / w) % 2) + (i % w) % 2];
    // A dark not given is no dark current: the bias alone.
    const double b = bias ? f.bias[i] : 0.0, d = dark ? f.dark[i] : b;
    // Raw 1000, bias 200, dark 260 and k 0.5 give 1000 - 200 - 0.5 * 60 = 770. Without a dark the
    // last term is 0; without a bias this is raw - k * dark.
    double v = f.raw[i] - b - k * (d - b);
    // The gain lifts a site that the flat shows as dim: with a mean of 2000 and 1600 here, v is
    // multiplied by 1.25. This site was itself counted for its filter, so count is not zero.
    if (flat) v *= sum[filter] / count[filter] / flat_at(i);
    // Halves go away from zero on both sides, 2.5 to 3 and -0.5 to -1. The clamp on the next line
    // then makes the negative ones 0.
    const double rounded = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
    out[i] = static_cast<uint16_t>(std::min(4095.0, std::max(0.0, rounded)));
  }
  return out;
}

// The result points into f's vectors and copies none of them, so f has to outlive it. A null
// pointer stands for a master not given.
TCalibrationPlanes planes_of(const TFrame& f, bool bias, bool dark, bool flat, double k) {
  TCalibrationPlanes p;
  p.bias = bias ? f.bias.data() : nullptr;
  p.dark = dark ? f.dark.data() : nullptr;
  p.flat = flat ? f.flat.data() : nullptr;
  p.dark_scale = k;
  return p;
}

TEST(calibration, agrees_with_the_formula_for_every_choice_of_masters) {
  // 38 columns are four groups of eight and six over, and the odd height gives the filters of the
  // even rows one row more, so uneven ends and unequal counts are covered.
  const TFrame f = random_frame(38, 23, 7);
  // k stays 1 where there is no dark for it to scale. In the last case k = 0 takes the dark out
  // again, which must come to the same as bias and flat alone.
  const struct {
    bool bias, dark, flat;
    double k;
  } cases[] = {{true, false, false, 1},  {false, true, false, 1}, {false, false, true, 1}, {true, true, false, 1},
               {true, true, true, 1.75}, {false, true, true, 0.5}, {true, false, true, 1}, {true, true, true, 0}};
  for (const char* pattern : {"GMYC", "YCGM"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(pattern) + " bias " + std::to_string(c.bias) + " dark " + std::to_string(c.dark) +
                   " flat " + std::to_string(c.flat) + " k " + std::to_string(c.k));
      // Calibration works in place, so each case starts from a fresh copy.
      std::vector<uint16_t> mosaic = f.raw;
      std::string master, reason;
      char letters[4];
      std::memcpy(letters, pattern, 4);
      ASSERT_EQ(calibrate_mosaic(mosaic.data(), f.width, f.height, letters, planes_of(f, c.bias, c.dark, c.flat, c.k),
                                 master, reason),
                TResult::ok)
          << master << ": " << reason;
      const std::vector<uint16_t> expected = by_formula(f, pattern, c.bias, c.dark, c.flat, c.k);
      // Single precision may round the other way only where the exact
      // value lies within a hair of a half.
      size_t off = 0;
      for (size_t i = 0; i < expected.size(); ++i) {
        // Both operands are promoted to int, so the difference can be negative and does not wrap.
        ASSERT_LE(std::abs(mosaic[i] - expected[i]), 1) << "site " << i;
        off += mosaic[i] != expected[i];
      }
      // At most 2 of the 874 sites may be off by their one count. This bound catches a wrong
      // rounding rule, which the limit of 1 per site would let through.
      EXPECT_LE(off, 2u);
    }
  }
}

TEST(calibration, rounds_halves_away_from_zero_and_clamps_to_12_bits) {
  // raw - bias on sites of 1 x 4: the bias makes the halves.
  // Sixteen sites, so the vector path takes the first eight and the loop
  // after it the rest, each the same cases.
  const std::vector<uint16_t> raw{10, 10, 0, 4095, 4095, 3, 0, 1, 10, 10, 0, 4095, 4095, 3, 0, 1};
  const float below_half = 0.5f - 1.0f / (1 << 25);  // 0.49999997, whose float sum with 0.5 is 1
  // Site by site: 2.5 goes to 3, 1.5 to 2, -0.4 to 0, 4115 is cut to 4095, 4094.5 goes to 4095,
  // and -0.5 ends at 0 by the clamp. 0.49999997 must stay 0, though adding 0.5 and cutting off
  // would make it 1. 1 - 1e30 is far outside any integer type here, so it has to be clamped before
  // it is converted.
  const std::vector<float> bias{7.5f, 8.5f, 0.4f, -20.0f, 0.5f, 3.5f, -below_half, 1e30f,
                                7.5f, 8.5f, 0.4f, -20.0f, 0.5f, 3.5f, -below_half, 1e30f};
  std::vector<uint16_t> mosaic = raw;
  TCalibrationPlanes planes;
  planes.bias = bias.data();
  std::string master, reason;
  const char pattern[4] = {'G', 'M', 'Y', 'C'};
  ASSERT_EQ(calibrate_mosaic(mosaic.data(), 16, 1, pattern, planes, master, reason), TResult::ok);
  EXPECT_EQ(mosaic, (std::vector<uint16_t>{3, 2, 0, 4095, 4095, 0, 0, 0, 3, 2, 0, 4095, 4095, 0, 0, 0}));
}

// A mosaic whose sample tells where it is: x + 100 y.
std::vector<uint16_t> positional(int32_t width, int32_t height) {
  std::vector<uint16_t> m;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) m.push_back(static_cast<uint16_t>(x + 100 * y));
  return m;
}

TEST(calibration, a_hot_pixel_takes_the_median_of_its_nearest_ring_under_its_filter) {
  // Sites under one filter lie 2 apart, so the first ring of 5,5 has columns and rows 3, 5 and 7:
  // 303, 305, 307, 503, 507, 703, 705, 707. The middle two, 503 and 507, have the mean 505. With
  // 3,5 hot as well, 503 drops out and the middle of the seven left is 507.
  const struct {
    std::vector<std::array<int32_t, 2>> hot;
    int32_t x, y;
    uint16_t value;
    const char* why;
  } cases[] = {
      {{{5, 5}}, 5, 5, 505, "eight neighbours: the mean of the middle two"},
      {{{5, 5}, {3, 5}}, 5, 5, 507, "a hot neighbour is left out"},
      {{{5, 5}, {3, 5}}, 3, 5, 501, "each of two hot neighbours without the other"},
      {{{0, 0}}, 0, 0, 200, "in the corner: three neighbours"},
      {{{0, 0}, {2, 0}, {0, 2}, {2, 2}}, 0, 0, 400, "the first ring all hot: the second ring"},
      {{{11, 9}}, 11, 9, 711, "the last pixel: three neighbours above and left"},
      {{{5, 4}, {4, 4}}, 4, 4, 404, "a hot pixel of another filter next to it does not count"},
  };
  const int32_t width = 12, height = 10;
  const char pattern[4] = {'G', 'M', 'Y', 'C'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<uint16_t> mosaic = positional(width, height);
    TCalibrationPlanes planes;
    planes.hot_pixels = THotPixels::listed;
    planes.hot = c.hot;
    std::string master, reason;
    ASSERT_EQ(calibrate_mosaic(mosaic.data(), width, height, pattern, planes, master, reason), TResult::ok);
    // In the corner the ring has only 2, 200 and 202, so the median is 200. With those three hot
    // too, the search goes 4 out to 4, 204, 400, 402 and 404, and takes 400.
    EXPECT_EQ(mosaic[static_cast<size_t>(c.y * width + c.x)], c.value);
    // Nothing else moves.
    const std::vector<uint16_t> before = positional(width, height);
    for (size_t i = 0; i < mosaic.size(); ++i) {
      // The other pixels on the list are filled as well, so the entire list is left out of the
      // comparison, not just the pixel of the case.
      const bool listed = std::any_of(c.hot.begin(), c.hot.end(), [&](const std::array<int32_t, 2>& xy) {
        return static_cast<size_t>(xy[1] * width + xy[0]) == i;
      });
      if (!listed) {
        EXPECT_EQ(mosaic[i], before[i]) << "site " << i;
      }
    }
  }
}

TEST(calibration, auto_finds_the_hot_pixels_of_the_dark_per_filter) {
  const int32_t width = 40, height = 30;
  TRandom random{3};
  std::vector<float> dark;
  // The levels by position are 100, 200, 300 and 400, each plus 0 to 6. With its extra 60 the hot
  // pixel at 0,0 reaches 160 to 166, still under the 200 of its neighbour, so one threshold for
  // the whole frame would miss it.
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      // Each filter its own level and a spread of a few counts; the hot
      // ones far above their own filter, though below another's level.
      dark.push_back(static_cast<float>(100 * (1 + (x % 2) + 2 * (y % 2)) + static_cast<int>(random.next() % 7)));
  // One for each of the four positions of the pattern, two of them in opposite corners of the
  // frame.
  const std::vector<std::array<int32_t, 2>> hot{{0, 0}, {39, 29}, {17, 4}, {8, 13}};
  for (const auto& xy : hot) dark[static_cast<size_t>(xy[1] * width + xy[0])] += 60;
  std::vector<uint16_t> mosaic(dark.size(), 1000);
  for (const auto& xy : hot) mosaic[static_cast<size_t>(xy[1] * width + xy[0])] = 4000;
  TCalibrationPlanes planes;
  planes.dark = dark.data();
  planes.dark_scale = 0;  // the dark only finds them here
  planes.hot_pixels = THotPixels::automatic;
  std::string master, reason;
  const char pattern[4] = {'G', 'M', 'Y', 'C'};
  ASSERT_EQ(calibrate_mosaic(mosaic.data(), width, height, pattern, planes, master, reason), TResult::ok);
  // The count reaches the full size only if all four samples of 4000 took the 1000 around them and
  // no other sample moved.
  EXPECT_EQ(std::count(mosaic.begin(), mosaic.end(), 1000), static_cast<std::ptrdiff_t>(mosaic.size()));
}

TEST(calibration, refuses_masters_that_cannot_calibrate) {
  const int32_t width = 6, height = 4;
  const size_t n = static_cast<size_t>(width * height);
  std::vector<float> good(n, 100.0f), flat_zero(n, 100.0f), nan(n, 1.0f);
  flat_zero[7] = 100.0f;  // equal to the bias below
  // Sample 9 in rows of 6 is column 3, row 1.
  nan[9] = std::numeric_limits<float>::quiet_NaN();
  // Equal to flat_zero at every site, so the difference is 0 from the start and the message names
  // column 0, row 0.
  const std::vector<float> bias(n, 100.0f);
  const char pattern[4] = {'G', 'M', 'Y', 'C'};
  struct TCase {
    TCalibrationPlanes planes;
    const char* master;
    const char* reason;
  };
  // Each case gets its planes first and is then set whole from a copy of them with the expected
  // words. The planes only point into the vectors of this test, which must therefore live until
  // the loop is done.
  std::vector<TCase> cases(5);
  cases[0].planes.flat = flat_zero.data();
  cases[0].planes.bias = bias.data();
  cases[0] = {cases[0].planes, "flat", "less the bias is zero or negative at column 0, row 0"};
  cases[1].planes.dark = nan.data();
  cases[1] = {cases[1].planes, "dark", "holds a value that is not a finite number at column 3, row 1"};
  cases[2].planes.hot_pixels = THotPixels::automatic;
  cases[2] = {cases[2].planes, "hot pixels", "auto needs a dark master"};
  cases[3].planes.hot_pixels = THotPixels::listed;
  // 1,1 is good and must be passed over. Columns end at 5, so 6,0 is the one to name.
  cases[3].planes.hot = {{1, 1}, {6, 0}};
  cases[3] = {cases[3].planes, "hot pixels", "pixel 6 0 lies outside the frame of 6 x 4"};
  // 50 less the bias of 100 is -50: the negative case, beside the zero of the first.
  std::vector<float> negative(n, 50.0f);
  cases[4].planes.flat = negative.data();
  cases[4].planes.bias = good.data();
  cases[4] = {cases[4].planes, "flat", "less the bias is zero or negative at column 0, row 0"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.reason);
    // A uniform fill lets the last check see that a refusal comes before any sample is written:
    // all 24 must still be 7.
    std::vector<uint16_t> mosaic(n, 7);
    std::string master, reason;
    EXPECT_EQ(calibrate_mosaic(mosaic.data(), width, height, pattern, c.planes, master, reason), TResult::bad_master);
    EXPECT_EQ(master, c.master);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(std::count(mosaic.begin(), mosaic.end(), 7), static_cast<std::ptrdiff_t>(n)) << "changed all the same";
  }
}

TEST(calibration, reads_a_list_of_hot_pixels_and_names_the_line_at_fault) {
  const struct {
    const char* text;
    // In a frame 10 wide, 1,2 gives 21 and 9,7 gives 79. A pixel listed twice is kept twice.
    std::vector<uint32_t> sites;  // y * 10 + x, with nothing refused
    const char* reason;
  } cases[] = {
      {"1 2\n3 4\n", {21, 43}, nullptr},
      {"# x y\n\n  9\t7  # the last column\r\n0 0", {79, 0}, nullptr},
      {"", {}, nullptr},
      {"1 2\n1 2\n", {21, 21}, nullptr},
      {"1 2\nx y\n", {}, "line 2: not a pixel \"x y\" (column, row, from 0)"},
      {"1\n", {}, "line 1: not a pixel \"x y\" (column, row, from 0)"},
      {"1 2 3\n", {}, "line 1: not a pixel \"x y\" (column, row, from 0)"},
      {"-1 2\n", {}, "line 1: not a pixel \"x y\" (column, row, from 0)"},
      {"1,2\n", {}, "line 1: not a pixel \"x y\" (column, row, from 0)"},
      {"\n\n99999999999 1\n", {}, "line 3: not a pixel \"x y\" (column, row, from 0)"},
      {"10 0\n", {}, "line 1: pixel 10 0 lies outside the frame of 10 x 8"},
      {"0 0\n0 8\n", {}, "line 2: pixel 0 8 lies outside the frame of 10 x 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint32_t> sites;
    std::string reason;
    const bool ok = parse_hot_pixels(c.text, 10, 8, sites, reason);
    EXPECT_EQ(ok, c.reason == nullptr);
    // The sites are compared only for an accepted list; what a refused one leaves in them is not
    // laid down here.
    if (c.reason)
      EXPECT_EQ(reason, c.reason);
    else
      EXPECT_EQ(sites, c.sites);
  }
}

// ---- Band by band ------------------------------------------------------------

// The plane packed as a raw frame: field 0 the even rows from offset 0,
// field 1 the odd rows right after.
test::TBytes packed_frame(const std::vector<uint16_t>& plane, int32_t width, int32_t height, TFramePars& pars) {
  const auto w = static_cast<size_t>(width);
  std::vector<uint16_t> fields[2];
  for (int32_t y = 0; y < height; ++y)
    fields[y % 2].insert(fields[y % 2].end(), plane.begin() + static_cast<std::ptrdiff_t>(y * w),
                         plane.begin() + static_cast<std::ptrdiff_t>((y + 1) * w));
  test::TBytes bytes = test::pack12(fields[0]);
  // With an odd height field 0 has the extra row: 27 rows split into 14 and 13.
  pars.field[0] = {0, (height + 1) / 2};
  // The size has to be taken before the odd rows are appended, while it is still field 0's length.
  // Rows of 30 samples are 45 bytes, so 14 of them put field 1 at 630.
  pars.field[1] = {static_cast<int32_t>(bytes.size()), height / 2};
  const test::TBytes odd = test::pack12(fields[1]);
  bytes.insert(bytes.end(), odd.begin(), odd.end());
  return bytes;
}

TEST(calibration, band_by_band_equals_the_whole_frame_in_every_mode) {
  const int32_t width = 30, height = 27;
  const TFrame f = random_frame(width, height, 11);
  TFramePars pars = test::frame(width, height, "GMYC");
  const test::TBytes raw = packed_frame(f.raw, width, height, pars);
  const TRawSource source{-1, raw.data(), raw.size()};
  ASSERT_TRUE(fields_fit(pars, raw.size()));
  TCalibrationPlanes planes = planes_of(f, true, true, true, 1.25);
  planes.hot_pixels = THotPixels::listed;
  // Hot pixels at the frame's borders and corners, on rows that band cuts
  // of every size below meet, in pairs of neighbours under one filter, and
  // one whose first ring is all hot.
  planes.hot = {{0, 0},  {29, 0}, {0, 26}, {29, 26}, {14, 1}, {15, 25}, {7, 6},  {9, 6},
                {7, 8},  {20, 12}, {22, 14}, {18, 14}, {20, 16}, {18, 10}, {22, 10}, {22, 12},
                {18, 12}, {20, 10}, {4, 13}, {5, 19}, {27, 20}};
  // The reference for all band runs: the whole frame calibrated in one call, then interpolated per
  // mode below.
  std::vector<uint16_t> calibrated = f.raw;
  std::string master, reason;
  ASSERT_EQ(calibrate_mosaic(calibrated.data(), width, height, pars.cfa_pattern, planes, master, reason), TResult::ok);
  // The stage's own record, as a file conversion settles it.
  TMasters masters{TPlane(f.bias.begin(), f.bias.end()), TPlane(f.dark.begin(), f.dark.end()),
                   TPlane(f.flat.begin(), f.flat.end())};
  int filters[4];
  filters_of("GMYC", filters);
  // The settled record takes indexes and not pairs: 29,26 becomes 26 * 30 + 29 = 809.
  std::vector<uint32_t> listed;
  for (const auto& xy : planes.hot) listed.push_back(static_cast<uint32_t>(xy[1] * width + xy[0]));
  TCalibration calibration;
  TMasterKind which;
  // Scale and hot pixels must match those in planes, or the two ways would differ for reasons that
  // have nothing to do with bands.
  ASSERT_TRUE(settle_calibration(masters, width, height, filters, 1.25, THotPixels::listed, listed, calibration,
                                 which, reason));
  TStages stages;
  stages.mosaic = calibration_stage(calibration);
  // Filling a hot pixel looks at rows above and below it, so the stage has to ask for that many
  // beyond the band.
  ASSERT_EQ(stages.mosaic.context_rows, hot_reach_rows);

  const TCmygMatrix matrix = settle_matrix(false);
  for (int mode = 0; mode <= last_mode; ++mode) {
    std::vector<TRgb16> whole(calibrated.size());
    ASSERT_TRUE(test::interpolate_plane(mode, calibrated.data(), whole.data(), pars, matrix));
    TModeSetup setup;
    ASSERT_TRUE(setup_mode(mode, pars, matrix, setup));
    // From single rows, where all rows above and below come from outside the band, up to 27, the
    // whole frame in one.
    for (const int32_t band : {1, 2, 3, 4, 5, 7, 8, 13, 27}) {
      for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE("mode " + std::to_string(mode) + ", bands of " + std::to_string(band) + " rows, " +
                     std::to_string(threads) + " threads");
        // The odd fill makes a pixel that no band writes show as a difference, and a new picture
        // per run keeps an earlier run's result from hiding it.
        std::vector<TRgb16> picture(calibrated.size(), TRgb16{0xDEAD, 0xBEEF, 0xCAFE});
        TPlaneSink state{picture.data(), static_cast<size_t>(width)};
        const TSink sink = plane_sink(state);
        // The planned band size is replaced by the one under test. The band count, workers and
        // buffer sizes follow from it, so all are set anew before allocate_bands uses the plan.
        TBandPlan plan = plan_bands(pars, sink, threads, mode_context_rows(mode), stages.mosaic.context_rows);
        plan.band_rows = band;
        // Rounded up to count a short last band: 27 rows in bands of 4 make 7, the last of 3 rows.
        plan.bands = (height + band - 1) / band;
        // A band of 27 rows leaves one worker even when 3 threads are asked for.
        plan.workers = std::min<unsigned>(plan.workers, static_cast<unsigned>(plan.bands));
        // The two reaches add up, above and below: a pixel at the band's edge needs its
        // interpolation neighbours, and one of those may be a hot pixel that needs rows still
        // further out.
        const int32_t held = band + 2 * (plan.context_rows + plan.stage_rows);
        plan.sample_count = static_cast<uint64_t>(held) * static_cast<uint64_t>(width);
        plan.raw_bytes = plane_rows_scratch_bytes(pars, held);
        TBandBuffers buffers;
        uint64_t failed = 0;
        ASSERT_TRUE(allocate_bands(plan, buffers, failed));
        ASSERT_EQ(run_bands(source, pars, setup, stages, plan, buffers, sink), TResult::ok);
        // Each differing pixel raises wrong before it is compared with 3, so all are counted but
        // only the first three are printed.
        size_t wrong = 0;
        for (size_t i = 0; i < whole.size(); ++i)
          if (std::memcmp(&picture[i], &whole[i], sizeof(TRgb16)) != 0 && ++wrong <= 3)
            ADD_FAILURE() << "pixel (" << i % width << ", " << i / width << ") differs";
        EXPECT_EQ(wrong, 0u);
      }
    }
  }
  // And the library's own conversion in memory.
  std::vector<TRgb16> rgb(calibrated.size()), whole(calibrated.size());
  ASSERT_TRUE(test::interpolate_plane(1, calibrated.data(), whole.data(), pars, matrix));
  // Here the masters go in as plain planes with the hot pixels as pairs, without the record
  // settled above, and must give the same picture.
  ASSERT_EQ(convert_frame(raw.data(), raw.size(), pars, 1, matrix, TRenderOptions{}, &planes, rgb.data(), rgb.size(),
                          2, master, reason),
            TResult::ok);
  EXPECT_EQ(std::memcmp(rgb.data(), whole.data(), rgb.size() * sizeof(TRgb16)), 0);
}

}  // namespace

namespace {

TEST(calibration, a_cache_reads_the_masters_once_a_geometry) {
  const int32_t width = 16, height = 8;
  TFramePars pars = test::frame(width, height, "GMYC");
  const test::TBytes raw = packed_frame(std::vector<uint16_t>(static_cast<size_t>(width * height), 100), width,
                                        height, pars);
  const std::string path = test::temp_path("cached-bias.raw");
  ASSERT_TRUE(test::write_file(path, raw));
  TCalibrationOptions options;
  options.bias = path;
  options.cache = make_calibration_cache();
  int filters[4];
  filters_of("GMYC", filters);
  std::shared_ptr<const TCalibration> first, again, other;
  std::string file, reason;
  ASSERT_TRUE(shared_calibration(options, pars, filters, first, file, reason)) << reason;
  ASSERT_TRUE(shared_calibration(options, pars, filters, again, file, reason)) << reason;
  // Equal addresses mean one shared record, not merely two with equal contents.
  EXPECT_EQ(first.get(), again.get());
  // Fewer rows of the same file: another geometry, read again.
  TFramePars fewer = pars;
  fewer.height = 6;
  // The offsets stay and only the rows drop from 4 to 3 a field, so both fields still lie within
  // the same file.
  fewer.field[0].rows = fewer.field[1].rows = 3;
  ASSERT_TRUE(shared_calibration(options, fewer, filters, other, file, reason)) << reason;
  EXPECT_NE(other.get(), first.get());
  EXPECT_EQ(other->height, 6);
  // Without a cache, every call reads its own.
  options.cache.reset();
  ASSERT_TRUE(shared_calibration(options, pars, filters, again, file, reason)) << reason;
  // first still holds its record, so a new one can not land on the same address by chance.
  EXPECT_NE(again.get(), first.get());
}

}  // namespace
