// The TIFF and PNG writers and the linear-light profile: whole planes and
// rows in any chunks give the same file, outside readers (libtiff's
// tiffinfo, pngcheck, ImageMagick, tifffile, pypng) decode exactly the
// stored samples, the embedded profile is linear sRGB with a D65 white, and
// a pipe, a file already in use and a failing descriptor are handled.
// A missing outside reader skips its test, except in CI.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lcms2.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmyg2psd/cmyg2psd.h"
#include "picture_checks.h"
#include "png/writer.h"
#include "process.h"
#include "readers.h"
#include "support.h"
#include "tiff/writer.h"

using namespace cmyg2psd;

namespace {

using test::read_file;
using test::run_tool;
using test::temp_path;
using test::expect_same_samples;
using test::tiff_profile;

// ---- Pictures ------------------------------------------------------------

// A plane whose samples cover the 16-bit range: the first pixels hold 0,
// 0x0FFF, 0xFFFF and neighbours, the rest a fixed pseudo-random sequence, so
// swapped bytes, swapped channels and shifted rows all change what a reader
// sees.
std::vector<TRgb16> make_plane(int32_t width, int32_t height) {
  // Each factor is widened before the product, so a large picture cannot overflow 32-bit
  // arithmetic.
  std::vector<TRgb16> plane(static_cast<size_t>(width) * static_cast<size_t>(height));
  // The seed depends only on the size, so two calls for the same size give the same plane and
  // files written separately can be compared byte for byte. For 70 x 45 it is 12345 + 2170 + 45 =
  // 14560.
  test::TRandom random{12345u + static_cast<uint64_t>(width) * 31u + static_cast<uint64_t>(height)};
  for (auto& p : plane) {
    const uint64_t word = random.next();
    // One 64-bit word feeds a whole pixel: bits 0 to 15 are r, 16 to 31 g and 32 to 47 b. The top
    // 16 bits are dropped.
    p = {static_cast<uint16_t>(word), static_cast<uint16_t>(word >> 16), static_cast<uint16_t>(word >> 32)};
  }
  // Some values are byte swaps of each other: 1 and 0x0100, 0x00FF and 0xFF00. A writer that
  // swapped bytes would turn {1, 0x0100, 0xFFFE} into {0x0100, 1, 0xFEFF}. The first three pixels
  // hold the same three values in rotated order, which exposes swapped channels.
  const TRgb16 corners[] = {{0, 0x0FFF, 0xFFFF}, {0xFFFF, 0, 0x0FFF}, {0x0FFF, 0xFFFF, 0},
                            {1, 0x0100, 0xFFFE}, {0x00FF, 0xFF00, 0x1234}, {0x0FFE, 0x1001, 0x7FFF}};
  // The second bound matters for tiny planes: a 1 x 1 picture takes only the first corner.
  for (size_t i = 0; i < std::size(corners) && i < plane.size(); ++i) plane[i] = corners[i];
  return plane;
}

// The plane as R, G, B big-endian samples, the order every reader dumps in.
std::vector<uint8_t> big_endian(const std::vector<TRgb16>& plane) {
  std::vector<uint8_t> bytes;
  bytes.reserve(plane.size() * 6);
  for (const TRgb16& p : plane)
    for (uint16_t s : {p.r, p.g, p.b}) {
      // Shifting instead of copying memory makes the order independent of the host: 0x0FFF always
      // gives the bytes 0x0F, 0xFF.
      bytes.push_back(static_cast<uint8_t>(s >> 8));
      bytes.push_back(static_cast<uint8_t>(s & 0xFF));
    }
  return bytes;
}

const char* extension(TFormat format) { return format == TFormat::tiff ? "tif" : "png"; }

bool write_whole(TFormat format, int fd, const std::vector<TRgb16>& plane, int32_t width, int32_t height,
                 const std::vector<uint8_t>& profile) {
  return format == TFormat::tiff ? write_tiff(fd, plane.data(), width, height, profile)
                                 : write_png(fd, plane.data(), width, height, profile);
}

// Writes the plane through begin, rows in the given chunks, then the rest,
// and end. Stops at the first false, discarding.
bool write_chunks(TFormat format, int fd, const std::vector<TRgb16>& plane, int32_t width, int32_t height,
                  const std::vector<uint8_t>& profile, const std::vector<uint32_t>& chunks) {
  // Both writers exist but only the one for the format is begun. The failure path below discards
  // both, so it relies on discarding a writer that was never begun being harmless.
  TTiffWriter tiff;
  TPngWriter png;
  const bool is_tiff = format == TFormat::tiff;
  if (!(is_tiff ? tiff_begin(tiff, fd, width, height, profile) : png_begin(png, fd, width, height, profile)))
    return false;
  std::vector<uint32_t> all = chunks;
  uint32_t given = 0;
  // The remainder becomes one last chunk. With 45 rows and chunks {1, 7}, given is 8 and a chunk
  // of 37 is added. Chunks that already reach the height add nothing, and a sum above it is passed
  // on as it stands, not trimmed.
  for (uint32_t c : chunks) given += c;
  if (given < static_cast<uint32_t>(height)) all.push_back(static_cast<uint32_t>(height) - given);
  uint32_t row = 0;
  for (uint32_t count : all) {
    // The offset counts pixels, not bytes, and is computed in size_t because row times width can
    // be large.
    const TRgb16* rows = plane.data() + static_cast<size_t>(row) * static_cast<size_t>(width);
    // Rows are handed over strictly from top to bottom. After a refusal no further rows are
    // offered and the end is not called, so the caller gets false from the first failure.
    if (!(is_tiff ? tiff_rows(tiff, rows, count) : png_rows(png, rows, count))) {
      tiff_discard(tiff);
      png_discard(png);
      return false;
    }
    row += count;
  }
  // Success is decided only here: every chunk may have been accepted and the picture still fail
  // when the end is written.
  return is_tiff ? tiff_end(tiff) : png_end(png);
}

// Truncation matters because several tests reuse a file name: without it, the tail of a longer
// earlier file would stay behind the new picture. Gives -1 when the file cannot be opened.
int create(const std::string& path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); }

