// Outside readers open the TIFF, PNG and profiled PSD pictures that the
// command line writes: each must hold exactly the samples of the plain PSD
// that the same command without --format writes, say what it is (16-bit
// RGB, uncompressed, with its ICC profile) and carry the profile that the
// TIFF carries. Skipped where a reader is missing, except in CI.

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmyg2psd/cmyg2psd.h"
#include "reader_cases.h"
#include "process.h"
#include "readers.h"
#include "support.h"

using namespace cmyg2psd;

namespace {

using test::read_file;
using test::run_tool;
using test::TCase;
using test::TPicture;
using test::tiff_profile;

// The plain PSD of the case and, from the same frame, the picture that the
// extra switches make under the name cmyg2psd derives (or the given one).
struct TPair {
  TPicture psd;
  std::string other;
};

TPair make_pictures(const TCase& c, const std::string& reader, const std::vector<std::string>& extra,
                const char* derived_extension, const std::string& given_name = "") {
  TPair pair{test::make_picture(c, reader), ""};
  const std::string base = pair.psd.raw.substr(0, pair.psd.raw.size() - 4);
  pair.other = given_name.empty() ? base + derived_extension : given_name;
  std::vector<std::string> names = {pair.psd.raw};
  if (!given_name.empty()) names.push_back(given_name);
  test::convert_frame(c, extra, names);
  EXPECT_TRUE(test::file_exists(pair.other)) << "no " << pair.other;
  return pair;
}

TPair make_tiff(const TCase& c, const std::string& reader) { return make_pictures(c, reader, {"--format=tiff"}, ".TIF"); }
TPair make_png(const TCase& c, const std::string& reader) { return make_pictures(c, reader, {"--format=png"}, ".PNG"); }

std::string size_of(const TCase& c) { return std::to_string(c.width) + " " + std::to_string(c.height); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ImageMagick's dump of the picture's samples. Relabelled sRGB first, so a
// PNG's gAMA 1.0 (linear RGB to ImageMagick) gives the samples as stored
// rather than converted to sRGB.
std::vector<uint8_t> imagemagick_samples(const std::string& path) {
  const std::string dump = path + ".im.rgb";
  const auto run = run_tool(test::imagemagick(),
                            {path, "-set", "colorspace", "sRGB", "-depth", "16", "-endian", "MSB", "rgb:" + dump});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return read_file(dump);
}

// ---- TIFF -------------------------------------------------------------------

class command_line_tiff : public ::testing::TestWithParam<TCase> {};

TEST_P(command_line_tiff, tiffinfo_reports_16_bit_contiguous_rgb_uncompressed_with_a_profile) {
  TEST_NEEDS(test::tiffinfo(), test::missing("tiffinfo (Debian package libtiff-tools)"));
  const TCase& c = GetParam();
  const TPair pair = make_tiff(c, "ti");
  const auto run = run_tool("tiffinfo", {pair.other});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string icc = "ICC Profile: <present>, " + std::to_string(linear_srgb_profile().size()) + " bytes";
  for (const std::string& line :
       {"Image Width: " + std::to_string(c.width) + " Image Length: " + std::to_string(c.height),
        std::string("Bits/Sample: 16"), std::string("Samples/Pixel: 3"),
        std::string("Photometric Interpretation: RGB color"),
        std::string("Planar Configuration: single image plane"), std::string("Compression Scheme: None"), icc})
    EXPECT_TRUE(contains(run.out, line)) << "no \"" << line << "\" in\n" << run.out;
}

TEST_P(command_line_tiff, imagemagick_reads_the_samples_of_the_psd) {
  TEST_NEEDS(!test::imagemagick().empty(), test::missing("ImageMagick (Debian package imagemagick)"));
  const TCase& c = GetParam();
  const TPair pair = make_tiff(c, "imt");
  ASSERT_FALSE(pair.psd.interleaved.empty());
  const auto info =
      run_tool(test::imagemagick(), {pair.other, "-format", "%m %w %h %z %[channels] %[colorspace] %n\\n", "info:"});
  ASSERT_EQ(info.status, 0) << info.err;
  // ImageMagick does not read the profile, so sRGB is its guess.
  EXPECT_EQ(info.out, "TIFF " + size_of(c) + " 16 srgb sRGB 1\n")
      << "expected format, width, height, 16 bits, three channels R, G, B without alpha, one image";
  test::expect_same_samples(imagemagick_samples(pair.other), pair.psd.interleaved, c.width);
}

TEST_P(command_line_tiff, tifffile_reads_the_samples_of_the_psd) {
  TEST_NEEDS(test::tifffile(), test::missing("tifffile (Debian package python3-tifffile)"));
  const TCase& c = GetParam();
  const TPair pair = make_tiff(c, "tf");
  ASSERT_FALSE(pair.psd.interleaved.empty());
  const std::string dump = pair.other + ".py.rgb";
  const auto run = run_tool(CMYG_FORMATS_PYTHON, {CMYG_FORMATS_DUMP, "tiff", pair.other, dump});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, size_of(c) + " 16 3 RGB CONTIG NONE " + std::to_string(linear_srgb_profile().size()) + " 1\n")
      << "expected width, height, bits, samples, photometric, planar, compression, ICC bytes, pages";
  test::expect_same_samples(read_file(dump), pair.psd.interleaved, c.width);
}

// ---- PNG --------------------------------------------------------------------

class command_line_png : public ::testing::TestWithParam<TCase> {};

TEST_P(command_line_png, pngcheck_passes_and_lists_iccp_and_gama) {
  TEST_NEEDS(test::pngcheck(), test::missing("pngcheck (Debian package pngcheck)"));
  const TCase& c = GetParam();
  const TPair pair = make_png(c, "pc");
  const auto run = run_tool("pngcheck", {"-v", pair.other});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string ihdr =
      std::to_string(c.width) + " x " + std::to_string(c.height) + " image, 48-bit RGB, non-interlaced";
  for (const std::string& part : {ihdr, std::string("chunk gAMA"), std::string("1.0000"), std::string("chunk iCCP"),
                                  std::string("profile name = Linear sRGB"), std::string("No errors detected")})
    EXPECT_TRUE(contains(run.out, part)) << "no \"" << part << "\" in\n" << run.out;
}

TEST_P(command_line_png, imagemagick_reads_the_samples_of_the_psd) {
  TEST_NEEDS(!test::imagemagick().empty(), test::missing("ImageMagick (Debian package imagemagick)"));
  const TCase& c = GetParam();
  const TPair pair = make_png(c, "imp");
  ASSERT_FALSE(pair.psd.interleaved.empty());
  // gAMA 1.0 makes the PNG linear RGB to ImageMagick.
  const auto info = run_tool(test::imagemagick(),
                             {pair.other, "-format", "%m %w %h %z %[channels] %[colorspace] %n\\n", "info:"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out, "PNG " + size_of(c) + " 16 rgb RGB 1\n")
      << "expected format, width, height, 16 bits, three channels R, G, B without alpha, linear RGB, one image";
  test::expect_same_samples(imagemagick_samples(pair.other), pair.psd.interleaved, c.width);
}

TEST_P(command_line_png, pypng_reads_the_samples_of_the_psd) {
  TEST_NEEDS(test::pypng(), test::missing("pypng (Debian package python3-png)"));
  const TCase& c = GetParam();
  const TPair pair = make_png(c, "pp");
  ASSERT_FALSE(pair.psd.interleaved.empty());
  const std::string dump = pair.other + ".py.rgb";
  const auto run = run_tool(CMYG_FORMATS_PYTHON, {CMYG_FORMATS_DUMP, "png", pair.other, dump});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, size_of(c) + " 16 3 False False 0 1.0\n")
      << "expected width, height, bit depth, planes, greyscale, alpha, interlace, gamma";
  test::expect_same_samples(read_file(dump), pair.psd.interleaved, c.width);
}

// ---- PSD with --profile -------------------------------------------------------

// The profiled PSD beside the plain one, and the TIFF of the same frame,
// whose profile the PSD must carry.
struct TProfiled {
  TPair pair;
  std::vector<uint8_t> tiff_icc;
};

TProfiled make_profiled(const TCase& c, const std::string& reader) {
  const std::string base = test::temp_path(reader + "-" + c.name);
  TProfiled p{make_pictures(c, reader, {"--profile"}, "", base + "-profile.psd"), {}};
  test::convert_frame(c, {"--format=tiff"}, {p.pair.psd.raw});
  p.tiff_icc = tiff_profile(base + ".TIF");
  EXPECT_FALSE(p.tiff_icc.empty()) << "no profile in " << base << ".TIF";
  return p;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t offset) {
  return static_cast<uint32_t>(test::be16(b, offset)) << 16 | test::be16(b, offset + 2);
}

class command_line_profile : public ::testing::TestWithParam<TCase> {};

TEST_P(command_line_profile, psd_tools_finds_the_profile_of_the_tiff_and_the_samples) {
  TEST_NEEDS(test::psd_tools(),
             test::missing("psd-tools with numpy (Debian packages python3-psd-tools, python3-numpy)"));
  const TCase& c = GetParam();
  const TProfiled p = make_profiled(c, "ptp");
  ASSERT_FALSE(p.pair.psd.interleaved.empty());
  const std::string dump = p.pair.other + ".pt.rgb", icc = p.pair.other + ".pt.icc";
  const auto run = run_tool(CMYG_PSD_TOOLS_PYTHON, {CMYG_PSD_TOOLS_DUMP, p.pair.other, dump, icc});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, size_of(c) + " 16 3 RGB 3 0\n");
  const std::vector<uint8_t> found = read_file(icc);
  EXPECT_TRUE(found == p.tiff_icc) << "resource 1039 holds " << found.size() << " bytes, the TIFF's profile "
                                   << p.tiff_icc.size();
  test::expect_same_samples(read_file(dump), p.pair.psd.interleaved, c.width);

