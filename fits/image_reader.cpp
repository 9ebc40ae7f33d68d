#include "fits/image_reader.h"

#include <cmath>
#include <cstring>

#include "common/sizes.h"
#include "fits/cfitsio.h"

namespace cmyg2psd {

namespace {

// CFITSIO's own text for status, as part of a reason.
std::string cfitsio_reason(const TCfitsio& f, const char* what, int status) {
  char text[FLEN_STATUS] = {};
  f.get_errstatus(status, text);
  return std::string(what) + " (CFITSIO: " + text + ")";
}

// Moves to the image: the primary HDU when it holds data, else the first
// image extension that does. False with a reason.
bool find_image(const TCfitsio& f, fitsfile* fits, int& naxis, std::string& reason) {
  int status = 0, hdus = 0;
  if (f.get_num_hdus(fits, &hdus, &status) != 0) {
    reason = cfitsio_reason(f, "can not be read as FITS", status);
    return false;
  }
  for (int hdu = 1; hdu <= hdus; ++hdu) {
    int type = 0;
    if (f.move_abs_hdu(fits, hdu, &type, &status) != 0) {
      reason = cfitsio_reason(f, "can not be read as FITS", status);
      return false;
    }
    if (type != IMAGE_HDU) continue;
    if (f.get_img_dim(fits, &naxis, &status) != 0) {
      reason = cfitsio_reason(f, "can not be read as FITS", status);
      return false;
    }
    if (naxis != 0) return true;
  }
  reason = "holds no image";
  return false;
}

}  // namespace

bool looks_like_fits(const uint8_t* bytes, uint64_t size) {
  return size >= 9 && std::memcmp(bytes, "SIMPLE  =", 9) == 0;
}

bool open_fits_image(const char* path, TFitsImageFile& file, std::string& reason) {
  file = TFitsImageFile{};
  const TCfitsio* loaded = cfitsio();
  if (!loaded) {
    reason = "can not be read: CFITSIO can not be loaded";
    return false;
  }
  const TCfitsio& f = *loaded;
  fitsfile* fits = nullptr;
  int status = 0;
  // The disk-file open takes the name as it is: no CFITSIO filename syntax
  // (brackets, "!", URLs) in a name from the command line.
  if (f.open_diskfile(&fits, path, READONLY, &status) != 0) {
    reason = cfitsio_reason(f, "can not be opened as FITS", status);
    if (fits) f.close_file(fits, &status);
    return false;
  }
  TFitsImageFile opened;
  opened.handle = fits;
  int naxis = 0, bitpix = 0;
  LONGLONG axes[2] = {0, 0};
  if (!find_image(f, fits, naxis, reason)) {
    close_fits_image(opened);
    return false;
  }
  if (naxis != 2) {
    reason = "is an image of " + std::to_string(naxis) + " axes, not 2";
    close_fits_image(opened);
    return false;
  }
  if (f.get_img_type(fits, &bitpix, &status) != 0 || f.get_img_size(fits, 2, axes, &status) != 0) {
    reason = cfitsio_reason(f, "can not be read as FITS", status);
    close_fits_image(opened);
    return false;
  }
  if (bitpix != SHORT_IMG && bitpix != FLOAT_IMG) {
    reason = "holds samples of BITPIX " + std::to_string(bitpix) + ", not 16-bit integers or 32-bit floats";
    close_fits_image(opened);
    return false;
  }
  // Within frame_sizes, every row offset and count below fits 64 bits and
  // a float row fits memory as a plane would.
  TFrameSizes sizes;
  if (axes[0] < 1 || axes[1] < 1 || axes[0] > INT32_MAX || axes[1] > INT32_MAX ||
      !frame_sizes(static_cast<int32_t>(axes[0]), static_cast<int32_t>(axes[1]), sizes)) {
    reason = "is an image of " + std::to_string(axes[0]) + " x " + std::to_string(axes[1]) +
             ", empty or too large";
    close_fits_image(opened);
    return false;
  }
  opened.width = static_cast<int32_t>(axes[0]);
  opened.height = static_cast<int32_t>(axes[1]);
  file = opened;
  return true;
}

bool read_fits_rows(TFitsImageFile& file, int32_t y0, int32_t count, float* out, std::string& reason) {
  const TCfitsio* loaded = cfitsio();
  if (!file.handle || !loaded || y0 < 0 || count < 0 || y0 > file.height - count) {
    reason = "rows asked for lie outside the image";
    return false;
  }
  const TCfitsio& f = *loaded;
  const uint64_t width = static_cast<uint64_t>(file.width);
  const uint64_t n = width * static_cast<uint64_t>(count);
  if (n == 0) return true;
  int status = 0, any_null = 0;
  float null_value = 0;
  f.read_img(static_cast<fitsfile*>(file.handle), TFLOAT, static_cast<LONGLONG>(width * static_cast<uint64_t>(y0) + 1),
             static_cast<LONGLONG>(n), &null_value, out, &any_null, &status);
  if (status != 0) {
    reason = cfitsio_reason(f, "can not be read", status);
    return false;
  }
  // NaN (or a BLANK sample, which CFITSIO leaves as read) and infinities
  // would make every calibrated sample near them undefined.
  // Looked at whole first, a loop without a branch over the bits of each
  // value (a vector loop, where the compare of floats was not one), and
  // searched only when one is there: all ones in the exponent is NaN or
  // infinity.
  uint32_t special = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, out + i, sizeof bits);
    special |= (bits & 0x7f800000u) == 0x7f800000u;
  }
  if (special)
    for (uint64_t i = 0; i < n; ++i)
      if (!std::isfinite(out[i])) {
        reason = "holds a value that is not a finite number at column " + std::to_string(i % width) + ", row " +
                 std::to_string(static_cast<uint64_t>(y0) + i / width);
        return false;
      }
  return true;
}

bool fits_reads_in_parallel() {
  const TCfitsio* loaded = cfitsio();
  return loaded && loaded->is_reentrant() != 0;
}

void close_fits_image(TFitsImageFile& file) {
  const TCfitsio* loaded = cfitsio();
  if (file.handle && loaded) {
    int status = 0;
    loaded->close_file(static_cast<fitsfile*>(file.handle), &status);
  }
  file = TFitsImageFile{};
}

}  // namespace cmyg2psd