// The writer's own verdict and the bytes found on disk are kept apart, so bytes may hold a partial
// file while ok is false.
struct TWritten {
  bool ok = false;
  std::vector<uint8_t> bytes;
};

// Writes to a fresh regular file, by whole plane or in chunks (none given:
// whole), and reads back what reached it.
TWritten write_file(TFormat format, const std::string& name, const std::vector<TRgb16>& plane, int32_t width,
                    int32_t height, const std::vector<uint8_t>& profile, const std::vector<uint32_t>* chunks = nullptr) {
  const std::string path = temp_path(name);
  TWritten written;
  const int fd = create(path);
  if (fd < 0) {
    // The failure is recorded without stopping the test. The caller sees ok as false and no bytes.
    ADD_FAILURE() << "cannot create " << path;
    return written;
  }
  // A null pointer selects the whole-plane call. A pointer to an empty list is different: it goes
  // through begin, one chunk of all rows, and end.
  written.ok = chunks ? write_chunks(format, fd, plane, width, height, profile, *chunks)
                      : write_whole(format, fd, plane, width, height, profile);
  // The descriptor belongs to this function, not to the writer. A writer that closed it would make
  // this close fail.
  EXPECT_EQ(close(fd), 0);
  written.bytes = read_file(path);
  return written;
}

// A written picture of each format and size, made once for the reader tests.
struct TPicture {
  std::string path;
  std::vector<uint8_t> samples;  // big-endian R, G, B
};

// The reference stays valid for the rest of the run, since adding entries to a std::map does not
// move the existing ones. The name carries both size and format, so it serves as the key as well
// as the file name.
const TPicture& picture(TFormat format, int32_t width, int32_t height) {
  static std::map<std::string, TPicture> made;
  const std::string name = std::string("readers-") + std::to_string(width) + "x" + std::to_string(height) + "." +
                           extension(format);
  auto found = made.find(name);
  if (found != made.end()) return found->second;
  const std::vector<TRgb16> plane = make_plane(width, height);
  const TWritten written = write_file(format, name, plane, width, height, linear_srgb_profile());
  EXPECT_TRUE(written.ok);
  // The expected samples come from the plane in memory and not from the file, so a writing error
  // cannot hide in both sides of a comparison. An entry is stored even after a failed write, so
  // later tests get the same broken file without trying again.
  return made[name] = TPicture{temp_path(name), big_endian(plane)};
}

// ---- Whole plane and chunks ----------------------------------------------

struct TSizeCase {
  const char* name;
  TFormat format;
  int32_t width, height;
};

const TSizeCase size_cases[] = {
    {"tiff_70x45", TFormat::tiff, 70, 45},
    {"tiff_1616x1204", TFormat::tiff, 1616, 1204},
    {"tiff_1x1", TFormat::tiff, 1, 1},
    {"png_70x45", TFormat::png, 70, 45},
    {"png_1616x1204", TFormat::png, 1616, 1204},
    {"png_1x1", TFormat::png, 1, 1},
};

// GoogleTest finds this function through the argument's type and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const TSizeCase& c, std::ostream* os) { *os << c.name; }
// GoogleTest accepts only letters, digits and underscores here and needs the names in one suite to
// be unique, which limits what the name fields may hold.
std::string size_case_name(const ::testing::TestParamInfo<TSizeCase>& info) { return info.param.name; }

class formats_chunks : public ::testing::TestWithParam<TSizeCase> {};

TEST_P(formats_chunks, rows_in_any_chunks_give_the_whole_plane_file) {
  const TSizeCase& c = GetParam();
  const std::vector<TRgb16> plane = make_plane(c.width, c.height);
  const std::vector<uint8_t> profile = linear_srgb_profile();
  const std::string base = std::string("chunks-") + c.name;
  const TWritten whole = write_file(c.format, base + "-whole", plane, c.width, c.height, profile);
  ASSERT_TRUE(whole.ok);
  // Guards against the comparison below passing on two empty or cut-off files. Uncompressed TIFF
  // must exceed six bytes a pixel, 18900 for 70 x 45; PNG is compressed, so half of that is the
  // limit.
  ASSERT_GT(whole.bytes.size(), plane.size() * 6 / (c.format == TFormat::png ? 2 : 1));

  // One row, seven, then the rest: strips filled across calls, a whole
  // strip straight from a call, a short last strip. Then row by row.
  const std::vector<std::vector<uint32_t>> chunkings = {
      {1, 7}, std::vector<uint32_t>(static_cast<size_t>(c.height), 1), {static_cast<uint32_t>(c.height)}};
  for (size_t k = 0; k < chunkings.size(); ++k) {
    std::vector<uint32_t> chunks;
    uint32_t sum = 0;
    // Chunks that would pass the height are left out, because the writers refuse surplus rows. For
    // a height of 1, {1, 7} shrinks to {1}; for 45 it stays {1, 7} and write_chunks adds the other
    // 37.
    for (uint32_t n : chunkings[k])
      if (sum + n <= static_cast<uint32_t>(c.height)) {
        chunks.push_back(n);
        sum += n;
      }
    const TWritten parts =
        write_file(c.format, base + "-chunks" + std::to_string(k), plane, c.width, c.height, profile, &chunks);
    EXPECT_TRUE(parts.ok) << "chunking " << k;
    // Comparing inside EXPECT_TRUE keeps the file contents out of the failure message.
    EXPECT_TRUE(parts.bytes == whole.bytes) << "chunking " << k << " gives another file";
  }
}