  // And the plain PSD has no profile.
  const auto plain = run_tool(CMYG_PSD_TOOLS_PYTHON, {CMYG_PSD_TOOLS_DUMP, p.pair.psd.path, dump, icc});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(read_file(icc).empty());
}

TEST_P(command_line_profile, imagemagick_extracts_the_profile_of_the_tiff) {
  TEST_NEEDS(!test::imagemagick().empty(), test::missing("ImageMagick (Debian package imagemagick)"));
  const TCase& c = GetParam();
  const TProfiled p = make_profiled(c, "improf");
  const auto listed = run_tool(test::imagemagick(), {p.pair.other + "[0]", "-format", "%[profiles]", "info:"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(contains(listed.out, "icc")) << "profiles listed: " << listed.out;

  const std::string icc = p.pair.other + ".im.icc";
  const auto extracted = run_tool(test::imagemagick(), {p.pair.other + "[0]", "icc:" + icc});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_TRUE(read_file(icc) == p.tiff_icc) << "extracted " << read_file(icc).size() << " bytes, the TIFF's profile "
                                            << p.tiff_icc.size();

  // The plain PSD has none to extract.
  const std::string none = p.pair.psd.path + ".im.icc";
  EXPECT_NE(run_tool(test::imagemagick(), {p.pair.psd.path + "[0]", "icc:" + none}).status, 0);
  EXPECT_TRUE(read_file(none).empty());
}

// Only the image resources differ: the header, and every sample after them,
// are those of the plain PSD.
TEST_P(command_line_profile, channel_samples_equal_those_of_the_plain_psd) {
  const TCase& c = GetParam();
  const TProfiled p = make_profiled(c, "samples");
  ASSERT_FALSE(p.pair.psd.interleaved.empty());
  const std::vector<uint8_t> plain = read_file(p.pair.psd.path), profiled = read_file(p.pair.other);
  ASSERT_GT(profiled.size(), plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 26, profiled.begin())) << "the headers differ";

  // Colour mode data, image resources, layer and mask information: each a
  // length and its bytes; then the compression and the planes.
  size_t at = 26;
  for (int section = 0; section < 3; ++section) {
    ASSERT_LE(at + 4, profiled.size());
    at += 4 + be32(profiled, at);
  }
  ASSERT_LE(at + 2, profiled.size());
  EXPECT_EQ(test::be16(profiled, at), 0u) << "raw data";
  test::expect_same_samples(test::interleave_planes(profiled, at + 2, test::pixels_of(c)), p.pair.psd.interleaved,
                            c.width);
}

INSTANTIATE_TEST_SUITE_P(pictures, command_line_tiff, ::testing::ValuesIn(test::reader_cases()), test::case_name);
INSTANTIATE_TEST_SUITE_P(pictures, command_line_png, ::testing::ValuesIn(test::reader_cases()), test::case_name);
INSTANTIATE_TEST_SUITE_P(pictures, command_line_profile, ::testing::ValuesIn(test::reader_cases()), test::case_name);

}  // namespace
