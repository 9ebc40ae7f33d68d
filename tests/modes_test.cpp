// Every mode on one table of planes: sizes from a single pixel up to rows of
// a few hundred, with widths on and around the vector blocks; every filter
// order, and a pattern that names a filter twice; both settled matrices and
// one whose sums leave the 32-bit range; samples that drive every channel
// into both ends of its clamp. Each picture must equal the per-pixel
// reference, and the conversion band by band, as the streaming engine does
// it, the whole-plane one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "color/interpolate.h"
#include "color/matrix.h"
#include "color_reference.h"
#include "common/simd.h"
#include "color_support.h"
#include "support.h"
#include "whole_frame.h"

using namespace cmyg2psd;

namespace {

using test::frame;
using test::guarded;
using test::TGuardedPlane;
using test::TPlaneView;

struct TSize {
  int width, height;
};

const TSize sizes[] = {
    // Single pixels, rows and columns, and the smallest tiles.
    {1, 1}, {1, 2}, {2, 1}, {1, 5}, {5, 1}, {1, 17}, {2, 2}, {3, 3}, {2, 5}, {6, 2}, {4, 7}, {7, 6}, {5, 5},
    // Blocks of eight pixels (mode 1's start at column 1) and every kind of
    // remainder behind them.
    {8, 1}, {8, 3}, {9, 2}, {9, 4}, {10, 3}, {11, 2}, {15, 3}, {16, 2}, {16, 5}, {17, 1}, {17, 4}, {18, 3},
    {19, 2}, {25, 3}, {26, 4}, {33, 5}, {34, 2},
    // A few hundred columns.
    {255, 3}, {256, 2}, {301, 5},
};

const char* const patterns[] = {"YCGM", "GMYC", "CMGY", "MYCG", "GMCY", "GGMC"};

// Every weighted sum of four 16-bit samples with the first row reaches
// beyond 2^32; its coefficients keep each sum exact.
constexpr TCmygMatrix beyond_32_bits = {{
    {32768.5f, -32768.0f, 1.0f, 0.25f},
    {-0.5f, 0.75f, 40000.0f, -39999.75f},
    {0.25f, 0.5f, 0.125f, 1.5f},
}};

struct TMatrix {
  const char* name;
  TCmygMatrix matrix;
};

const std::vector<TMatrix>& matrices() {
  static const std::vector<TMatrix> list = {
      {"computed", settle_matrix(false)},
      {"lsq", settle_matrix(true)},
      {"beyond 32 bits", beyond_32_bits},
  };
  return list;
}

struct TFill {
  const char* name;
  std::function<uint16_t(int x, int y, test::TRandom& random)> sample;
};

const std::vector<TFill>& fills() {
  static const std::vector<TFill> list = {
      {"random 16-bit", [](int, int, test::TRandom& r) { return static_cast<uint16_t>(r.next() & 0xFFFF); }},
      {"random 12-bit", [](int, int, test::TRandom& r) { return static_cast<uint16_t>(r.next() & 0xFFF); }},
      // Full scale next to zero, so every channel of every mode clamps at
      // both ends somewhere.
      {"diagonal stripes",
       [](int x, int y, test::TRandom&) { return static_cast<uint16_t>((x + 3 * y) % 4 < 2 ? 65535 : 0); }},
      {"column stripes", [](int x, int, test::TRandom&) { return static_cast<uint16_t>(x % 2 ? 65535 : 0); }},
      {"row stripes", [](int, int y, test::TRandom&) { return static_cast<uint16_t>(y % 2 ? 0 : 65535); }},
      {"one bright sample",
       [](int x, int y, test::TRandom&) { return static_cast<uint16_t>(x == 9 && y == 1 ? 65535 : 0); }},
  };
  return list;
}

struct TCase {
  TSize size;
  const char* pattern;
  const TMatrix* matrix;
  const TFill* fill;
  std::vector<uint16_t> samples;