INSTANTIATE_TEST_SUITE_P(sizes, formats_chunks, ::testing::ValuesIn(size_cases), size_case_name);

// libpng limits each side to a million pixels unless told otherwise, and
// libtiff's strips must still cover a single very long row.
TEST(formats_sizes, a_side_beyond_a_million_pixels_is_written) {
  for (const auto& size : {std::pair<int32_t, int32_t>{1000001, 1}, {1, 1000001}}) {
    const int32_t width = size.first, height = size.second;
    const std::vector<TRgb16> plane = make_plane(width, height);
    for (TFormat format : {TFormat::tiff, TFormat::png}) {
      SCOPED_TRACE(std::string(format_name(format)) + " " + std::to_string(width) + " x " + std::to_string(height));
      // Both sizes share this name for a format, so each file must be checked before the next
      // round overwrites it.
      const std::string name = std::string("long.") + extension(format);
      const TWritten written = write_file(format, name, plane, width, height, {});
      ASSERT_TRUE(written.ok);
      if (format == TFormat::png) {
        // In a PNG the signature takes 8 bytes and the length and type of the IHDR chunk another
        // 8, so the width lies at bytes 16 to 19 and the height at 20 to 23.
        ASSERT_GT(written.bytes.size(), 24u);
        // The 32-bit big-endian field is put together from two 16-bit halves: 1000001 is
        // 0x000F4241, read as 0x000F and 0x4241.
        EXPECT_EQ(test::be16(written.bytes, 16) << 16 | test::be16(written.bytes, 18), static_cast<unsigned>(width));
        EXPECT_EQ(test::be16(written.bytes, 20) << 16 | test::be16(written.bytes, 22), static_cast<unsigned>(height));
        continue;
      }
      TIFF* t = TIFFOpen(temp_path(name).c_str(), "r");
      ASSERT_NE(t, nullptr);
      uint32_t w = 0, h = 0;
      TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
      TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
      EXPECT_EQ(w, static_cast<uint32_t>(width));
      EXPECT_EQ(h, static_cast<uint32_t>(height));
      // One scanline is read straight into pixels, which relies on TRgb16 being three 16-bit
      // values without padding. libtiff converts the samples to the host's byte order, so they can
      // be compared with the plane directly.
      std::vector<TRgb16> last(static_cast<size_t>(width));
      // The last row is the one to check: in the 1 x 1000001 picture it is row 1000000, which can
      // only be found if every strip before it is accounted for. libtiff returns 1 for success and
      // -1 for an error.
      EXPECT_EQ(TIFFReadScanline(t, last.data(), h - 1, 0), 1);
      EXPECT_EQ(0, std::memcmp(last.data(), plane.data() + static_cast<size_t>(h - 1) * last.size(),
                               last.size() * sizeof(TRgb16)));
      TIFFClose(t);
    }
  }
}

// ---- Outside readers -----------------------------------------------------

class formats_readers : public ::testing::TestWithParam<TSizeCase> {};

TEST_P(formats_readers, imagemagick_decodes_the_stored_samples) {
  TEST_NEEDS(!test::imagemagick().empty(), test::missing("ImageMagick (Debian package imagemagick)"));
  const TSizeCase& c = GetParam();
  const TPicture& p = picture(c.format, c.width, c.height);
  // The doubled backslash leaves the two characters \n in the argument, which ImageMagick itself
  // turns into a line end.
  const auto info =
      run_tool(test::imagemagick(), {p.path, "-format", "%m %w %h %z %[channels] %[colorspace] %n\\n", "info:"});
  ASSERT_EQ(info.status, 0) << info.err;
  // The PNG's gAMA of 1.0 makes it linear RGB to ImageMagick; the TIFF
  // says so only through its profile, which ImageMagick does not read.
  const std::string size = std::to_string(c.width) + " " + std::to_string(c.height);
  EXPECT_EQ(info.out, c.format == TFormat::tiff ? "TIFF " + size + " 16 srgb sRGB 1\n" : "PNG " + size + " 16 rgb RGB 1\n")
      << "expected format, width, height, 16 bits, three channels R, G, B without alpha, colour space, one image";
  // Warnings go to standard error and can come with exit status 0, so an empty stream is a
  // stricter check than the status alone.
  EXPECT_EQ(info.err, "");

  // Relabelled sRGB, so the dump holds the samples as stored rather than
  // ImageMagick's conversion of linear light to sRGB.
  const std::string dump = p.path + ".im.rgb";
  // The big-endian 16-bit output matches the layout that big_endian gives, so the two byte arrays
  // can be compared without any conversion.
  const auto run = run_tool(test::imagemagick(),
                            {p.path, "-set", "colorspace", "sRGB", "-depth", "16", "-endian", "MSB", "rgb:" + dump});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expect_same_samples(read_file(dump), p.samples, c.width);
}

