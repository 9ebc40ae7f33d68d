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

// CFITSIO makes the image's first cards (SIMPLE to BSCALE, and two lines
// on the standard: 11 of them today) and the long-string convention's
// warning (LONGSTRN and four lines); room for a version's few more.
constexpr uint64_t cfitsio_image_cards = 16;
constexpr uint64_t longstr_warning_cards = 8;
constexpr uint64_t card_bytes = 80;

// A text value's pieces under the long-string convention, quotes doubled:
// one piece when it fits a card, else pieces of at most 67 characters and a
// last of at most 68, a doubled quote never split. Made here, not by
// CFITSIO, whose own split never ends on a name that is mostly quotes.
std::vector<std::string> string_pieces(const std::string& value) {
  size_t left = 0;
  for (char c : value) left += c == '\'' ? 2 : 1;
  std::vector<std::string> pieces(1);
  for (char c : value) {
    const size_t unit = c == '\'' ? 2 : 1;
    // The rest fits this piece if it can be the last; else it is cut at 67,
    // where its '&' goes.
    if (pieces.back().size() + left > 68 && pieces.back().size() + unit > 67) pieces.emplace_back();
    pieces.back().append(unit, c);
    left -= unit;
  }
  return pieces;
}

// The text value in pieces, of string_pieces(value): one card, or a card
// and its CONTINUE cards, the meaning on the last.
void write_text(const TCfitsio& f, fitsfile* file, const std::string& key, const std::string& value,
                const std::vector<std::string>& pieces, const std::string& meaning, int* status) {
  if (pieces.size() == 1) {
    f.write_key_str(file, key.c_str(), value.c_str(), meaning.c_str(), status);
    return;
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    std::string quoted = "'" + pieces[i] + (last ? "'" : "&'");
    std::string name = i == 0 ? key : "CONTINUE";
    std::string comment = last ? meaning : "";
    char card[FLEN_CARD];
    f.make_key(&name[0], &quoted[0], &comment[0], card, status);
    if (i > 0) card[8] = card[9] = ' ';  // CONTINUE takes no '='
    f.write_record(file, card, status);
  }
}

// The provenance's values as they go into a header, those the header does
// not hold already: key, text and kind.
struct TKeyValue {
  std::string key;
  std::string value;
  const TProvenanceValue* from;
};

std::vector<TKeyValue> provenance_keys(const std::vector<TProvenanceValue>& values) {
  std::vector<TKeyValue> keys;
  for (const TProvenanceValue& v : values) {
    if (v.keyword.empty()) continue;
    for (size_t i = 0; i < v.values.size(); ++i) {
      const std::string key = v.keyword + (v.suffixes ? v.suffixes[i] : "");
      std::string value = ascii(v.values[i]);
      // FITS dates are UTC without saying so.
      if (key == "DATE" && !value.empty() && value.back() == 'Z') value.pop_back();
      if (v.kind == TValueKind::flag) value = value == "True" ? "T" : "F";
      keys.push_back({key, value, &v});
    }
  }
  return keys;
}

void write_provenance(const TCfitsio& f, fitsfile* file, const TProvenance& provenance, int* status) {
  bool long_text = false;
  const std::vector<TProvenanceValue> values = provenance_values(provenance);
  for (const TKeyValue& k : provenance_keys(values)) {
    if (k.from->kind == TValueKind::text) {
      const std::vector<std::string> pieces = string_pieces(k.value);
      long_text = long_text || pieces.size() > 1;
      write_text(f, file, k.key, k.value, pieces, k.from->meaning, status);
      continue;
    }
    char card[FLEN_CARD];
    f.make_key(const_cast<char*>(k.key.c_str()), const_cast<char*>(k.value.c_str()),
               const_cast<char*>(k.from->meaning.c_str()), card, status);
    f.write_record(file, card, status);
  }
  if (long_text) f.write_longstr_warning(file, status);
}

// The cards write_picture_keys writes: its own exactly, and at most
// longstr_warning_cards for CFITSIO's warning.
uint64_t picture_key_cards(int planes, const TProvenance* provenance) {
  uint64_t cards = (planes != 1 ? 1 : 0) + 3;
  if (!provenance) return cards;
  bool long_text = false;
  const std::vector<TProvenanceValue> values = provenance_values(*provenance);
  for (const TKeyValue& k : provenance_keys(values)) {
    const uint64_t n = k.from->kind == TValueKind::text ? string_pieces(k.value).size() : 1;
    long_text = long_text || n > 1;
    cards += n;
  }
  return cards + (long_text ? longstr_warning_cards : 0);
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

uint64_t fits_header_bytes(int planes, const TProvenance* provenance) {
  const uint64_t cards = cfitsio_image_cards + picture_key_cards(planes, provenance) + 1;  // and END
  const uint64_t bytes = cards * card_bytes;
  return (bytes + fits_block - 1) / fits_block * fits_block;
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
  // Its size known before CFITSIO is loaded: blank cards up to it.
  if (!fits_pad_header(header, fits_header_bytes(planes, provenance))) return {};
  return header;
}

std::vector<uint8_t> fits_header_placeholder(int planes, const TProvenance* provenance) {
  std::vector<uint8_t> header(static_cast<size_t>(fits_header_bytes(planes, provenance)), ' ');
  static const char simple[] = "SIMPLE  =                    T";
  std::memcpy(header.data(), simple, sizeof simple - 1);
  return header;
}

uint64_t fits_data_padding(int32_t width, int32_t height, int depth, int planes) {
  const uint64_t data =
      static_cast<uint64_t>(planes) * static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * (depth == 8 ? 1 : 2);
  return (fits_block - data % fits_block) % fits_block;
}

uint64_t fits_size(int32_t width, int32_t height, int depth, int planes, const TProvenance* provenance) {
  TFrameSizes sizes;
  if (!frame_sizes(width, height, sizes)) return 0;
  const uint64_t data = sizes.pixels * static_cast<uint64_t>(planes) * (depth == 8 ? 1 : 2);
  return fits_header_bytes(planes, provenance) + data + fits_data_padding(width, height, depth, planes);
}

}  // namespace cmyg2psd
