// Outside readers open the TIFF, PNG and profiled PSD pictures that the
// command line writes: each must hold exactly the samples of the plain PSD
// that the same command without --format writes, say what it is (16-bit
// RGB, uncompressed, with its ICC profile) and carry the profile that the
// TIFF carries. Skipped where a reader is missing, except in CI.

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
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
  // Path of the second picture; its bytes are left on disk for the outside reader to open.
  std::string other;
};

// Makes the plain PSD first, then converts the same raw frame again with the extra switches, so a
// difference between the two pictures can not come from the input. With an empty given_name the
// command gets the raw path alone and must derive the output name itself; otherwise both names are
// passed and derived_extension is not used.
TPair make_pictures(const TCase& c, const std::string& reader, const std::vector<std::string>& extra,
                const char* derived_extension, const std::string& given_name = "") {
  TPair pair{test::make_picture(c, reader), ""};
  // Drops the last four characters, so the raw name must end in a dot and three letters: a.raw
  // gives a, and with .TIF the expected name is a.TIF.
  const std::string base = pair.psd.raw.substr(0, pair.psd.raw.size() - 4);
  pair.other = given_name.empty() ? base + derived_extension : given_name;
  std::vector<std::string> names = {pair.psd.raw};
  if (!given_name.empty()) names.push_back(given_name);
  test::convert_frame(c, extra, names);
  // Shows that the command chose the expected name, before a reader fails on it with a less
  // telling message.
  EXPECT_TRUE(test::file_exists(pair.other)) << "no " << pair.other;
  return pair;
}

TPair make_tiff(const TCase& c, const std::string& reader) { return make_pictures(c, reader, {"--format=tiff"}, ".TIF"); }
TPair make_png(const TCase& c, const std::string& reader) { return make_pictures(c, reader, {"--format=png"}, ".PNG"); }