TEST_P(formats_readers, python_reader_decodes_the_stored_samples) {
  const TSizeCase& c = GetParam();
  const bool tiff = c.format == TFormat::tiff;
  TEST_NEEDS(tiff ? test::tifffile() : test::pypng(),
             test::missing(tiff ? "tifffile (Debian package python3-tifffile)" : "pypng (Debian package python3-png)"));
  const TPicture& p = picture(c.format, c.width, c.height);
  const std::string dump = p.path + ".py.rgb";
  // The script gets the format, the picture and the path for its dump. It reports the picture's
  // properties as one line on standard output and leaves the samples in the dump file.
  const auto run = run_tool(CMYG_FORMATS_PYTHON, {CMYG_FORMATS_DUMP, format_name(c.format), p.path, dump});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string size = std::to_string(c.width) + " " + std::to_string(c.height);
  if (tiff) {
    // The expected length comes from the profile generator, so a change to the profile does not
    // call for a new number here.
    const std::string icc = std::to_string(linear_srgb_profile().size());
    EXPECT_EQ(run.out, size + " 16 3 RGB CONTIG NONE " + icc + " 1\n")
        << "expected width, height, bits, samples, photometric, planar, compression, ICC bytes, pages";
  } else {
    EXPECT_EQ(run.out, size + " 16 3 False False 0 1.0\n")
        << "expected width, height, bit depth, planes, greyscale, alpha, interlace, gamma";
  }
  expect_same_samples(read_file(dump), p.samples, c.width);
}

// The same names and sizes as in the chunk cases, without the 1 x 1 pictures.
const TSizeCase reader_cases[] = {
    {"tiff_70x45", TFormat::tiff, 70, 45},
    {"tiff_1616x1204", TFormat::tiff, 1616, 1204},
    {"png_70x45", TFormat::png, 70, 45},
    {"png_1616x1204", TFormat::png, 1616, 1204},
};

INSTANTIATE_TEST_SUITE_P(pictures, formats_readers, ::testing::ValuesIn(reader_cases), size_case_name);

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(formats_tiffinfo, reports_16_bit_contiguous_rgb_uncompressed_with_a_profile) {
  TEST_NEEDS(test::tiffinfo(), test::missing("tiffinfo (Debian package libtiff-tools)"));
  const TPicture& p = picture(TFormat::tiff, 70, 45);
  const auto run = run_tool("tiffinfo", {p.path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string icc = "ICC Profile: <present>, " + std::to_string(linear_srgb_profile().size()) + " bytes";
  // Each line is looked for on its own, so the order of the report and any further lines in it do
  // not matter.
  for (const std::string& line :
       {std::string("Image Width: 70 Image Length: 45"), std::string("Bits/Sample: 16"),
        std::string("Samples/Pixel: 3"), std::string("Photometric Interpretation: RGB color"),
        std::string("Planar Configuration: single image plane"), std::string("Compression Scheme: None"), icc})
    EXPECT_TRUE(contains(run.out, line)) << "no \"" << line << "\" in\n" << run.out;
}

TEST(formats_pngcheck, passes_and_lists_iccp_and_gama) {
  TEST_NEEDS(test::pngcheck(), test::missing("pngcheck (Debian package pngcheck)"));
  for (const auto& size : {std::pair<int32_t, int32_t>{70, 45}, {1616, 1204}}) {
    const TPicture& p = picture(TFormat::png, size.first, size.second);
    const auto run = run_tool("pngcheck", {"-v", p.path});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Three channels of 16 bits make the 48 bits that pngcheck reports.
    const std::string ihdr = std::to_string(size.first) + " x " + std::to_string(size.second) +
                             " image, 48-bit RGB, non-interlaced";
    for (const std::string& part : {ihdr, std::string("chunk gAMA"), std::string("1.0000"),
                                    std::string("chunk iCCP"), std::string("profile name = Linear sRGB"),
                                    std::string("No errors detected")})
      EXPECT_TRUE(contains(run.out, part)) << "no \"" << part << "\" in\n" << run.out;
  }
}

// ---- The profile ----------------------------------------------------------

// Reads a PNG's iCCP chunk; libpng's error jump lands in png_profile_steps,
// which owns nothing to destroy.
bool png_profile_steps(png_structp png, png_infop info, FILE* file, std::vector<uint8_t>* bytes) {
  // The first pass gives zero and goes on. An error inside the libpng calls below returns here a
  // second time with a non-zero value. This frame must still be active when that happens, so these
  // calls belong in the same function as setjmp.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  png_charp name = nullptr;
  int compression = 0;
  png_bytep data = nullptr;
  png_uint_32 size = 0;
  // The profile data belongs to info, so it is copied before the caller destroys the structs. A
  // file without the chunk is no error: the result is true and bytes stays empty.
  if (png_get_iCCP(png, info, &name, &compression, &data, &size) == PNG_INFO_iCCP)
    bytes->assign(data, data + size);
  return true;
}

// An empty result can mean that the file has no profile, but also that it could not be opened or
// read. A test that expects no profile needs other evidence that the file is good.
std::vector<uint8_t> png_profile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return bytes;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // Without a read struct there can be no info struct, so testing info alone below covers both
  // failed allocations.
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info && !png_profile_steps(png, info, file, &bytes)) bytes.clear();
  // libpng accepts null structs here, so this one call serves the failed allocations too. The file
  // is not libpng's to close and is closed separately.
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return bytes;
}

std::vector<uint8_t> embedded_profile(TFormat format, const std::string& path) {
  return format == TFormat::tiff ? tiff_profile(path) : png_profile(path);
}

