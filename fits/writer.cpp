#include "fits/writer.h"

#include "fits/cfitsio.h"
#include "fits/memfile.h"

#include <cstdlib>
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

}  // namespace

std::vector<uint8_t> fits_header(int32_t width, int32_t height, int depth, bool display,
                                 const TProvenance* provenance) {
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
  long axes[3] = {1, 1, 3};
  f.create_img(fits.file, depth == 8 ? BYTE_IMG : USHORT_IMG, 3, axes, &status);
  f.write_comment(fits.file, "Axis 3 holds the planes red, green and blue.", &status);
  f.write_key_str(fits.file, "ROWORDER", "TOP-DOWN", "the first row is the top of the picture", &status);
  f.write_key_str(fits.file, "CMYGREND", display ? "display" : "linear",
                  display ? "rendered for display, the sRGB curve" : "linear light", &status);
  const std::string creator = std::string("cmyg2psd ") + CMYG2PSD_VERSION;
  f.write_key_str(fits.file, "CREATOR", creator.c_str(), "the program that wrote this file", &status);
  if (provenance) write_provenance(f, fits.file, *provenance, &status);
  std::vector<uint8_t> header = fits_take_header(fits, status);
  if (header.empty()) return {};
  if (!fits_set_axis(f, header, "NAXIS1", width) || !fits_set_axis(f, header, "NAXIS2", height)) return {};
  return header;
}

uint64_t fits_data_padding(int32_t width, int32_t height, int depth) {
  const uint64_t data = 3 * static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * (depth == 8 ? 1 : 2);
  return (fits_block - data % fits_block) % fits_block;
}

uint64_t fits_size(int32_t width, int32_t height, int depth, bool display, const TProvenance* provenance) {
  TFrameSizes sizes;
  if (!frame_sizes(width, height, sizes)) return 0;
  const std::vector<uint8_t> header = fits_header(width, height, depth, display, provenance);
  if (header.empty()) return 0;
  return header.size() + (depth == 8 ? sizes.pixels * 3 : sizes.rgb_bytes) + fits_data_padding(width, height, depth);
}

}  // namespace cmyg2psd
