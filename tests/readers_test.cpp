// Outside PSD readers open the pictures cmyg2psd writes: ImageMagick and
// psd-tools must each see 16-bit RGB of the right size, and decode exactly
// the samples the program stored. Skipped where a reader is missing, except
// in CI, where that is a failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "support.h"

namespace {

using test::read_file;
using test::run_tool;
using test::temp_path;

struct TCase {
  const char* name;
  std::vector<std::string> simulate;  // scene and geometry switches
  std::vector<std::string> geometry;  // what cmyg2psd needs for the frame
  int width, height;
  int mode;
};

const TCase cases[] = {
    {"builtin_mode0", {"chart"}, {}, 1616, 1204, 0},
    {"builtin_mode1", {"chart"}, {}, 1616, 1204, 1},
    {"builtin_mode2", {"chart"}, {}, 1616, 1204, 2},
    // Odd height, field 1 first in the file, another pattern: width and
    // height cannot be swapped unnoticed.
    {"custom_mode0", {"gradient"}, {"-w:70", "-h:45", "-c:MGCY", "-b0:0x1000", "-n0:23", "-b1:0", "-n1:22"}, 70, 45, 0},
    {"custom_mode1", {"gradient"}, {"-w:70", "-h:45", "-c:MGCY", "-b0:0x1000", "-n0:23", "-b1:0", "-n1:22"}, 70, 45, 1},
    {"custom_mode2", {"gradient"}, {"-w:70", "-h:45", "-c:MGCY", "-b0:0x1000", "-n0:23", "-b1:0", "-n1:22"}, 70, 45, 2},
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.name; }

// A picture of the case, written by the real programs, and its samples as
// R, G, B per pixel, big-endian, the order both readers dump in.
struct TPicture {
  std::string path;
  std::vector<uint8_t> interleaved;
};

TPicture make_picture(const TCase& c, const std::string& reader) {
  const std::string base = temp_path(reader + "-" + c.name);
  std::vector<std::string> sim = c.simulate;
  sim.insert(sim.end(), c.geometry.begin(), c.geometry.end());
  sim.push_back(base + ".raw");
  const auto simulated = run_tool(CMYG_SIMULATE_PATH, sim);
  EXPECT_EQ(simulated.status, 0) << simulated.err;

  std::vector<std::string> convert = c.geometry;
  convert.push_back("-i:" + std::to_string(c.mode));
  convert.push_back(base + ".raw");
  convert.push_back(base + ".psd");
  const auto converted = run_tool(CMYG2PSD_PATH, convert);
  EXPECT_EQ(converted.status, 1) << converted.out;

  TPicture picture{base + ".psd", {}};
  const std::vector<uint8_t> psd = read_file(picture.path);
  const size_t pixels = static_cast<size_t>(c.width) * static_cast<size_t>(c.height);
  EXPECT_EQ(psd.size(), 40 + 6 * pixels);
  if (psd.size() != 40 + 6 * pixels) return picture;
  picture.interleaved.resize(6 * pixels);
  for (size_t i = 0; i < pixels; ++i)
    for (size_t ch = 0; ch < 3; ++ch) {
      picture.interleaved[6 * i + 2 * ch] = psd[40 + 2 * (ch * pixels + i)];
      picture.interleaved[6 * i + 2 * ch + 1] = psd[40 + 2 * (ch * pixels + i) + 1];
    }
  return picture;
}

// Compares a reader's dump with the stored samples and names the first
// differing pixel.
void expect_same_samples(const std::vector<uint8_t>& decoded, const TPicture& picture, int width) {
  ASSERT_EQ(decoded.size(), picture.interleaved.size());
  for (size_t i = 0; i < decoded.size(); i += 2) {
    if (decoded[i] != picture.interleaved[i] || decoded[i + 1] != picture.interleaved[i + 1]) {
      const size_t pixel = i / 6;
      FAIL() << "first difference at pixel (" << pixel / static_cast<size_t>(width) << ", "
             << pixel % static_cast<size_t>(width) << ") channel " << "RGB"[i / 2 % 3] << ": read "
             << (decoded[i] << 8 | decoded[i + 1]) << ", stored "
             << (picture.interleaved[i] << 8 | picture.interleaved[i + 1]);
    }
  }
}

// A reader that is missing skips the test, or fails it in CI.
#define REQUIRE_READER(found, what)                                                                   \
  do {                                                                                                \
    if (!(found)) {                                                                                   \
      if (test::in_ci()) FAIL() << what << " is missing, and CI must run every reader";               \
      GTEST_SKIP() << what << " is missing: install it (see .ci/run) to run this test";               \
    }                                                                                                 \
  } while (0)

// ImageMagick 7 is "magick"; 6, as Debian ships it, "convert". A program of
// that name that is not ImageMagick does not count.
std::string imagemagick() {
  static const std::string found = [] {
    for (const char* name : {"magick", "convert"}) {
      const auto run = run_tool(name, {"-version"});
      if (run.status == 0 && run.out.find("ImageMagick") != std::string::npos) return std::string(name);
    }
    return std::string();
  }();
  return found;
}

bool psd_tools() {
  static const bool found =
      run_tool(CMYG_PSD_TOOLS_PYTHON, {"-c", "import numpy, psd_tools"}).status == 0;
  return found;
}

class imagemagick_reader : public ::testing::TestWithParam<TCase> {};

TEST_P(imagemagick_reader, sees_16_bit_rgb_with_the_stored_samples) {
  REQUIRE_READER(!imagemagick().empty(), "ImageMagick (Debian package imagemagick)");
  const TCase& c = GetParam();
  const TPicture picture = make_picture(c, "im");
  ASSERT_FALSE(picture.interleaved.empty());

  // [0] is the composite, the only image of a picture without layers.
  const std::string image = picture.path + "[0]";
  const auto info = run_tool(imagemagick(), {image, "-format", "%w %h %z %[channels] %[colorspace] %n\\n", "info:"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out, std::to_string(c.width) + " " + std::to_string(c.height) + " 16 srgb sRGB 1\n")
      << "expected width, height, 16 bits, three channels R, G, B without alpha, one image";

  const std::string dump = picture.path + ".im.rgb";
  const auto decoded = run_tool(imagemagick(), {image, "-depth", "16", "-endian", "MSB", "rgb:" + dump});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  expect_same_samples(read_file(dump), picture, c.width);
}

class psd_tools_reader : public ::testing::TestWithParam<TCase> {};

TEST_P(psd_tools_reader, sees_16_bit_rgb_with_the_stored_samples) {
  REQUIRE_READER(psd_tools(), "psd-tools with numpy (Debian packages python3-psd-tools, python3-numpy)");
  const TCase& c = GetParam();
  const TPicture picture = make_picture(c, "pt");
  ASSERT_FALSE(picture.interleaved.empty());

  const std::string dump = picture.path + ".pt.rgb";
  const auto run = run_tool(CMYG_PSD_TOOLS_PYTHON, {CMYG_PSD_TOOLS_DUMP, picture.path, dump});
  ASSERT_EQ(run.status, 0) << run.err;
  // Width, height, bits, channels, colour mode, decoded channels, layers.
  EXPECT_EQ(run.out, std::to_string(c.width) + " " + std::to_string(c.height) + " 16 3 RGB 3 0\n");
  expect_same_samples(read_file(dump), picture, c.width);
}

std::string case_name(const ::testing::TestParamInfo<TCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(pictures, imagemagick_reader, ::testing::ValuesIn(cases), case_name);
INSTANTIATE_TEST_SUITE_P(pictures, psd_tools_reader, ::testing::ValuesIn(cases), case_name);

}  // namespace