// An lcms2 handle, closed at the end of the scope.
struct TIcc {
  // Null when the profile could not be opened. Copying is deleted because two owners would close
  // the same handle twice.
  cmsHPROFILE handle;
  explicit TIcc(cmsHPROFILE h) : handle(h) {}
  TIcc(const TIcc&) = delete;
  TIcc& operator=(const TIcc&) = delete;
  ~TIcc() {
    if (handle) cmsCloseProfile(handle);
  }
};

TIcc open_icc(const std::vector<uint8_t>& bytes) {
  // TIcc can be neither copied nor moved; returning it works because C++17 builds the temporary
  // directly in the caller's object. Keep this a single return expression, as a named local would
  // not compile.
  return TIcc(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
}

void expect_xyz_near(const cmsCIEXYZ* got, double x, double y, double z, const char* what) {
  // This assertion leaves only this helper, so the remaining colorants are still checked after one
  // is missing.
  ASSERT_NE(got, nullptr) << what << " is missing";
  // The expected values have four decimals and the profile stores rounded fixed-point numbers,
  // hence a tolerance instead of equality.
  EXPECT_NEAR(got->X, x, 1e-3) << what;
  EXPECT_NEAR(got->Y, y, 1e-3) << what;
  EXPECT_NEAR(got->Z, z, 1e-3) << what;
}

// The profile's white, as the media white point gives it or, where that is
// D50 (ICC version 4), as the chromatic adaptation tag takes it to D50.
cmsCIExyY profile_white(cmsHPROFILE icc) {
  // Both pointers belong to the open profile and are valid only until it is closed. Either is null
  // when its tag is absent.
  const auto* wtpt = static_cast<const cmsCIEXYZ*>(cmsReadTag(icc, cmsSigMediaWhitePointTag));
  const auto* chad = static_cast<const double*>(cmsReadTag(icc, cmsSigChromaticAdaptationTag));
  cmsCIEXYZ white{};
  if (wtpt) white = *wtpt;
  const bool is_d50 = wtpt && std::fabs(white.X - cmsD50_XYZ()->X) < 1e-3 &&
                      std::fabs(white.Y - cmsD50_XYZ()->Y) < 1e-3 && std::fabs(white.Z - cmsD50_XYZ()->Z) < 1e-3;
  // A white point other than D50 is taken as it is. The matrix is used only when the white point
  // is D50 or missing; with neither tag usable, white stays as read or zero.
  if ((!wtpt || is_d50) && chad) {
    // chad maps the source white to D50: solve chad * white = D50.
    const double* m = chad;
    // The nine matrix values are stored row by row, so m[3 * r + col] is row r, column col.
    const double d[3] = {cmsD50_XYZ()->X, cmsD50_XYZ()->Y, cmsD50_XYZ()->Z};
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    // Cramer's rule: putting D50 in place of one column and dividing that determinant by det gives
    // one component of the white. It needs an invertible matrix. For a D65 source the result is
    // about 0.9505, 1, 1.089.
    auto solve = [&](int col) {
      double c[9];
      std::copy(m, m + 9, c);
      for (int r = 0; r < 3; ++r) c[3 * r + col] = d[r];
      return (c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6]) +
              c[2] * (c[3] * c[7] - c[4] * c[6])) /
             det;
    };
    white = {solve(0), solve(1), solve(2)};
  }
  cmsCIExyY xyY{};
  // Dividing by the sum leaves the chromaticity: 0.9505 / 3.0395 is about 0.3127 and 1 / 3.0395
  // about 0.3290, the values the caller expects.
  cmsXYZ2xyY(&xyY, &white);
  return xyY;
}

// Everything the profile must say, read through lcms2 from its bytes.
void expect_linear_srgb(const std::vector<uint8_t>& bytes) {
  // The assertions here end only this function. The caller goes on, so expect_neutral_transform
  // checks its own handle again.
  ASSERT_FALSE(bytes.empty());
  TIcc icc = open_icc(bytes);
  ASSERT_NE(icc.handle, nullptr) << "lcms2 cannot open the profile";
  EXPECT_EQ(cmsGetColorSpace(icc.handle), cmsSigRgbData);
  EXPECT_EQ(cmsGetPCS(icc.handle), cmsSigXYZData);
  // A matrix shaper profile works through three colorants and three curves, the tags read below,
  // and not through lookup tables.
  EXPECT_TRUE(cmsIsMatrixShaper(icc.handle));

  // Zeroed first, so a call that writes nothing leaves an empty string, which fails the
  // comparison. The 22 characters expected fit well within the buffer.
  char description[64] = {};
  cmsGetProfileInfoASCII(icc.handle, cmsInfoDescription, "en", "US", description, sizeof description);
  EXPECT_STREQ(description, "Linear sRGB (cmyg2psd)");

  for (cmsTagSignature trc : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag}) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(icc.handle, trc));
    ASSERT_NE(curve, nullptr);
    EXPECT_TRUE(cmsIsToneCurveLinear(curve));
    // A linear curve gives each input back. With sRGB's own curve 0.18 would come out near 0.027,
    // so a wrong curve is far outside the tolerance.
    for (float x : {0.0f, 0.001f, 0.18f, 0.5f, 1.0f}) EXPECT_NEAR(cmsEvalToneCurveFloat(curve, x), x, 1e-5);
  }

  // sRGB's colorants adapted to D50 (Bradford), as every sRGB profile has them.
  expect_xyz_near(static_cast<const cmsCIEXYZ*>(cmsReadTag(icc.handle, cmsSigRedColorantTag)), 0.4361, 0.2225,
                  0.0139, "red colorant");
  expect_xyz_near(static_cast<const cmsCIEXYZ*>(cmsReadTag(icc.handle, cmsSigGreenColorantTag)), 0.3851, 0.7169,
                  0.0971, "green colorant");
  expect_xyz_near(static_cast<const cmsCIEXYZ*>(cmsReadTag(icc.handle, cmsSigBlueColorantTag)), 0.1431, 0.0606,
                  0.7141, "blue colorant");

  const cmsCIExyY white = profile_white(icc.handle);
  EXPECT_NEAR(white.x, 0.3127, 2e-4);
  EXPECT_NEAR(white.y, 0.3290, 2e-4);
}

