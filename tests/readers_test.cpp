// Outside PSD readers open the pictures cmyg2psd writes: ImageMagick and
// psd-tools must each see 16-bit RGB of the right size, and decode exactly
// the samples the program stored. Skipped where a reader is missing, except
// in CI, where that is a failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reader_cases.h"
#include "process.h"
#include "readers.h"
#include "support.h"

namespace {

using test::read_file;
using test::run_tool;
using test::TCase;
using test::TPicture;

class imagemagick_reader : public ::testing::TestWithParam<TCase> {};

TEST_P(imagemagick_reader, sees_16_bit_rgb_with_the_stored_samples) {
  TEST_NEEDS(!test::imagemagick().empty(), test::missing("ImageMagick (Debian package imagemagick)"));
  const TCase& c = GetParam();
  const TPicture picture = test::make_picture(c, "im");
  ASSERT_FALSE(picture.interleaved.empty());

  // [0] is the composite, the only image of a picture without layers.
  const std::string image = picture.path + "[0]";
  const auto info =
      run_tool(test::imagemagick(), {image, "-format", "%w %h %z %[channels] %[colorspace] %n\\n", "info:"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out, std::to_string(c.width) + " " + std::to_string(c.height) + " 16 srgb sRGB 1\n")
      << "expected width, height, 16 bits, three channels R, G, B without alpha, one image";

  const std::string dump = picture.path + ".im.rgb";
  const auto decoded = run_tool(test::imagemagick(), {image, "-depth", "16", "-endian", "MSB", "rgb:" + dump});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  test::expect_same_samples(read_file(dump), picture.interleaved, c.width);
}

class psd_tools_reader : public ::testing::TestWithParam<TCase> {};

TEST_P(psd_tools_reader, sees_16_bit_rgb_with_the_stored_samples) {
  TEST_NEEDS(test::psd_tools(),
             test::missing("psd-tools with numpy (Debian packages python3-psd-tools, python3-numpy)"));
  const TCase& c = GetParam();
  const TPicture picture = test::make_picture(c, "pt");
  ASSERT_FALSE(picture.interleaved.empty());

  const std::string dump = picture.path + ".pt.rgb";
  const auto run = run_tool(CMYG_PSD_TOOLS_PYTHON, {CMYG_PSD_TOOLS_DUMP, picture.path, dump});
  ASSERT_EQ(run.status, 0) << run.err;
  // Width, height, bits, channels, colour mode, decoded channels, layers.
  EXPECT_EQ(run.out, std::to_string(c.width) + " " + std::to_string(c.height) + " 16 3 RGB 3 0\n");
  test::expect_same_samples(read_file(dump), picture.interleaved, c.width);
}

INSTANTIATE_TEST_SUITE_P(pictures, imagemagick_reader, ::testing::ValuesIn(test::reader_cases()), test::case_name);
INSTANTIATE_TEST_SUITE_P(pictures, psd_tools_reader, ::testing::ValuesIn(test::reader_cases()), test::case_name);

}  // namespace