  std::string name() const {
    return std::to_string(size.width) + "x" + std::to_string(size.height) + " " + pattern + " " + matrix->name +
           " " + fill->name;
  }
};

// Calls check(c) for every plane of the table.
template <typename TCheck>
void for_every_case(const TCheck& check) {
  test::TRandom random{20240611};
  for (const TFill& fill : fills()) {
    for (const TMatrix& matrix : matrices()) {
      for (const char* pattern : patterns) {
        for (const TSize& size : sizes) {
          TCase c{size, pattern, &matrix, &fill, {}};
          c.samples.resize(static_cast<size_t>(size.width) * size.height);
          for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x)
              c.samples[static_cast<size_t>(y) * size.width + x] = fill.sample(x, y, random);
          check(c);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

bool same(const TRgb16& a, const TRgb16& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

std::string text(const TRgb16& p) {
  return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ")";
}

// The mode's whole picture of the plane, read from inside full-scale guards.
std::vector<TRgb16> whole_plane(int mode, const TCase& c) {
  const TGuardedPlane plane = guarded(c.samples, c.size.width);
  std::vector<TRgb16> rgb(c.samples.size());
  EXPECT_TRUE(test::interpolate_plane(mode, plane.data(), rgb.data(),
                                      frame(c.size.width, c.size.height, c.pattern), c.matrix->matrix));
  return rgb;
}

constexpr TRgb16 unwritten{0xDEAD, 0xBEEF, 0xCAFE};
// Pixels of unwritten in front of and behind each band's output.
constexpr size_t out_guard = 8;

// The picture converted band by band: each band's rows, with the mode's
// context rows above and below where the plane has them, copied alone into a buffer between
// full-scale guards, so a read of any other row shows; each band's pixels
// written into a buffer of their own, so a write outside them shows.
std::vector<TRgb16> band_by_band(int mode, const TCase& c, int band) {
  const int width = c.size.width, height = c.size.height;
  const auto w = static_cast<size_t>(width);
  TModeSetup setup;
  EXPECT_TRUE(setup_mode(mode, frame(width, height, c.pattern), c.matrix->matrix, setup));
  std::vector<TRgb16> picture(c.samples.size(), unwritten);
  for (int y0 = 0; y0 < height; y0 += band) {
    const int y1 = std::min(height, y0 + band);
    const int context = mode_context_rows(mode);
    const int first = std::max(0, y0 - context), end = std::min(height, y1 + context);
    const std::vector<uint16_t> rows(c.samples.begin() + static_cast<std::ptrdiff_t>(first * w),
                                     c.samples.begin() + static_cast<std::ptrdiff_t>(end * w));
    const TGuardedPlane held = guarded(rows, width);

    const size_t count = static_cast<size_t>(y1 - y0) * w;
    std::vector<TRgb16> out(count + 2 * out_guard, unwritten);
    interpolate_rows(setup, TSampleRows{held.data(), first}, out.data() + out_guard, y0, y1);
    for (size_t i = 0; i < out_guard; ++i) {
      EXPECT_TRUE(same(out[i], unwritten)) << "rows " << y0 << ".." << y1 << ": written before their pixels";
      EXPECT_TRUE(same(out[out_guard + count + i], unwritten))
          << "rows " << y0 << ".." << y1 << ": written after their pixels";
    }
    std::copy(out.begin() + out_guard, out.begin() + static_cast<std::ptrdiff_t>(out_guard + count),
              picture.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y0) * w));
  }
  return picture;
}

// Fails with the first few differing pixels.
void expect_same_picture(const std::vector<TRgb16>& actual, const std::vector<TRgb16>& expected, int width,
                         const char* what) {
  size_t wrong = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (same(actual[i], expected[i])) continue;
    if (++wrong <= 3)
      ADD_FAILURE() << what << ": pixel (" << i % width << ", " << i / width << ") is " << text(actual[i])
                    << ", not " << text(expected[i]);
  }
  EXPECT_EQ(wrong, 0u) << what << ": pixels that differ";
}

class sweep : public ::testing::TestWithParam<int> {};

std::string mode_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"none", "simple", "ccd_pdf"};
  return names[info.param];
}

}  // namespace

TEST_P(sweep, every_pixel_matches_the_reference) {
  const int mode = GetParam();
  for_every_case([&](const TCase& c) {
    SCOPED_TRACE(c.name());
    const TPlaneView plane{c.samples.data(), c.size.width, c.size.height};
    std::vector<TRgb16> expected(c.samples.size());
    for (int y = 0; y < c.size.height; ++y)
      for (int x = 0; x < c.size.width; ++x)
        expected[static_cast<size_t>(y) * c.size.width + x] =
            test::reference_pixel(mode, plane, c.pattern, c.matrix->matrix, x, y);
    expect_same_picture(whole_plane(mode, c), expected, c.size.width, "whole plane");
  });
}

TEST_P(sweep, band_by_band_conversion_equals_the_whole_plane) {
  const int mode = GetParam();
  for_every_case([&](const TCase& c) {
    SCOPED_TRACE(c.name());
    const std::vector<TRgb16> whole = whole_plane(mode, c);
    for (const int band : {1, 2, 3, 7}) {
      SCOPED_TRACE(::testing::Message() << "bands of " << band);
      expect_same_picture(band_by_band(mode, c, band), whole, c.size.width, "band by band");
    }
  });
}

INSTANTIATE_TEST_SUITE_P(modes, sweep, ::testing::Values(0, 1, 2), mode_name);

// The fine mode has no per-pixel reference: its table checks that it reads
// nothing outside the rows it is given (the guards, and ASan), writes
// nothing outside its pixels, and converts band by band as the whole plane.
TEST(fine, band_by_band_conversion_equals_the_whole_plane) {
  for_every_case([&](const TCase& c) {
    SCOPED_TRACE(c.name());
    const std::vector<TRgb16> whole = whole_plane(3, c);
    for (const int band : {1, 2, 3, 7}) {
      SCOPED_TRACE(::testing::Message() << "bands of " << band);
      expect_same_picture(band_by_band(3, c, band), whole, c.size.width, "band by band");
    }
  });
}

// The fine mode's vector paths must round as its portable loops do: any
// reordered sum or fused multiply-add shows as pixels one count off, which
// takes a plane of some size to show, mostly away from clipping.
TEST(fine, vector_paths_give_the_pixels_of_the_portable_loops) {
  if (!vector_paths()) GTEST_SKIP() << "the vector paths are off in this run";
  const auto compare = [](const TCase& c) {
    SCOPED_TRACE(c.name());
    const std::vector<TRgb16> vector = whole_plane(3, c);
    set_vector_paths(false);
    const std::vector<TRgb16> portable = whole_plane(3, c);
    set_vector_paths(true);
    expect_same_picture(vector, portable, c.size.width, "vector paths");
  };
  for_every_case(compare);
  const TFill scene{"12-bit samples, few clipped",
                    [](int, int, test::TRandom& r) { return static_cast<uint16_t>(r.next() % 4097); }};
  test::TRandom random{7};
  for (const TMatrix& matrix : matrices()) {
    for (const char* pattern : {"YCGM", "GMYC"}) {
      TCase c{{517, 48}, pattern, &matrix, &scene, {}};
      for (int y = 0; y < c.size.height; ++y)
        for (int x = 0; x < c.size.width; ++x) c.samples.push_back(scene.sample(x, y, random));
      compare(c);
    }
  }
}