// Greys r = g = b through a colour-managed transform into sRGB stay grey and
// keep their order.
void expect_neutral_transform(const std::vector<uint8_t>& bytes) {
  TIcc linear = open_icc(bytes);
  TIcc srgb(cmsCreate_sRGBProfile());
  ASSERT_NE(linear.handle, nullptr);
  ASSERT_NE(srgb.handle, nullptr);
  cmsHTRANSFORM transform =
      cmsCreateTransform(linear.handle, TYPE_RGB_16, srgb.handle, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0);
  ASSERT_NE(transform, nullptr);
  // Must stay in ascending order, because the loop below compares each result with the one before.
  const std::vector<uint16_t> levels = {0, 1, 16, 100, 0x0400, 0x0FFF, 0x2000, 0x4000, 0x8000, 0xC000, 0xFFFF};
  // The output needs its full size beforehand, as lcms2 writes into it through a plain pointer.
  std::vector<uint16_t> in, out(levels.size() * 3);
  for (uint16_t v : levels) in.insert(in.end(), {v, v, v});
  // The count is in pixels, not samples: 11 levels here, while each buffer holds 33 values.
  cmsDoTransform(transform, in.data(), out.data(), static_cast<cmsUInt32Number>(levels.size()));
  cmsDeleteTransform(transform);
  // Starts below any sample, so the first level passes whatever it becomes.
  int previous = -1;
  for (size_t i = 0; i < levels.size(); ++i) {
    const uint16_t r = out[3 * i], g = out[3 * i + 1], b = out[3 * i + 2];
    const int spread = std::max({r, g, b}) - std::min({r, g, b});
    // Two steps out of 65535 are allowed for rounding in the transform.
    EXPECT_LE(spread, 2) << "grey " << levels[i] << " became " << r << ", " << g << ", " << b;
    // Equality is allowed, since close levels may round to the same output.
    EXPECT_GE(static_cast<int>(g), previous) << "grey " << levels[i] << " darker than the one below it";
    previous = g;
  }
  // Black stays black and white white.
  EXPECT_LE(out[1], 2);
  // The index picks the green sample of the last level: 3 * 10 + 1 = 31.
  EXPECT_GE(out[3 * (levels.size() - 1) + 1], 0xFFFF - 2);
}

TEST(formats_profile, is_linear_srgb_with_a_d65_white) {
  const std::vector<uint8_t> profile = linear_srgb_profile();
  expect_linear_srgb(profile);
  expect_neutral_transform(profile);
}

TEST(formats_profile, is_embedded_unchanged_in_each_format) {
  const std::vector<uint8_t> profile = linear_srgb_profile();
  for (TFormat format : {TFormat::tiff, TFormat::png}) {
    SCOPED_TRACE(format_name(format));
    const TPicture& p = picture(format, 70, 45);
    const std::vector<uint8_t> embedded = embedded_profile(format, p.path);
    EXPECT_TRUE(embedded == profile) << "embedded " << embedded.size() << " bytes, made " << profile.size();
    expect_linear_srgb(embedded);
    expect_neutral_transform(embedded);
  }
}

TEST(formats_profile, is_left_out_when_empty) {
  const std::vector<TRgb16> plane = make_plane(70, 45);
  for (TFormat format : {TFormat::tiff, TFormat::png}) {
    SCOPED_TRACE(format_name(format));
    const std::string name = std::string("no-profile.") + extension(format);
    const TWritten written = write_file(format, name, plane, 70, 45, {});
    ASSERT_TRUE(written.ok);
    EXPECT_TRUE(embedded_profile(format, temp_path(name)).empty());
    const TWritten with = write_file(format, std::string("with-profile.") + extension(format), plane, 70, 45,
                                     linear_srgb_profile());
    // The reader also returns nothing for a file it cannot read, so the size gives a second sign
    // that the profile is what differs between the two files.
    EXPECT_GT(with.bytes.size(), written.bytes.size());
  }
}

TEST(formats_profile, gives_the_same_bytes_on_every_call_and_thread) {
  const std::vector<uint8_t> first = linear_srgb_profile();
  // An ICC header is 128 bytes long. The direct reads below go no further than byte 29, so this
  // check keeps them in range.
  ASSERT_GE(first.size(), 128u);
  EXPECT_TRUE(linear_srgb_profile() == first);
  std::vector<uint8_t> from_threads[2];
  // Each thread writes its own array element and both are joined before the comparison, so the
  // test itself adds no data race.
  std::thread a([&] { from_threads[0] = linear_srgb_profile(); });
  std::thread b([&] { from_threads[1] = linear_srgb_profile(); });
  a.join();
  b.join();
  EXPECT_TRUE(from_threads[0] == first);
  EXPECT_TRUE(from_threads[1] == first);

  // The size field holds the size, and the creation date is fixed rather
  // than the clock's (which lcms2 would write).
  EXPECT_EQ(uint32_t{first[0]} << 24 | uint32_t{first[1]} << 16 | uint32_t{first[2]} << 8 | first[3], first.size());
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The ICC header keeps its creation date from byte 24 on, as big-endian 16-bit numbers beginning
  // with year, month and day. The tm fields count years from 1900 and months from 0, hence the
  // additions below.
  const unsigned year = test::be16(first, 24), month = test::be16(first, 26), day = test::be16(first, 28);
  EXPECT_FALSE(year == static_cast<unsigned>(utc.tm_year + 1900) && month == static_cast<unsigned>(utc.tm_mon + 1) &&
               day == static_cast<unsigned>(utc.tm_mday))
      << "the header carries today's date";
}

