// Rows wide enough for the blocked inner loops of every mode (eight pixels at
// a time, with every remainder after them), on full 16-bit samples and on
// planes that drive each channel into both ends of its clamp. Every pixel
// must equal the per-pixel rules, computed here one pixel at a time.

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

struct TPlane {
  int width, height;
  std::vector<uint16_t> buffer;  // the plane with a row of guard samples around it
  size_t guard;
  const uint16_t* data() const { return buffer.data() + guard; }
  int at(int x, int y) const { return data()[static_cast<size_t>(y) * width + x]; }
};

// Guards of full scale, so a read outside the plane changes the result.
TPlane make_plane(int width, int height, const std::vector<uint16_t>& samples) {
  const size_t guard = static_cast<size_t>(width) + 16;
  TPlane p{width, height, std::vector<uint16_t>(samples.size() + 2 * guard, 65535), guard};
  std::copy(samples.begin(), samples.end(), p.buffer.begin() + static_cast<std::ptrdiff_t>(guard));
  return p;
}

bool same(const TRgb16& a, const TRgb16& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

TRgb16 reference_none(const TPlane& p, const char* pattern, int x, int y) {
  const int s = p.at(x, y);
  const char letter = pattern[2 * (y % 2) + x % 2];
  const bool r = letter == 'M' || letter == 'Y', g = letter != 'M', b = letter == 'M' || letter == 'C';
  return {static_cast<uint16_t>(r ? s : 0), static_cast<uint16_t>(g ? s : 0), static_cast<uint16_t>(b ? s : 0)};
}

TRgb16 reference_simple(const TPlane& p, const char* pattern, int x, int y) {
  const auto mean = [&](std::initializer_list<std::array<int, 2>> offsets) {
    int sum = 0, count = 0;
    for (const auto& o : offsets) {
      const int xx = x + o[0], yy = y + o[1];
      if (xx < 0 || xx >= p.width || yy < 0 || yy >= p.height) continue;
      sum += p.at(xx, yy);
      ++count;
    }
    return count ? sum / count : 0;
  };
  const int k = 2 * (y % 2) + x % 2;
  uint16_t input[4] = {0, 0, 0, 0};
  input[filter_of(pattern[k])] = static_cast<uint16_t>(p.at(x, y));
  input[filter_of(pattern[k ^ 1])] = static_cast<uint16_t>(mean({{-1, 0}, {1, 0}}));
  input[filter_of(pattern[k ^ 2])] = static_cast<uint16_t>(mean({{0, -1}, {0, 1}}));
  input[filter_of(pattern[k ^ 3])] = static_cast<uint16_t>(mean({{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}));
  TRgb16 pixel;
  cmyg_to_rgb(cmyg_matrix, pixel, input);
  return pixel;
}

uint16_t clamp(int v) { return static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v); }

TRgb16 reference_ccd_pdf(const TPlane& p, const char* pattern, int x, int y) {
  // Partners to the right and below, else to the left and above; a single
  // row (or column) takes them from itself.
  const int dx = x + 1 < p.width ? 1 : x > 0 ? -1 : 0;
  const int dy = y + 1 < p.height ? 1 : y > 0 ? -1 : 0;
  const int k = 2 * (y % 2) + x % 2;
  int w[4] = {0, 0, 0, 0};
  w[filter_of(pattern[k])] = p.at(x, y);
  w[filter_of(pattern[k ^ 1])] = p.at(x + dx, y);
  w[filter_of(pattern[k ^ 2])] = p.at(x, y + dy);
  w[filter_of(pattern[k ^ 3])] = p.at(x + dx, y + dy);
  const int g = w[filter_g], m = w[filter_m], c = w[filter_c], yy = w[filter_y];
  const int mean = (g + m + c + yy) / 4, d1 = (m + yy) - (g + c), d2 = (m + c) - (g + yy);
  return {clamp((4 * mean + 4 * d1 - d2) / 10), clamp((8 * mean - 2 * d1 - 2 * d2) / 10),
          clamp((4 * mean - d1 + 4 * d2) / 10)};
}

using TReference = TRgb16 (*)(const TPlane&, const char*, int, int);

struct TMode {
  const char* name;
  interpolate_fn run;
  TReference reference;
};

const TMode modes[] = {
    {"none", interpolate_none, reference_none},
    {"simple", interpolate_simple, reference_simple},
    {"ccd_pdf", interpolate_ccd_pdf, reference_ccd_pdf},
};

// Every mode on every plane of the given sizes, filled by fill(x, y).
template <typename TFill>
void expect_all_modes_match(const std::vector<std::array<int, 2>>& sizes, const TFill& fill) {
  for (const char* pattern : {"GMYC", "YCGM", "CMGY", "GGMC"}) {
    for (const bool lsq : {true, false}) {
      cmyg_matrix = lsq_matrix;
      if (!lsq) cmyg_matrix = compute_matrix();
      normalize_matrix(cmyg_matrix);
      for (const auto& size : sizes) {
        const int width = size[0], height = size[1];
        std::vector<uint16_t> samples(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) samples[static_cast<size_t>(y) * width + x] = fill(x, y);
        const TPlane plane = make_plane(width, height, samples);
        for (const TMode& mode : modes) {
          SCOPED_TRACE(::testing::Message() << mode.name << " " << pattern << (lsq ? " lsq " : " computed ")
                                            << width << "x" << height);
          std::vector<TRgb16> rgb(samples.size());
          ASSERT_TRUE(mode.run(plane.data(), rgb.data(), frame(width, height, pattern), cmyg_matrix));
          size_t wrong = 0;
          for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
              const TRgb16 want = mode.reference(plane, pattern, x, y);
              if (!same(rgb[static_cast<size_t>(y) * width + x], want) && ++wrong <= 3)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
            }
          }
          EXPECT_EQ(wrong, 0u);
        }
      }
    }
  }
  cmyg_matrix = lsq_matrix;
}

// Widths around one, two and several blocks of eight, heights from 1 up.
const std::vector<std::array<int, 2>> wide_sizes = {{8, 1},  {9, 2},  {10, 3}, {11, 4}, {16, 3}, {17, 5},
                                                    {18, 2}, {19, 3}, {25, 4}, {26, 3}, {33, 5}, {64, 4}};

}  // namespace

TEST(wide_rows, random_16_bit_samples_match_the_per_pixel_rules) {
  std::mt19937 random(4242);
  std::uniform_int_distribution<int> sample(0, 65535);
  expect_all_modes_match(wide_sizes, [&](int, int) { return static_cast<uint16_t>(sample(random)); });
}

TEST(wide_rows, channels_clamp_at_both_ends_like_the_per_pixel_rules) {
  // Alternating full-scale and zero columns, rows or single samples push
  // every channel of every mode below 0 and above 65535 somewhere.
  const auto stripes = [](int x, int y) { return static_cast<uint16_t>((x + 3 * y) % 4 < 2 ? 65535 : 0); };
  expect_all_modes_match(wide_sizes, stripes);
  expect_all_modes_match(wide_sizes, [](int x, int) { return static_cast<uint16_t>(x % 2 ? 65535 : 0); });
  expect_all_modes_match(wide_sizes, [](int, int y) { return static_cast<uint16_t>(y % 2 ? 0 : 65535); });
  expect_all_modes_match(wide_sizes, [](int x, int y) { return static_cast<uint16_t>(x == 9 && y == 1 ? 65535 : 0); });
}
