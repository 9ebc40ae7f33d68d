/*
 * Makes the header, the padding length and the big-endian sample bytes of a master frame's FITS
 * file. The header starts as a one-pixel image in a CFITSIO memory file, is copied out by
 * fits_take_header and only then given the real axes. The functions share no state, and the float
 * data never passes through CFITSIO.
 */
#include "fits/master.h"

#include <cstring>
#include <string>

#include "cmyg2psd/version.h"
#include "fits/cfitsio.h"
#include "fits/memfile.h"
#include "fits/writer.h"

namespace cmyg2psd {

namespace {

const char* kind_name(TMasterFrameKind kind) {
  switch (kind) {
    case TMasterFrameKind::bias: return "bias";
    case TMasterFrameKind::dark: return "dark";
    case TMasterFrameKind::flat: return "flat";
  }
  return "";
}

const char* combine_name(TCombine combine) {
  switch (combine) {
    case TCombine::median: return "median";
    case TCombine::mean: return "mean";
    case TCombine::sigma_clip: return "sigma-clip";
  }
  return "";
}

}  // namespace

std::vector<uint8_t> fits_master_header(const TMasterHeader& m) {
  // Made for a 1 x 1 image and given the frame's axes after, as the
  // picture's header is, so CFITSIO never holds the data.
  const TCfitsio* loaded = cfitsio();
  if (!loaded) return {};
  const TCfitsio& f = *loaded;
  // CFITSIO's calls do nothing once status is above zero, so the keywords need no check each: the
  // first failure is still there when fits_take_header looks.
  int status = 0;
  TMemFits fits(f, status);
  long axes[2] = {1, 1};
  f.create_img(fits.file, FLOAT_IMG, 2, axes, &status);
  f.write_key_str(fits.file, "IMAGETYP", kind_name(m.options.kind), "master frame: bias, dark or flat", &status);
  f.write_key_lng(fits.file, "NCOMBINE", static_cast<LONGLONG>(m.frames), "frames combined", &status);
  f.write_key_str(fits.file, "COMBINE", combine_name(m.options.combine), "median, mean or sigma-clip, per sample",
                  &status);
  // The clipping settings are written only when clipping combined the frames. A count of -15 asks
  // CFITSIO for 15 significant digits, not 15 decimals.
  if (m.options.combine == TCombine::sigma_clip) {
    f.write_key_dbl(fits.file, "CLIPSIG", m.options.sigma, -15, "kept within centre +- CLIPSIG x std dev", &status);
    f.write_key_lng(fits.file, "CLIPITER", m.options.iterations, "rounds of clipping at most", &status);
    f.write_key_str(fits.file, "CLIPCENT", m.options.centre == TClipCentre::median ? "median" : "mean",
                    "centre of the clipping", &status);
    f.write_key_str(fits.file, "CLIPSPRD", m.options.spread == TClipSpread::std ? "std" : "mad-std",
                    "spread of the clipping", &status);
  }
  if (m.options.kind == TMasterFrameKind::flat)
    f.write_key_dbl(fits.file, "FLATLEVL", m.flat_level, -15, "each frame scaled to this mean of their medians",
                    &status);
  f.write_key_str(fits.file, "ROWORDER", "TOP-DOWN", "the first row is the top of the frame", &status);
  const std::string creator = std::string("cmyg-master ") + CMYG2PSD_VERSION;
  f.write_key_str(fits.file, "CREATOR", creator.c_str(), "the program that wrote this file", &status);
  std::vector<uint8_t> header = fits_take_header(fits, status);
  if (header.empty()) return {};
  if (!fits_set_axes(f, header, m.width, m.height)) return {};
  return header;
}

uint64_t fits_master_padding(int32_t width, int32_t height) {
  const uint64_t data = 4 * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  // The outer remainder gives 0, not a whole block, when the data ends on a block. At 100 x 100
  // the data is 40000 bytes, 2560 of them in the last block of 2880, so 320 zeros follow.
  return (fits_block - data % fits_block) % fits_block;
}

void put_fits_floats(const float* values, size_t n, uint8_t* bytes) {
  for (size_t i = 0; i < n; ++i) {
    // Shifting an integer copy gives the same order on any host: 1.0f is 0x3f800000 and goes out
    // as 3f 80 00 00.
    uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    bytes[4 * i] = static_cast<uint8_t>(bits >> 24);
    bytes[4 * i + 1] = static_cast<uint8_t>(bits >> 16);
    bytes[4 * i + 2] = static_cast<uint8_t>(bits >> 8);
    bytes[4 * i + 3] = static_cast<uint8_t>(bits);
  }
}

}  // namespace cmyg2psd