TEST(formats_profile, carries_the_id_of_its_bytes) {
  const std::vector<uint8_t> profile = linear_srgb_profile();
  TIcc icc = open_icc(profile);
  ASSERT_NE(icc.handle, nullptr);
  cmsUInt8Number stored[16], computed[16];
  // The stored ID has to be read first: cmsMD5computeID puts its result into the same header field
  // of the open handle, and reading later would compare the computed value with itself.
  cmsGetHeaderProfileID(icc.handle, stored);
  // An ID of all zeros means in ICC terms that none was computed.
  EXPECT_FALSE(std::all_of(stored, stored + 16, [](cmsUInt8Number b) { return b == 0; }));
  ASSERT_TRUE(cmsMD5computeID(icc.handle));
  cmsGetHeaderProfileID(icc.handle, computed);
  EXPECT_EQ(0, std::memcmp(stored, computed, 16));
}

// ---- Descriptors ----------------------------------------------------------

// Collects everything a pipe carries, on a thread of its own, while the
// writer fills it.
std::vector<uint8_t> write_through_pipe(TFormat format, const std::vector<TRgb16>& plane, int32_t width,
                                        int32_t height, const std::vector<uint8_t>& profile, bool* ok) {
  int fds[2];
  std::vector<uint8_t> got;
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe";
    return got;
  }
  // A pipe holds only a limited amount, and the large picture has over 11 million sample bytes.
  // Without a reader running alongside, the writer would block for good once the pipe is full.
  std::thread reader([&] {
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
  });
  const std::vector<uint32_t> chunks = {1, 7};
  *ok = write_chunks(format, fds[1], plane, width, height, profile, chunks);
  // The reader's loop ends when read gives 0, which happens only once the writing end is closed.
  // Joining before this close would wait forever. The reader appends to got until the join, so it
  // may not be used earlier.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  return got;
}

TEST(formats_descriptors, a_pipe_gets_the_same_bytes_as_a_file) {
  const std::vector<TRgb16> plane = make_plane(1616, 1204);
  const std::vector<uint8_t> profile = linear_srgb_profile();
  for (TFormat format : {TFormat::tiff, TFormat::png}) {
    SCOPED_TRACE(format_name(format));
    const TWritten file = write_file(format, std::string("pipe-ref.") + extension(format), plane, 1616, 1204, profile);
    ASSERT_TRUE(file.ok);
    bool ok = false;
    const std::vector<uint8_t> piped = write_through_pipe(format, plane, 1616, 1204, profile, &ok);
    EXPECT_TRUE(ok);
    // Checked apart from the contents so that a failure shows both lengths.
    EXPECT_EQ(piped.size(), file.bytes.size());
    EXPECT_TRUE(piped == file.bytes);
  }
}

TEST(formats_descriptors, a_regular_file_is_written_from_its_position_like_write) {
  const std::vector<TRgb16> plane = make_plane(70, 45);
  const std::vector<uint8_t> profile = linear_srgb_profile();
  for (TFormat format : {TFormat::tiff, TFormat::png}) {
    SCOPED_TRACE(format_name(format));
    const TWritten alone = write_file(format, std::string("alone.") + extension(format), plane, 70, 45, profile);
    ASSERT_TRUE(alone.ok);

    // An old, longer file, and a descriptor that is not at its start: the
    // picture goes where write() would put it, and leaves the position
    // after itself.
    const std::string path = temp_path(std::string("reused.") + extension(format));
    // The filler is three times the picture's length, so a truncated file or a stray write beyond
    // the picture shows up in the comparison of the whole file.
    test::write_file(path, std::vector<uint8_t>(alone.bytes.size() * 3, 0xA5));
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Moves the position to byte 4. The picture must still equal the one written alone, so the
    // offsets inside a TIFF count from the picture's first byte and not from the start of the
    // file.
    ASSERT_EQ(write(fd, "HEAD", 4), 4);
    EXPECT_TRUE(write_whole(format, fd, plane, 70, 45, profile));
    // Whatever comes next follows the picture.
    ASSERT_EQ(write(fd, "TAIL", 4), 4);
    close(fd);
    // For a picture of L bytes the file holds HEAD at 0, the picture from 4, TAIL at 4 + L, and
    // untouched filler up to 3 * L.
    std::vector<uint8_t> expected(alone.bytes.size() * 3, 0xA5);
    std::memcpy(expected.data(), "HEAD", 4);
    std::copy(alone.bytes.begin(), alone.bytes.end(), expected.begin() + 4);
    std::memcpy(expected.data() + 4 + alone.bytes.size(), "TAIL", 4);
    EXPECT_TRUE(read_file(path) == expected);
  }
}