// Width and height with one space between, the form in which ImageMagick's format string and the
// Python dump scripts print them, so the expected lines below can be built from it.
std::string size_of(const TCase& c) { return std::to_string(c.width) + " " + std::to_string(c.height); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ImageMagick's dump of the picture's samples. Relabelled sRGB first, so a
// PNG's gAMA 1.0 (linear RGB to ImageMagick) gives the samples as stored
// rather than converted to sRGB.
std::vector<uint8_t> imagemagick_samples(const std::string& path) {
  // The dump lies beside the picture under a longer name, so dumps of different pictures do not
  // overwrite each other.
  const std::string dump = path + ".im.rgb";
  // The options stand after the path because ImageMagick applies them in order to the image
  // already read. The rgb: output has no header: R, G, B of each pixel in turn, two bytes each
  // with the high byte first, which is the layout of the interleaved PSD samples it is compared
  // with.
  const auto run = run_tool(test::imagemagick(),
                            {path, "-set", "colorspace", "sRGB", "-depth", "16", "-endian", "MSB", "rgb:" + dump});
  EXPECT_EQ(run.status, 0) << run.err;
  // A warning leaves the exit status at 0, so the error stream must be empty as well.
  EXPECT_EQ(run.err, "");
  return read_file(dump);
}

// ---- TIFF -------------------------------------------------------------------

class command_line_tiff : public ::testing::TestWithParam<TCase> {};

TEST_P(command_line_tiff, tiffinfo_reports_16_bit_contiguous_rgb_uncompressed_with_a_profile) {
  TEST_NEEDS(test::tiffinfo(), test::missing("tiffinfo (Debian package libtiff-tools)"));
  const TCase& c = GetParam();
  // Each test passes a tag of its own, here ti, which sets its files apart from those of other
  // tests on the same case.
  const TPair pair = make_tiff(c, "ti");
  const auto run = run_tool("tiffinfo", {pair.other});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The expected size comes from the library's own profile, so the test needs no change when the
  // profile's length does.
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
  // Without samples on the PSD side the comparison below would mean nothing, so the test stops
  // here if the plain PSD could not be made or split.
  ASSERT_FALSE(pair.psd.interleaved.empty());
  // The whole line is compared, not parts of it: an alpha channel would change the channels field,
  // and a second image in the file would change the count that %n prints.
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
  // One exact line holds all the properties, so a second page or a compressed strip fails here,
  // before the samples are compared.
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
  // With -v pngcheck lists the chunks it finds, which the search for gAMA and iCCP below depends
  // on. 48-bit RGB in the expected text is three samples of 16 bits.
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
  // The TIFF of the same samples is reported as srgb; here the gAMA chunk changes the label, while
  // imagemagick_samples still gets the stored numbers by relabelling before it dumps.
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
  // The two False values say that the picture is neither greyscale nor has alpha, the 0 that it is
  // not interlaced, and 1.0 is the gamma read back from the file.
  EXPECT_EQ(run.out, size_of(c) + " 16 3 False False 0 1.0\n")
      << "expected width, height, bit depth, planes, greyscale, alpha, interlace, gamma";
  test::expect_same_samples(read_file(dump), pair.psd.interleaved, c.width);
}

// ---- PNG bands ----------------------------------------------------------------

// Each band of rows is deflated on its own into one IDAT chunk, so the
// picture's frame decides how many chunks join into the zlib stream: a
// band holds about 384 KiB of pixels, 28 rows 2288 pixels wide. Frames of
// one band, of two (the second of 12 rows, and of one row) and of many,
// smooth and of random bytes (which deflate barely shrinks), in every mode,
// with one thread and with eight.
struct TBandCase {
  // Names the gtest case and, through the temporary path, its files, so it must be unique.
  std::string name;
  TCase frame;
  // If set, the simulated frame's bytes are replaced by random ones before either conversion.
  bool noise;
  // Passed to the PNG conversion; the plain PSD it is compared with is made without the switch.
  int threads;
};

// Crosses five frames with three modes and two thread counts, 30 cases in all. In each geometry
// the two -n counts add up to the height: 23 + 22 = 45, 20 + 20 = 40 and 15 + 14 = 29.
std::vector<TBandCase> band_cases() {
  static const std::vector<std::string> one_band = {"-w:70", "-h:45", "-c:MGCY", "-b0:0x1000",
                                                    "-n0:23", "-b1:0", "-n1:22"};
  // Field 1 right after field 0, 2288 x 3 / 2 bytes a row.
  static const std::vector<std::string> two_bands = {"-w:2288", "-h:40", "-c:GMYC", "-b0:0",
                                                     "-n0:20", "-b1:68640", "-n1:20"};
  // Field 0 has 15 rows of 2288 * 3 / 2 = 3432 bytes, so field 1 starts at 15 * 3432 = 51480. With
  // 28 rows in a band, 29 rows leave a single row for the second one.
  static const std::vector<std::string> one_row_last = {"-w:2288", "-h:29", "-c:YCGM", "-b0:0",
                                                        "-n0:15", "-b1:51480", "-n1:14"};
  // Width and height are given apart from the switches because the expected sizes are computed
  // from them; they must agree with the geometry. The frames with an empty geometry have 1708
  // rows, which is 61 bands of 28.
  const struct {
    const char* name;
    std::vector<std::string> geometry;
    int width, height;
    bool noise;
  } frames[] = {{"one_band", one_band, 70, 45, false},
                {"two_bands", two_bands, 2288, 40, false},
                {"one_row_last", one_row_last, 2288, 29, false},
                {"many_bands", {}, 2288, 1708, false},
                {"many_noisy_bands", {}, 2288, 1708, true}};
  std::vector<TBandCase> cases;
  for (const auto& f : frames)
    for (int mode = 0; mode <= 2; ++mode)
      for (int threads : {1, 8}) {
        // gtest accepts letters, digits and underscores in a parameter name, which is why the
        // parts are joined like this, for example two_bands_mode1_threads8.
        const std::string name = std::string(f.name) + "_mode" + std::to_string(mode) + "_threads" +
                                 std::to_string(threads);
        std::vector<std::string> simulate = {"gradient"};
        // Frames without geometry switches get one more argument for the simulator, ahead of the
        // pattern's name.
        if (f.geometry.empty()) simulate = {"-g:1", "gradient"};
        cases.push_back({name, TCase{nullptr, simulate, f.geometry, f.width, f.height, mode}, f.noise, threads});
      }
  return cases;
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of TBandCase.
// Without it a failure would print the object's raw bytes instead of the case's name.
void PrintTo(const TBandCase& c, std::ostream* os) { *os << c.name; }

class command_line_png_bands : public ::testing::TestWithParam<TBandCase> {};

// Simulates one frame, optionally fills it with noise, converts it to a plain PSD and to a PNG,
// and compares the samples ImageMagick reads from the PNG with those of the PSD. The noise must be
// written before the first conversion, or the two pictures would come from different frames.
TEST_P(command_line_png_bands, pngcheck_passes_and_imagemagick_reads_the_samples_of_the_psd) {
  TEST_NEEDS(test::pngcheck(), test::missing("pngcheck (Debian package pngcheck)"));
  TEST_NEEDS(!test::imagemagick().empty(), test::missing("ImageMagick (Debian package imagemagick)"));
  const TBandCase& b = GetParam();
  const TCase& c = b.frame;
  const std::string base = test::temp_path("bands-" + b.name);
  const std::string raw = test::simulate_frame(c, base);
  if (b.noise) {
    std::vector<uint8_t> bytes = read_file(raw);
    // A fixed seed, and a generator whose sequence the C++ standard defines, give the same frame
    // in every run. The top 8 of its 32 bits make one byte; the file keeps its length, so the
    // geometry still fits.
    std::mt19937 random(20240601);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random() >> 24);
    test::write_file(raw, bytes);
  }
  test::convert_frame(c, {}, {raw, base + ".psd"});
  // Samples of the plain PSD start at byte 40: 26 bytes of header, three sections that are empty
  // and so just 4 bytes of length each, and 2 bytes of compression. A PSD with a profile can not
  // use this offset.
  const std::vector<uint8_t> psd = test::interleave_planes(read_file(base + ".psd"), 40, test::pixels_of(c));
  ASSERT_FALSE(psd.empty());
  test::convert_frame(c, {"--format=png", "--threads=" + std::to_string(b.threads)}, {raw, base + ".png"});
  // pngcheck verifies the chunks' checksums and the zlib stream, so bands joined wrongly show up
  // here even where a lenient reader would still decode them.
  const auto check = run_tool("pngcheck", {"-v", base + ".png"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(contains(check.out, "No errors detected")) << check.out;
  test::expect_same_samples(imagemagick_samples(base + ".png"), psd, c.width);
}

INSTANTIATE_TEST_SUITE_P(pictures, command_line_png_bands, ::testing::ValuesIn(band_cases()),
                         [](const ::testing::TestParamInfo<TBandCase>& info) { return info.param.name; });

// A plane in memory goes through the same bands on the calling thread.
class plane_png_bands : public ::testing::TestWithParam<std::pair<int, int>> {};

// Writes a plane through the library call instead of the command line, so the expected samples
// come straight from memory and no PSD is involved.
TEST_P(plane_png_bands, pngcheck_passes_and_imagemagick_reads_the_plane) {
  TEST_NEEDS(test::pngcheck(), test::missing("pngcheck (Debian package pngcheck)"));
  TEST_NEEDS(!test::imagemagick().empty(), test::missing("ImageMagick (Debian package imagemagick)"));
  const int width = GetParam().first, height = GetParam().second;
  std::vector<TRgb16> plane(static_cast<size_t>(width) * static_cast<size_t>(height));
  // The seed depends on the size, so each size has its own noise and repeats it in every run.
  std::mt19937 random(static_cast<unsigned>(width * 7 + height));
  // Smooth above, random below: a band of each where there are two.
  for (size_t i = 0; i < plane.size(); ++i) {
    // The split is by pixel index. For 2288 x 40 noise starts at pixel 45760, the first of row 20;
    // for 1 x 1 the half is 0, so the single pixel is random.
    const bool noisy = i >= plane.size() / 2;
    // The smooth value is the column times 16, since % and * bind from left to right. The last
    // column of the widest plane gives 2287 * 16 = 36592, which fits 16 bits; a random number is
    // cut to its low 16 bits.
    const auto v = static_cast<uint16_t>(noisy ? random() : i % static_cast<size_t>(width) * 16);
    // The channels are derived differently so that swapped ones are noticed: column 1 has v = 16,
    // which gives 16, 0x5A4A and 8.
    plane[i] = {v, static_cast<uint16_t>(v ^ 0x5A5A), static_cast<uint16_t>(noisy ? random() : v / 2)};
  }
  const std::string path = test::temp_path("plane-" + std::to_string(width) + "x" + std::to_string(height) + ".png");
  ASSERT_EQ(write_picture(path.c_str(), plane.data(), width, height, TFormat::png, false), TResult::ok);
  const auto check = run_tool("pngcheck", {"-v", path});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(contains(check.out, "No errors detected")) << check.out;
  std::vector<uint8_t> stored;
  // Lays the plane out as ImageMagick dumps it, R, G, B with the high byte first. Shifting rather
  // than copying memory keeps this independent of the machine's byte order.
  for (const TRgb16& p : plane)
    for (uint16_t v : {p.r, p.g, p.b}) {
      stored.push_back(static_cast<uint8_t>(v >> 8));
      stored.push_back(static_cast<uint8_t>(v));
    }
  test::expect_same_samples(imagemagick_samples(path), stored, width);
}

// One pixel, one small band, two bands of 28 and 12 rows, and 61 bands. The generated names, such
// as 2288x40, are valid for gtest.
INSTANTIATE_TEST_SUITE_P(pictures, plane_png_bands,
                         ::testing::Values(std::make_pair(1, 1), std::make_pair(70, 45), std::make_pair(2288, 40),
                                           std::make_pair(2288, 1708)),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                           return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

// ---- PSD with --profile -------------------------------------------------------

// The profiled PSD beside the plain one, and the TIFF of the same frame,
// whose profile the PSD must carry.
struct TProfiled {
  // Here pair.other is the profiled PSD.
  TPair pair;
  std::vector<uint8_t> tiff_icc;
};

// Three pictures come from one raw frame: the plain PSD, the profiled PSD under a given name, and
// a TIFF under its derived name. The given name is needed because the plain PSD already has the
// derived one. base must be built just as the raw frame's name is, or the TIFF would not be found
// at base.TIF.
TProfiled make_profiled(const TCase& c, const std::string& reader) {
  const std::string base = test::temp_path(reader + "-" + c.name);
  TProfiled p{make_pictures(c, reader, {"--profile"}, "", base + "-profile.psd"), {}};
  test::convert_frame(c, {"--format=tiff"}, {p.pair.psd.raw});
  p.tiff_icc = tiff_profile(base + ".TIF");
  EXPECT_FALSE(p.tiff_icc.empty()) << "no profile in " << base << ".TIF";
  return p;
}

// Joins two big-endian halves; the bytes 00 01 00 02 give 0x00010002 = 65538. It reads four bytes
// from offset, and the caller checks that they are there.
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
  // Read into memory now, because the run on the plain PSD below reuses the same icc path.
  const std::vector<uint8_t> found = read_file(icc);
  EXPECT_TRUE(found == p.tiff_icc) << "resource 1039 holds " << found.size() << " bytes, the TIFF's profile "
                                   << p.tiff_icc.size();
  test::expect_same_samples(read_file(dump), p.pair.psd.interleaved, c.width);

  // And the plain PSD has no profile.
  const auto plain = run_tool(CMYG_PSD_TOOLS_PYTHON, {CMYG_PSD_TOOLS_DUMP, p.pair.psd.path, dump, icc});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The script has to replace the icc file of the first run; a profile left over from it would
  // fail this check.
  EXPECT_TRUE(read_file(icc).empty());
}

TEST_P(command_line_profile, imagemagick_extracts_the_profile_of_the_tiff) {
  TEST_NEEDS(!test::imagemagick().empty(), test::missing("ImageMagick (Debian package imagemagick)"));
  const TCase& c = GetParam();
  const TProfiled p = make_profiled(c, "improf");
  // The suffix [0] picks the first image, which for a PSD is the merged picture, so one list of
  // profiles is printed.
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
  // ImageMagick fails when asked to write a profile the image does not have, so a failing status
  // is the expected result here.
  EXPECT_NE(run_tool(test::imagemagick(), {p.pair.psd.path + "[0]", "icc:" + none}).status, 0);
  EXPECT_TRUE(read_file(none).empty());
}

// Only the image resources differ: the header, and every sample after them,
// are those of the plain PSD.
TEST_P(command_line_profile, channel_samples_equal_those_of_the_plain_psd) {
  const TCase& c = GetParam();
  const TProfiled p = make_profiled(c, "samples");
  ASSERT_FALSE(p.pair.psd.interleaved.empty());
  // Compares the files byte by byte without an outside reader, so this test has no program to miss
  // and is not skipped.
  const std::vector<uint8_t> plain = read_file(p.pair.psd.path), profiled = read_file(p.pair.other);
  // The profile must have made the file longer. This also means that comparing the header does not
  // run past the end of profiled when plain has its 26 bytes.
  ASSERT_GT(profiled.size(), plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 26, profiled.begin())) << "the headers differ";

  // Colour mode data, image resources, layer and mask information: each a
  // length and its bytes; then the compression and the planes.
  size_t at = 26;
  // Each step passes the 4-byte length and as many bytes as it says, after checking that the
  // length itself lies within the file. With three empty sections at would go 26, 30, 34, 38, and
  // the samples would start at 38 + 2 = 40, the offset used for a plain PSD; the profile moves
  // them further back.
  for (int section = 0; section < 3; ++section) {
    ASSERT_LE(at + 4, profiled.size());
    at += 4 + be32(profiled, at);
  }
  ASSERT_LE(at + 2, profiled.size());
  // Compression 0 means the planes are stored as they are, which interleave_planes needs in order
  // to take them at fixed distances.
  EXPECT_EQ(test::be16(profiled, at), 0u) << "raw data";
  test::expect_same_samples(test::interleave_planes(profiled, at + 2, test::pixels_of(c)), p.pair.psd.interleaved,
                            c.width);
}

// The three suites share one list of cases and one naming function, so a case added there is run
// against every reader of TIFF, PNG and profiled PSD in them.
INSTANTIATE_TEST_SUITE_P(pictures, command_line_tiff, ::testing::ValuesIn(test::reader_cases()), test::case_name);
INSTANTIATE_TEST_SUITE_P(pictures, command_line_png, ::testing::ValuesIn(test::reader_cases()), test::case_name);
INSTANTIATE_TEST_SUITE_P(pictures, command_line_profile, ::testing::ValuesIn(test::reader_cases()), test::case_name);

}  // namespace
