#include "fits/writer.h"

#include "fits/cfitsio.h"
#include "fits/memfile.h"

#include <cstring>
#include <string>

#include "cmyg2psd/version.h"
#include "common/sizes.h"
#include "convert/provenance.h"

namespace cmyg2psd {

namespace {

// A header holds printable ASCII alone.
std::string ascii(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c < 0x20 || c > 0x7E) c = '?';
  return out;
}

// The provenance's keywords, those the header does not hold already.
void write_provenance(const TCfitsio& f, fitsfile* file, const TProvenance& provenance, int* status) {
  bool long_text = false;
  for (const TProvenanceValue& v : provenance_values(provenance)) {
    if (v.keyword.empty()) continue;
    for (size_t i = 0; i < v.values.size(); ++i) {
      const std::string key = v.keyword + (v.suffixes ? v.suffixes[i] : "");
      std::string value = ascii(v.values[i]);
      // FITS dates are UTC without saying so.
      if (key == "DATE" && !value.empty() && value.back() == 'Z') value.pop_back();
      if (v.kind == TValueKind::text) {
        // Longer than one card holds: the long-string convention.
        long_text = long_text || value.size() > 68;
        f.write_key_longstr(file, key.c_str(), value.c_str(), v.meaning.c_str(), status);
        continue;
      }
      const std::string number = v.kind == TValueKind::flag ? (value == "True" ? "T" : "F") : value;
      char card[FLEN_CARD];
      f.make_key(const_cast<char*>(key.c_str()), const_cast<char*>(number.c_str()),
                 const_cast<char*>(v.meaning.c_str()), card, status);
      f.write_record(file, card, status);
    }
  }
  if (long_text) f.write_longstr_warning(file, status);
}

// What the picture's header says of it, a cube's or a compressed one's:
// its form and, unless null, the provenance.
void write_picture_keys(const TCfitsio& f, fitsfile* file, bool display, int planes, const TProvenance* provenance,
                        int* status) {
  if (planes != 1) f.write_comment(file, "Axis 3 holds the planes red, green and blue.", status);
  f.write_key_str(file, "ROWORDER", "TOP-DOWN", "the first row is the top of the picture", status);
  f.write_key_str(file, "CMYGREND", display ? "display" : "linear",
                  display ? "rendered for display, the sRGB curve" : "linear light", status);
  const std::string creator = std::string("cmyg2psd ") + CMYG2PSD_VERSION;
  f.write_key_str(file, "CREATOR", creator.c_str(), "the program that wrote this file", status);
  if (provenance) write_provenance(f, file, *provenance, status);
}

}  // namespace

std::vector<uint8_t> fits_tiles_header(int32_t width, int32_t height, int depth, bool display, int planes,
                                       const TProvenance* provenance, uint64_t tiles, uint64_t heap_bytes,
                                       uint64_t longest_tile) {
  // As for a cube, the table is made one row long and its counts made
  // again: CFITSIO would pad a memory file to the whole table.
  const TCfitsio* loaded = cfitsio();
  if (!loaded) return {};
  const TCfitsio& f = *loaded;
  int status = 0;
  TMemFits fits(f, status);
  f.create_img(fits.file, BYTE_IMG, 0, nullptr, &status);
  char type[] = "COMPRESSED_DATA";
  char form[] = "1PB";
  char* types[] = {type};
  char* forms[] = {form};
  f.create_tbl(fits.file, BINARY_TBL, 1, 1, types, forms, nullptr, "COMPRESSED_IMAGE", &status);
  f.write_key_log(fits.file, "ZIMAGE", 1, "a tile-compressed image", &status);
  f.write_key_lng(fits.file, "ZBITPIX", depth == 8 ? 8 : 16, "bits a sample of the image", &status);
  f.write_key_lng(fits.file, "ZNAXIS", planes == 1 ? 2 : 3, "axes of the image", &status);
  f.write_key_lng(fits.file, "ZNAXIS1", width, "its width", &status);
  f.write_key_lng(fits.file, "ZNAXIS2", height, "its height", &status);
  if (planes != 1) f.write_key_lng(fits.file, "ZNAXIS3", planes, "its planes", &status);
  f.write_key_lng(fits.file, "ZTILE1", width, "a tile is one row", &status);
  f.write_key_lng(fits.file, "ZTILE2", 1, "of one plane", &status);
  if (planes != 1) f.write_key_lng(fits.file, "ZTILE3", 1, "", &status);
  f.write_key_str(fits.file, "ZCMPTYPE", "RICE_1", "lossless Rice compression", &status);
  f.write_key_str(fits.file, "ZNAME1", "BLOCKSIZE", "", &status);
  f.write_key_lng(fits.file, "ZVAL1", 32, "samples a block", &status);
  f.write_key_str(fits.file, "ZNAME2", "BYTEPIX", "", &status);
  f.write_key_lng(fits.file, "ZVAL2", depth == 8 ? 1 : 2, "bytes a sample", &status);
  if (depth != 8) {
    f.write_key_lng(fits.file, "BZERO", 32768, "unsigned samples, as in a plain image", &status);
    f.write_key_lng(fits.file, "BSCALE", 1, "", &status);
  }
  write_picture_keys(f, fits.file, display, planes, provenance, &status);
  std::vector<uint8_t> header = fits_take_header(fits, status);
  if (header.empty()) return {};
  const std::string longest = "'1PB(" + std::to_string(longest_tile) + ")'";
  if (!fits_set_card(f, header, "NAXIS2", std::to_string(tiles)) ||
      !fits_set_card(f, header, "PCOUNT", std::to_string(heap_bytes)) || !fits_set_card(f, header, "TFORM1", longest))
    return {};
  return header;
}

std::vector<uint8_t> fits_header(int32_t width, int32_t height, int depth, bool display, int planes,
                                 const TProvenance* provenance) {
  // CFITSIO pads the data unit of a memory file to its full size when the
  // header is flushed, which for a large frame is the whole picture in
  // memory: it makes the header of a 1 x 1 x 3 cube, whose cards are the
  // same but for the first two axes, and those are made again at the
  // frame's size by CFITSIO's own card formatting.
  const TCfitsio* loaded = cfitsio();
  if (!loaded) return {};
  const TCfitsio& f = *loaded;
  int status = 0;
  TMemFits fits(f, status);
  // One plane is an image of two axes: the sample plane itself.
  long axes[3] = {1, 1, 3};
  f.create_img(fits.file, depth == 8 ? BYTE_IMG : USHORT_IMG, planes == 1 ? 2 : 3, axes, &status);
  write_picture_keys(f, fits.file, display, planes, provenance, &status);
  std::vector<uint8_t> header = fits_take_header(fits, status);
  if (header.empty()) return {};
  if (!fits_set_axes(f, header, width, height)) return {};
  return header;
}

uint64_t fits_data_padding(int32_t width, int32_t height, int depth, int planes) {
  const uint64_t data =
      static_cast<uint64_t>(planes) * static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * (depth == 8 ? 1 : 2);
  return (fits_block - data % fits_block) % fits_block;
}

uint64_t fits_size(int32_t width, int32_t height, int depth, bool display, int planes,
                   const TProvenance* provenance) {
  TFrameSizes sizes;
  if (!frame_sizes(width, height, sizes)) return 0;
  const std::vector<uint8_t> header = fits_header(width, height, depth, display, planes, provenance);
  if (header.empty()) return 0;
  const uint64_t data = sizes.pixels * static_cast<uint64_t>(planes) * (depth == 8 ? 1 : 2);
  return header.size() + data + fits_data_padding(width, height, depth, planes);
}

}  // namespace cmyg2psd
