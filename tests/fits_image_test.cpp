// The FITS image reader on small files made card by card here, so every
// case (depth, scaling, axes, an extension, a bad value) is the one named.

#include <cmath>
#include <cstring>
#include <limits>

#include "fits/image_reader.h"
#include "fits_files.h"
#include "support.h"

namespace {

using cmyg2psd::TFitsImageFile;
using test::TBytes;
using test::TCard;
using test::data_of_float;
using test::data_of_int16;
using test::header;
using test::image_cards;
using test::join;

// Failures here are reported with EXPECT because gtest's ASSERT macros return without a value and
// can not stand in a function that returns one. After a failed write the path still goes back to
// the caller.
std::string write_case(const std::string& name, const TBytes& bytes) {
  const std::string path = test::temp_path(name);
  EXPECT_TRUE(test::write_file(path, bytes));
  return path;
}

// Opens the file, takes the size from the opened file, reads all rows in one call from row 0 and
// closes it again. The size goes out through width and height, so a test can check it apart from
// the samples, which come back row after row.
std::vector<float> read_all(const std::string& path, int32_t& width, int32_t& height) {
  TFitsImageFile file;
  std::string reason;
  EXPECT_TRUE(cmyg2psd::open_fits_image(path.c_str(), file, reason)) << reason;
  width = file.width;
  height = file.height;
  // Both factors are widened before they are multiplied, so the product is not computed in 32
  // bits.
  std::vector<float> out(static_cast<size_t>(file.width) * static_cast<size_t>(file.height));
  EXPECT_TRUE(cmyg2psd::read_fits_rows(file, 0, file.height, out.data(), reason)) << reason;
  cmyg2psd::close_fits_image(file);
  return out;
}

TEST(fits_image, unsigned_16_bit_through_bzero_reads_as_its_counts) {
  std::vector<TCard> cards = image_cards("16", 2, {3, 2});
  cards.push_back({"BZERO", "32768"});
  cards.push_back({"BSCALE", "1"});
  // Each stored value v must read as v * 1 + 32768: -32768 gives 0, 0 gives 32768, 32767 gives
  // 65535 and -28672 gives 4096. Leaving BZERO out would already fail at the first sample.
  const std::string path = write_case("u16.fits", join(header(cards), data_of_int16({-32768, -32767, 0, 32767, -28672, -32000})));
  int32_t width = 0, height = 0;
  const std::vector<float> values = read_all(path, width, height);
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
  EXPECT_EQ(values, (std::vector<float>{0, 1, 32768, 65535, 4096, 768}));
}

TEST(fits_image, float_image_in_the_first_extension_reads_row_by_row) {
  // As astropy writes a CCDData: an empty primary HDU, the image after it.
  TBytes primary = header({{"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", "0"}, {"EXTEND", "T"}});
  std::vector<TCard> ext{{"XTENSION", "'IMAGE   '"}, {"BITPIX", "-32"}, {"NAXIS", "2"}, {"NAXIS1", "2"},
                         {"NAXIS2", "3"}, {"PCOUNT", "0"}, {"GCOUNT", "1"}};
  const std::string path =
      write_case("ext.fits", join(join(primary, header(ext)), data_of_float({0.5f, 1.25f, -3, 4095, 7, 1e-3f})));
  TFitsImageFile file;
  std::string reason;
  ASSERT_TRUE(cmyg2psd::open_fits_image(path.c_str(), file, reason)) << reason;
  float row[2];
  // One row, starting at row 1: with NAXIS1 = 2 it begins at sample 1 * 2 = 2, so -3 and 4095 come
  // back.
  ASSERT_TRUE(cmyg2psd::read_fits_rows(file, 1, 1, row, reason)) << reason;
  EXPECT_EQ(row[0], -3);
  EXPECT_EQ(row[1], 4095);
  // Asks for rows 2 and 3 where the image ends with row 2. The refusal has to come before samples
  // are stored, since row holds two floats and two rows are four.
  EXPECT_FALSE(cmyg2psd::read_fits_rows(file, 2, 2, row, reason));
  cmyg2psd::close_fits_image(file);
}

TEST(fits_image, refuses_what_is_not_a_plane_of_16_bit_or_float_samples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct TCase {
    const char* name;
    TBytes bytes;
    const char* reason;  // a part of the reason
    bool at_open;        // refused by the open, else by the read
  } cases[] = {
      {"cube.fits", join(header(image_cards("16", 3, {2, 2, 2})), data_of_int16(std::vector<int16_t>(8))),
       "image of 3 axes, not 2", true},
      {"line.fits", join(header(image_cards("16", 1, {4})), data_of_int16(std::vector<int16_t>(4))),
       "image of 1 axes, not 2", true},
      {"int32.fits", join(header(image_cards("32", 2, {2, 2})), data_of_float(std::vector<float>(4))),
       "BITPIX 32", true},
      {"double.fits", join(header(image_cards("-64", 2, {2, 1})), data_of_float(std::vector<float>(4))),
       "BITPIX -64", true},
      {"empty.fits", header({{"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", "0"}}), "holds no image", true},
      {"huge.fits", join(header(image_cards("16", 2, {2000000000, 2000000000})), data_of_int16({0})),
       "too large", true},
      {"nan.fits", join(header(image_cards("-32", 2, {2, 2})), data_of_float({1, 2, nan, 4})),
       "not a finite number at column 0, row 1", false},
      {"inf.fits", join(header(image_cards("-32", 2, {2, 2})), data_of_float({1, 2, 3, -INFINITY})),
       "not a finite number at column 1, row 1", false},
      {"short.fits", TBytes(header(image_cards("-32", 2, {100, 100}))), "can not be read", false},
      {"text.fits", test::bytes_of("not a FITS file at all\n"), "can not be opened as FITS", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_case(c.name, c.bytes);
    TFitsImageFile file;
    std::string reason;
    const bool opened = cmyg2psd::open_fits_image(path.c_str(), file, reason);
    // A mismatch is reported but does not end the loop, so a file that opened against expectation
    // is still closed below.
    EXPECT_EQ(opened, !c.at_open);
    if (opened) {
      // huge.fits must not get this far, as 2000000000 x 2000000000 floats could not be allocated.
      // For short.fits the header alone gives the size, 10000 floats, though no data follow it.
      std::vector<float> out(static_cast<size_t>(file.width) * static_cast<size_t>(file.height));
      EXPECT_FALSE(cmyg2psd::read_fits_rows(file, 0, file.height, out.data(), reason));
      cmyg2psd::close_fits_image(file);
    }
    // Whichever call refused has filled reason. In nan.fits the bad value is sample 2 of an image
    // 2 wide, hence column 2 % 2 = 0 and row 2 / 2 = 1.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos);
    // Checked on both paths: a failed open must leave no handle behind, and the close must reset
    // the one it releases.
    EXPECT_EQ(file.handle, nullptr);
  }
}

}  // namespace