// Runs step with standard error going to a file, and gives what it printed.
template <typename TStep>
std::string stderr_of(TStep step) {
  const std::string path = temp_path("stderr-capture");
  const int capture = create(path);
  // The original descriptor is saved before being replaced, so it can be put back. Redirecting the
  // descriptor itself also catches what C libraries print, which swapping a C++ stream buffer
  // would miss.
  const int saved = dup(STDERR_FILENO);
  dup2(capture, STDERR_FILENO);
  close(capture);
  // An ASSERT inside step returns only from step, so standard error is restored afterwards. An
  // exception leaving step would skip that.
  step();
  dup2(saved, STDERR_FILENO);
  close(saved);
  const std::vector<uint8_t> bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

struct TFailureCase {
  const char* name;
  // A function and not a descriptor, so the target is opened while the test runs, afresh for each
  // format.
  int (*open_target)();  // the descriptor to write to
  bool opened;           // whether it is ours to close
};

// On Linux this device opens normally but every write to it fails as if the disk were full.
int open_dev_full() { return open("/dev/full", O_WRONLY); }
int open_read_only() {
  const std::string path = temp_path("read-only-target");
  // The file must exist before it is opened, since O_RDONLY alone does not create it. Opening
  // succeeds and only writing fails, so the failure appears inside the writer.
  test::write_file(path, {1, 2, 3});
  return open(path.c_str(), O_RDONLY);
}
int not_open() { return 1 << 20; }  // far above any open descriptor

const TFailureCase failure_cases[] = {{"dev_full", open_dev_full, true},
                                      {"read_only_file", open_read_only, true},
                                      {"not_a_descriptor", not_open, false}};

void PrintTo(const TFailureCase& c, std::ostream* os) { *os << c.name; }

class formats_failures : public ::testing::TestWithParam<TFailureCase> {};

TEST_P(formats_failures, a_failing_descriptor_gives_false_silently) {
  const std::vector<TRgb16> plane = make_plane(1616, 1204);
  const std::vector<uint8_t> profile = linear_srgb_profile();
  for (TFormat format : {TFormat::tiff, TFormat::png}) {
    SCOPED_TRACE(format_name(format));
    const int fd = GetParam().open_target();
    ASSERT_GE(fd, 0);
    // Both start as true, so the expectations below can pass only if the writers really returned
    // false.
    bool whole = true, chunks = true;
    // libtiff and libpng print their errors to standard error by default, so an empty capture
    // shows that such messages do not get through.
    const std::string printed = stderr_of([&] {
      whole = write_whole(format, fd, plane, 1616, 1204, profile);
      chunks = write_chunks(format, fd, plane, 1616, 1204, profile, {1, 7});
    });
    // The descriptor that was never opened must not be closed here.
    if (GetParam().opened) close(fd);
    EXPECT_FALSE(whole);
    EXPECT_FALSE(chunks);
    EXPECT_EQ(printed, "");
  }
}

INSTANTIATE_TEST_SUITE_P(targets, formats_failures, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<TFailureCase>& info) { return std::string(info.param.name); });

TEST(formats_rows, a_wrong_row_count_or_size_gives_false) {
  const std::vector<TRgb16> plane = make_plane(70, 45);
  const std::vector<uint8_t> profile = linear_srgb_profile();
  for (TFormat format : {TFormat::tiff, TFormat::png}) {
    SCOPED_TRACE(format_name(format));
    const bool tiff = format == TFormat::tiff;
    const std::string path = temp_path(std::string("rows.") + extension(format));
    std::string printed = stderr_of([&] {
      // Too few rows: the end refuses.
      int fd = create(path);
      TTiffWriter t;
      TPngWriter p;
      // One row more is announced than the plane holds, so all 45 real rows are accepted and only
      // the end can notice the gap.
      ASSERT_TRUE(tiff ? tiff_begin(t, fd, 70, 46, profile) : png_begin(p, fd, 70, 46, profile));
      EXPECT_TRUE(tiff ? tiff_rows(t, plane.data(), 45) : png_rows(p, plane.data(), 45));
      EXPECT_FALSE(tiff ? tiff_end(t) : png_end(p));
      close(fd);
      // Rows beyond the height are refused, and take nothing: the rows
      // that fit still make the picture.
      fd = create(path);
      // The same writer objects are begun again after a failed end, so they must be reusable. Now
      // 44 rows are announced for a plane of 45.
      ASSERT_TRUE(tiff ? tiff_begin(t, fd, 70, 44, profile) : png_begin(p, fd, 70, 44, profile));
      EXPECT_FALSE(tiff ? tiff_rows(t, plane.data(), 45) : png_rows(p, plane.data(), 45));
      EXPECT_TRUE(tiff ? tiff_rows(t, plane.data(), 44) : png_rows(p, plane.data(), 44));
      // The picture is already full at this point, so even a single further row is refused, and
      // the end must still succeed after that.
      EXPECT_FALSE(tiff ? tiff_rows(t, plane.data(), 1) : png_rows(p, plane.data(), 1));
      EXPECT_TRUE(tiff ? tiff_end(t) : png_end(p));
      // Discarding twice, and after the end, is harmless.
      tiff_discard(t);
      tiff_discard(t);
      png_discard(p);
      png_discard(p);
      // No picture of a side below 1.
      for (const auto& size : {std::pair<int32_t, int32_t>{0, 45}, {70, 0}, {-1, 45}, {70, -5}})
        EXPECT_FALSE(tiff ? tiff_begin(t, fd, size.first, size.second, profile)
                          : png_begin(p, fd, size.first, size.second, profile));
      // Closed only now, so the refusals above come from the size and not from a bad descriptor.
      close(fd);
    });
    EXPECT_EQ(printed, "");
  }
}

}  // namespace
