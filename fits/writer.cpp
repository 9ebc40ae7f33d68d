#include "fits/writer.h"

#include "fits/cfitsio.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmyg2psd/version.h"
#include "common/sizes.h"

namespace cmyg2psd {

namespace {

constexpr size_t card_bytes = 80;

// Frees CFITSIO's memory file however the header ends.
struct TMemFits {
  const TCfitsio& f;
  fitsfile* file = nullptr;
  void* memory = nullptr;
  size_t size = 0;
  explicit TMemFits(const TCfitsio& functions) : f(functions) {}
  TMemFits(const TMemFits&) = delete;
  TMemFits& operator=(const TMemFits&) = delete;
  ~TMemFits() {
    int status = 0;
    if (file) f.close_file(file, &status);
    std::free(memory);
  }
};

// The card text of key in header, or null.
uint8_t* find_card(std::vector<uint8_t>& header, const char* key) {
  char name[9];
  std::memset(name, ' ', 8);
  std::memcpy(name, key, std::strlen(key));
  for (size_t at = 0; at + card_bytes <= header.size(); at += card_bytes)
    if (std::memcmp(header.data() + at, name, 8) == 0) return header.data() + at;
  return nullptr;
}

}  // namespace

bool fits_set_card(std::vector<uint8_t>& header, const char* key, const std::string& text) {
  const TCfitsio* loaded = cfitsio();
  if (!loaded) return false;
  const TCfitsio& f = *loaded;
  uint8_t* card = find_card(header, key);
  if (!card) return false;
  char old_card[FLEN_CARD] = {}, old_value[FLEN_VALUE], comment[FLEN_COMMENT], made[FLEN_CARD];
  std::memcpy(old_card, card, card_bytes);
  int status = 0;
  f.parse_value(old_card, old_value, comment, &status);
  f.make_key(const_cast<char*>(key), const_cast<char*>(text.c_str()), comment, made, &status);
  if (status != 0) return false;
  const size_t n = std::strlen(made);
  std::memset(card, ' ', card_bytes);
  std::memcpy(card, made, n < card_bytes ? n : card_bytes);
  return true;
}

namespace {

// What the picture's header says of it, a cube's or a compressed one's.
void write_picture_keys(const TCfitsio& f, fitsfile* file, bool display, int planes, int* status) {
  if (planes != 1) f.write_comment(file, "Axis 3 holds the planes red, green and blue.", status);
  f.write_key_str(file, "ROWORDER", "TOP-DOWN", "the first row is the top of the picture", status);
  f.write_key_str(file, "CMYGREND", display ? "display" : "linear",
                  display ? "rendered for display, the sRGB curve" : "linear light", status);
  const std::string creator = std::string("cmyg2psd ") + CMYG2PSD_VERSION;
  f.write_key_str(file, "CREATOR", creator.c_str(), "the program that wrote this file", status);
}

// Every header of the memory file up to the data of its last HDU; empty
// after any failure.
std::vector<uint8_t> headers_of(TMemFits& fits, int status) {
  const TCfitsio& f = fits.f;
  f.flush_file(fits.file, &status);
  LONGLONG header_start = 0, data_start = 0, data_end = 0;
  f.get_hduaddrll(fits.file, &header_start, &data_start, &data_end, &status);
  if (status != 0 || data_start <= 0 || static_cast<uint64_t>(data_start) % fits_block != 0 ||
      static_cast<size_t>(data_start) > fits.size)
    return {};
  const auto* bytes = static_cast<const uint8_t*>(fits.memory);
  return std::vector<uint8_t>(bytes, bytes + data_start);
}

}  // namespace

std::vector<uint8_t> fits_tiles_header(int32_t width, int32_t height, int depth, bool display, int planes,
                                       uint64_t tiles, uint64_t heap_bytes, uint64_t longest_tile) {
  // As for a cube, the table is made one row long and its counts made
  // again: CFITSIO would pad a memory file to the whole table.
  const TCfitsio* loaded = cfitsio();
  if (!loaded) return {};
  const TCfitsio& f = *loaded;
  TMemFits fits(f);
  int status = 0;
  f.create_memfile(&fits.file, &fits.memory, &fits.size, fits_block, std::realloc, &status);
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
  write_picture_keys(f, fits.file, display, planes, &status);
  std::vector<uint8_t> header = headers_of(fits, status);
  if (header.empty()) return {};
  const std::string longest = "'1PB(" + std::to_string(longest_tile) + ")'";
  if (!fits_set_card(header, "NAXIS2", std::to_string(tiles)) ||
      !fits_set_card(header, "PCOUNT", std::to_string(heap_bytes)) || !fits_set_card(header, "TFORM1", longest))
    return {};
  return header;
}

std::vector<uint8_t> fits_header(int32_t width, int32_t height, int depth, bool display, int planes) {
  // CFITSIO pads the data unit of a memory file to its full size when the
  // header is flushed, which for a large frame is the whole picture in
  // memory: it makes the header of a 1 x 1 x 3 cube, whose cards are the
  // same but for the first two axes, and those are made again at the
  // frame's size by CFITSIO's own card formatting.
  const TCfitsio* loaded = cfitsio();
  if (!loaded) return {};
  const TCfitsio& f = *loaded;
  TMemFits fits(f);
  int status = 0;
  f.create_memfile(&fits.file, &fits.memory, &fits.size, fits_block, std::realloc, &status);
  // One plane is an image of two axes: the sample plane itself.
  long axes[3] = {1, 1, 3};
  f.create_img(fits.file, depth == 8 ? BYTE_IMG : USHORT_IMG, planes == 1 ? 2 : 3, axes, &status);
  write_picture_keys(f, fits.file, display, planes, &status);
  std::vector<uint8_t> header = headers_of(fits, status);
  if (header.empty()) return {};
  if (!fits_set_card(header, "NAXIS1", std::to_string(width)) || !fits_set_card(header, "NAXIS2", std::to_string(height)))
    return {};
  return header;
}

uint64_t fits_data_padding(int32_t width, int32_t height, int depth, int planes) {
  const uint64_t data = static_cast<uint64_t>(planes) * static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * (depth == 8 ? 1 : 2);
  return (fits_block - data % fits_block) % fits_block;
}

uint64_t fits_size(int32_t width, int32_t height, int depth, bool display, int planes) {
  TFrameSizes sizes;
  if (!frame_sizes(width, height, sizes)) return 0;
  const std::vector<uint8_t> header = fits_header(width, height, depth, display, planes);
  if (header.empty()) return 0;
  const uint64_t data = sizes.pixels * static_cast<uint64_t>(planes) * (depth == 8 ? 1 : 2);
  return header.size() + data + fits_data_padding(width, height, depth, planes);
}

}  // namespace cmyg2psd
