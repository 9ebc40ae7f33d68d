/*
 * Decodes a PNG or TIFF into linear light, three doubles a pixel, and scales such a picture by
 * area averaging. The file's first bytes decide whether libpng or libtiff fills a TCoded with
 * values from 0 to 1 and the ICC profile, if there is one. Little CMS or the sRGB curve then turns
 * the values into light, unless the PNG is already linear. Faults travel back as a TFailure, and
 * the caller's image is replaced only once the whole chain has succeeded. Resampling stands apart
 * and works on one axis after the other.
 */
#include "tools/image.h"

#include <fcntl.h>
#include <lcms2.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "cmyg2psd/cmyg2psd.h"

namespace cmyg2psd {

namespace {

// A picture's coded values, 0..1, in the light's own layout (a grey value
// three times), before they become light.
struct TCoded {
  TLinearImage image;
  int channels = 3;  // 1 for grey
  std::vector<uint8_t> profile;
  bool linear = false;  // a PNG's gAMA of 1.0
};

// The fault of a reader, with its message.
struct TFailure {
  TImageFault fault = TImageFault::ok;
  std::string message;
};

TFailure unusable(const std::string& message) { return {TImageFault::unusable, message}; }

// Both sides are held to INT32_MAX before they are multiplied, so the 64-bit product can not wrap
// and the casts in allocate lose nothing. 8192 x 4096 is exactly 2^25 pixels and fits; one row
// more does not.
bool size_fits(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX && width * height <= max_image_pixels;
}

std::string too_large(uint64_t width, uint64_t height) {
  return "the picture of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is too large (at most " +
         std::to_string(max_image_pixels) + " pixels)";
}

// Allocates the light of the picture; false when out of memory.
bool allocate(TCoded& coded, uint32_t width, uint32_t height) {
  coded.image.width = static_cast<int32_t>(width);
  coded.image.height = static_cast<int32_t>(height);
  try {
    coded.image.rgb.assign(3 * static_cast<size_t>(width) * static_cast<size_t>(height), 0.0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Pixel x of a row of unpacked samples, channels a pixel of which the first
// colours are the colour, into the light at out.
void put_pixels(TCoded& coded, size_t at, const uint8_t* row, uint32_t count, int samples, int colours, int bits,
                bool inverted) {
  double* out = coded.image.rgb.data() + 3 * at;
  const double scale = bits == 16 ? 1.0 / 65535 : 1.0 / 255;
  for (uint32_t x = 0; x < count; ++x) {
    double v[3] = {0, 0, 0};
    for (int c = 0; c < colours; ++c) {
      // samples is the stride and colours the part used, so alpha and other extras are stepped
      // over: with 4 samples and 3 colours, green of pixel 2 is sample 2 * 4 + 1 = 9.
      const size_t i = static_cast<size_t>(x) * static_cast<size_t>(samples) + static_cast<size_t>(c);
      unsigned n = 0;
      if (bits == 16) {
        uint16_t s;
        // A copy, as row need not be aligned for 16 bits. The sample must be in the machine's byte
        // order by now: read_png_rows swaps its own, libtiff does so itself.
        std::memcpy(&s, row + 2 * i, 2);
        n = s;
      } else {
        n = row[i];
      }
      v[c] = n * scale;
      if (inverted) v[c] = 1 - v[c];
    }
    for (int c = 0; c < 3; ++c) out[3 * x + static_cast<size_t>(c)] = v[colours == 1 ? 0 : c];
  }
}

// ---- PNG -------------------------------------------------------------------

// Everything the libpng calls touch lives here, outside the frame that
// setjmp returns to.
struct TPngRead {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Plain arrays, so png_failed holds nothing that needs a destructor when it jumps away.
  char error[200] = "";
  char profile_warning[200] = "";
  std::vector<uint8_t> bytes;
  std::vector<png_bytep> rows;
  TCoded* coded = nullptr;
  // Faults that read_png_rows finds itself go here and it returns true; false is kept for errors
  // that libpng raised.
  TFailure failure;
};

void png_failed(png_structp png, png_const_charp message) {
  auto* read = static_cast<TPngRead*>(png_get_error_ptr(png));
  // libpng does not allow an error handler to return. The message is saved first, cut to 199
  // characters, and the jump then lands at the setjmp in read_png_rows.
  std::snprintf(read->error, sizeof read->error, "%s", message);
  png_longjmp(png, 1);
}

// libpng drops a profile it finds broken with a warning; that warning
// becomes the error, since the picture would be read in the wrong colours.
void png_warned(png_structp png, png_const_charp message) {
  auto* read = static_cast<TPngRead*>(png_get_error_ptr(png));
  if (std::strstr(message, "iCCP") && !read->profile_warning[0])
    std::snprintf(read->profile_warning, sizeof read->profile_warning, "%s", message);
}

// False after a libpng error, with read.error set.
bool read_png_rows(TPngRead& read) {
  // An error in a libpng call below comes back here and leaves with false. The jump runs no
  // destructors, so no local that owns memory may be alive across those calls; such things belong
  // in TPngRead.
  if (setjmp(png_jmpbuf(read.png))) return false;
  png_init_io(read.png, read.file);
  png_read_info(read.png, read.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour_type = 0;
  png_get_IHDR(read.png, read.info, &width, &height, &depth, &colour_type, nullptr, nullptr, nullptr);
  if (!size_fits(width, height)) {
    read.failure = unusable(too_large(width, height));
    return true;
  }
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(read.png);
  // Scales the small depths to the full 8 bits, so that white in a 1-bit picture is 255 and
  // put_pixels can divide by 255.
  if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(read.png);
  if (colour_type & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(read.png);
  png_set_interlace_handling(read.png);
  // The conversions asked for above show in the info only after this call, so channels, depth and
  // row size are read below it and describe the rows as they will arrive.
  png_read_update_info(read.png, read.info);
  const int channels = png_get_channels(read.png, read.info);
  const int bits = png_get_bit_depth(read.png, read.info);
  const size_t row_bytes = png_get_rowbytes(read.png, read.info);
  // put_pixels steps through rows without padding, so the row size must match exactly: 100 pixels
  // of 16-bit RGB make 100 * 6 = 600 bytes.
  if ((channels != 1 && channels != 3) || (bits != 8 && bits != 16) ||
      row_bytes != static_cast<size_t>(width) * static_cast<size_t>(channels * bits / 8)) {
    read.failure = unusable("a PNG of this colour type is not read");
    return true;
  }
  try {
    read.bytes.resize(row_bytes * height);
    read.rows.resize(height);
  } catch (const std::bad_alloc&) {
    read.failure = {TImageFault::no_memory, "out of memory"};
    return true;
  }
  for (png_uint_32 y = 0; y < height; ++y) read.rows[y] = read.bytes.data() + row_bytes * y;
  png_read_image(read.png, read.rows.data());
  png_read_end(read.png, nullptr);

  TCoded& coded = *read.coded;
  coded.channels = channels;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_size = 0;
  // libpng owns this memory and frees it with the info struct, so the bytes are copied.
  if (png_get_iCCP(read.png, read.info, &name, &compression, &profile, &profile_size) && profile)
    coded.profile.assign(profile, profile + profile_size);
  png_fixed_point gamma = 0;
  // An exact match in fixed point. Another gAMA value leaves linear false, and the sRGB curve is
  // used if there is no profile.
  coded.linear = png_get_gAMA_fixed(read.png, read.info, &gamma) && gamma == PNG_FP_1;
  if (!allocate(coded, width, height)) {
    read.failure = {TImageFault::no_memory, "out of memory"};
    return true;
  }
  // libpng gives 16-bit samples most significant byte first.
  std::vector<uint8_t>& b = read.bytes;
  if (bits == 16)
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
      const uint16_t s = static_cast<uint16_t>(b[i] << 8 | b[i + 1]);
      std::memcpy(&b[i], &s, 2);
    }
  for (png_uint_32 y = 0; y < height; ++y)
    put_pixels(coded, static_cast<size_t>(y) * width, read.rows[y], width, channels, channels, bits, false);
  return true;
}

TFailure read_png(FILE* file, TCoded& coded) {
  TPngRead read;
  read.file = file;
  read.coded = &coded;
  read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, png_failed, png_warned);
  if (!read.png) return {TImageFault::no_memory, "out of memory"};
  read.info = png_create_info_struct(read.png);
  bool ok = read.info != nullptr;
  if (ok) ok = read_png_rows(read);
  png_destroy_read_struct(&read.png, read.info ? &read.info : nullptr, nullptr);
  // libpng names a short read "Read Error".
  if (!ok && std::feof(file)) return unusable("a PNG cut short");
  // error is still empty if the info struct could not be made, since read_png_rows never ran.
  if (!ok) return unusable(std::string("a broken PNG: ") + (read.error[0] ? read.error : "out of memory"));
  if (read.failure.fault == TImageFault::ok && read.profile_warning[0] && coded.profile.empty())
    return unusable(std::string("a broken ICC profile: ") + read.profile_warning);
  return read.failure;
}

// ---- TIFF ------------------------------------------------------------------

int tiff_failed(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* error = static_cast<std::string*>(user);
  if (error->empty()) {
    char text[200];
    std::vsnprintf(text, sizeof text, format, args);
    *error = std::string(module ? module : "TIFF") + ": " + text;
  }
  // Nonzero tells libtiff the message is dealt with, so its global handler does not print it as
  // well.
  return 1;
}

int tiff_warned(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TFailure read_tiff_pixels(TIFF* tiff, TCoded& coded, const std::string& error) {
  // Holds error by reference: tiff_failed fills it during the calls below, and libtiff's own words
  // are preferred to what.
  auto broken = [&](const char* what) { return unusable(std::string("a broken TIFF: ") + (error.empty() ? what : error)); };
  uint32_t width = 0, height = 0;
  uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
  if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height))
    return broken("no size");
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) return broken("no photometric interpretation");
  // Tags that are absent take libtiff's defaults. A file without a bit depth thus counts as 1 bit
  // and is refused below.
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  if (!size_fits(width, height)) return unusable(too_large(width, height));
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const int colours = grey ? 1 : 3;
  // Fewer samples than colours would make put_pixels read into the next pixel, or past the row at
  // its end. More are allowed and skipped.
  if ((!grey && photometric != PHOTOMETRIC_RGB) || (bits != 8 && bits != 16) || format != SAMPLEFORMAT_UINT ||
      samples < colours || samples > 16)
    return unusable("only grey or RGB TIFFs of 8 or 16 bits unsigned are read");
  coded.channels = colours;
  uint32_t profile_size = 0;
  void* profile = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &profile_size, &profile) && profile && profile_size)
    coded.profile.assign(static_cast<uint8_t*>(profile), static_cast<uint8_t*>(profile) + profile_size);
  if (!allocate(coded, width, height)) return {TImageFault::no_memory, "out of memory"};

  // With a single sample a pixel the two layouts hold the same bytes, so that case takes the
  // simpler path of whole pixels.
  const bool separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
  // Separate planes give one sample a pixel each.
  const int per_pixel = separate ? 1 : samples;
  const int planes = separate ? colours : 1;
  const bool inverted = photometric == PHOTOMETRIC_MINISWHITE;
  const size_t sample_bytes = bits / 8;
  std::vector<uint8_t> buffer;
  if (TIFFIsTiled(tiff)) {
    if (separate) return unusable("a tiled TIFF of separate planes is not read");
    uint32_t tile_width = 0, tile_height = 0;
    if (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width) || !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height) ||
        tile_width == 0 || tile_height == 0)
      return broken("no tile size");
    const tmsize_t tile_bytes = TIFFTileSize(tiff);
    const size_t tile_row_bytes = static_cast<size_t>(tile_width) * static_cast<size_t>(per_pixel) * sample_bytes;
    if (tile_bytes <= 0 || static_cast<uint64_t>(tile_bytes) < uint64_t{tile_height} * tile_row_bytes)
      return broken("bad tile size");
    buffer.resize(static_cast<size_t>(tile_bytes));
    for (uint32_t ty = 0; ty < height; ty += tile_height)
      for (uint32_t tx = 0; tx < width; tx += tile_width) {
        if (TIFFReadTile(tiff, buffer.data(), tx, ty, 0, 0) < 0) return broken("a short tile");
        // Edge tiles are stored at full size with padding, so just the part inside the picture is
        // taken: at width 100, tiles of 64 give 64 and then 36 pixels. The row stride within the
        // tile stays the full tile width.
        const uint32_t count = std::min(tile_width, width - tx);
        for (uint32_t y = ty; y < height && y - ty < tile_height; ++y)
          put_pixels(coded, static_cast<size_t>(y) * width + tx, buffer.data() + (y - ty) * tile_row_bytes, count,
                     samples, colours, bits, inverted);
      }
  } else {
    const tmsize_t line_bytes = TIFFScanlineSize(tiff);
    if (line_bytes <= 0 || static_cast<uint64_t>(line_bytes) < uint64_t{width} * per_pixel * sample_bytes)
      return broken("bad row size");
    buffer.resize(static_cast<size_t>(line_bytes));
    // Plane by plane, each from its first row: libtiff reads compressed
    // strips forwards only.
    for (int p = 0; p < planes; ++p)
      for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tiff, buffer.data(), y, static_cast<uint16_t>(p)) < 0) return broken("a short row");
        if (!separate) {
          put_pixels(coded, static_cast<size_t>(y) * width, buffer.data(), width, samples, colours, bits, inverted);
          continue;
        }
        // The planes meet in the light itself: each fills its own colour.
        double* out = coded.image.rgb.data() + 3 * static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
          unsigned n = buffer[x];
          if (bits == 16) {
            uint16_t s;
            std::memcpy(&s, &buffer[2 * x], 2);
            n = s;
          }
          double v = n / (bits == 16 ? 65535.0 : 255.0);
          if (inverted) v = 1 - v;
          out[3 * x + static_cast<size_t>(p)] = v;
        }
      }
  }
  return {};
}

TFailure read_tiff(const char* path, TCoded& coded) {
  std::string error;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return {TImageFault::no_memory, "out of memory"};
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_failed, &error);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warned, nullptr);
  // No single allocation of a broken header's making beyond this.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, 256 << 20);
  TIFF* tiff = TIFFOpenExt(path, "r", options);
  TIFFOpenOptionsFree(options);
  if (!tiff) return unusable("a broken TIFF: " + (error.empty() ? std::string("can not be opened") : error));
  TFailure failure;
  try {
    failure = read_tiff_pixels(tiff, coded, error);
  } catch (const std::bad_alloc&) {
    failure = {TImageFault::no_memory, "out of memory"};
  }
  TIFFClose(tiff);
  // A row of one plane only would leave the other planes' colours as 0.
  if (failure.fault == TImageFault::ok && coded.channels == 1) {
    // put_pixels has already done this for whole pixels; for a separate grey plane, only the first
    // of the three is set so far.
    for (size_t i = 0; i < coded.image.rgb.size(); i += 3) coded.image.rgb[i + 1] = coded.image.rgb[i + 2] = coded.image.rgb[i];
  }
  return failure;
}

// ---- Into linear light -----------------------------------------------------

void lcms_failed(cmsContext context, cmsUInt32Number, const char* text) {
  auto* error = static_cast<std::string*>(cmsGetContextUserData(context));
  if (error && error->empty()) *error = text;
}

// Converts coded.image in place, from the profile's values to those of linear_srgb_profile. The
// context, profiles and transform are freed at the end on the paths that made them, the context
// last since the others live in it.
TFailure through_profile(TCoded& coded) {
  std::string error;
  const std::vector<uint8_t> target = linear_srgb_profile();
  if (target.empty()) return {TImageFault::no_memory, "out of memory"};
  cmsContext context = cmsCreateContext(nullptr, &error);
  if (!context) return {TImageFault::no_memory, "out of memory"};
  cmsSetLogErrorHandlerTHR(context, lcms_failed);
  cmsHPROFILE in = cmsOpenProfileFromMemTHR(context, coded.profile.data(), static_cast<cmsUInt32Number>(coded.profile.size()));
  cmsHPROFILE out = cmsOpenProfileFromMemTHR(context, target.data(), static_cast<cmsUInt32Number>(target.size()));
  cmsHTRANSFORM transform = nullptr;
  TFailure failure;
  const cmsColorSpaceSignature wanted = coded.channels == 1 ? cmsSigGrayData : cmsSigRgbData;
  if (!in) {
    failure = unusable("a broken ICC profile" + (error.empty() ? std::string() : ": " + error));
  } else if (cmsGetColorSpace(in) != wanted) {
    failure = unusable(coded.channels == 1 ? "the ICC profile is not for grey" : "the ICC profile is not for RGB");
  } else if (out) {
    // Doubles in, doubles out: no rounding to 16 bits on the way. A grey
    // value is the first of its three.
    const cmsUInt32Number in_format = coded.channels == 1
                                          ? (COLORSPACE_SH(PT_GRAY) | EXTRA_SH(2) | CHANNELS_SH(1) | BYTES_SH(0) | FLOAT_SH(1))
                                          : TYPE_RGB_DBL;
    // The grey format marks the two copies as extra channels, so both formats step 24 bytes a
    // pixel; a byte size of 0 is lcms2's code for double. Unlike integers, doubles can leave 0..1,
    // which read_linear_image allows for below 0.
    transform = cmsCreateTransformTHR(context, in, in_format, out, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                      cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE);
    if (!transform) failure = unusable("the ICC profile can not be used" + (error.empty() ? std::string() : ": " + error));
  } else {
    failure = {TImageFault::no_memory, "out of memory"};
  }
  if (transform) {
    const size_t width = static_cast<size_t>(coded.image.width);
    std::vector<double> row;
    try {
      row.resize(3 * width);
      for (int32_t y = 0; y < coded.image.height; ++y) {
        double* light = coded.image.rgb.data() + 3 * width * static_cast<size_t>(y);
        cmsDoTransform(transform, light, row.data(), static_cast<cmsUInt32Number>(width));
        std::copy(row.begin(), row.end(), light);
      }
    } catch (const std::bad_alloc&) {
      failure = {TImageFault::no_memory, "out of memory"};
    }
    cmsDeleteTransform(transform);
  }
  if (out) cmsCloseProfile(out);
  if (in) cmsCloseProfile(in);
  cmsDeleteContext(context);
  return failure;
}

}  // namespace

double srgb_to_linear(double coded) {
  // The straight piece near black also takes negative input, which pow could not. 0.5 gives (0.555
  // / 1.055)^2.4, about 0.214.
  return coded <= 0.04045 ? coded / 12.92 : std::pow((coded + 0.055) / 1.055, 2.4);
}

TImageFault read_linear_image(const char* path, TLinearImage& image, std::string& message) {
  // O_NONBLOCK keeps the open from waiting for a writer when path names a FIFO; the regular-file
  // test below then turns it away.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    message = std::strerror(errno);
    return TImageFault::unusable;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    message = "not a regular file";
    return TImageFault::unusable;
  }
  uint8_t head[8] = {};
  ssize_t n = 0;
  do {
    // pread leaves the file position at 0, so libpng later meets the signature at the start of the
    // stream and can check it itself.
    n = pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  const bool png = n == 8 && png_sig_cmp(head, 0, 8) == 0;
  // Both byte orders, II and MM, each with the classic mark * and BigTIFF's +. The marks hold a
  // zero byte, hence memcmp with a length.
  const bool tiff = n >= 4 && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0 ||
                               std::memcmp(head, "II+\0", 4) == 0 || std::memcmp(head, "MM\0+", 4) == 0);
  TCoded coded;
  TFailure failure;
  if (n < 0) {
    failure = unusable(std::strerror(errno));
  } else if (png) {
    // On success the FILE owns fd and fclose closes it; fd needs its own close just when fdopen
    // fails.
    FILE* file = fdopen(fd, "rb");
    if (!file) {
      ::close(fd);
      message = "out of memory";
      return TImageFault::no_memory;
    }
    try {
      failure = read_png(file, coded);
    } catch (const std::bad_alloc&) {
      failure = {TImageFault::no_memory, "out of memory"};
    }
    std::fclose(file);
  } else {
    ::close(fd);
    failure = tiff ? read_tiff(path, coded) : unusable("neither a PNG nor a TIFF");
  }
  if (failure.fault == TImageFault::ok) {
    // A profile outranks gAMA, and the sRGB curve is the last resort. Exactly one of the three
    // applies, since a second pass would bend the values twice.
    if (!coded.profile.empty()) {
      failure = through_profile(coded);
    } else if (!coded.linear) {
      for (double& v : coded.image.rgb) v = srgb_to_linear(v);
    }
  }
  if (failure.fault != TImageFault::ok) {
    message = failure.message;
    return failure.fault;
  }
  // A profile may put colours outside its gamut below 0; light is never
  // negative.
  for (double& v : coded.image.rgb) v = std::max(v, 0.0);
  image = std::move(coded.image);
  return TImageFault::ok;
}

namespace {

// One output pixel's share of input pixels along one axis.
struct TSpan {
  // weights[k] belongs to input pixel first + k, and the weights add up to 1 apart from rounding.
  size_t first = 0;
  std::vector<double> weights;
};

// Output pixel o covers [o * in, (o + 1) * in) and input pixel i covers
// [i * out, (i + 1) * out), in units of 1 / (in * out) of the line: integer
// overlaps, each weighed by 1 / in.
std::vector<TSpan> spans(int64_t in, int64_t out) {
  std::vector<TSpan> result(static_cast<size_t>(out));
  for (int64_t o = 0; o < out; ++o) {
    // For in 3 and out 2, output 0 covers [0, 3) and inputs 0 and 1 cover [0, 2) and [2, 4):
    // overlaps 2 and 1, weights 2/3 and 1/3. Output 1 starts at input 3 / 2 = 1 with weights 1/3
    // and 2/3.
    const int64_t lo = o * in, hi = (o + 1) * in;
    TSpan& span = result[static_cast<size_t>(o)];
    span.first = static_cast<size_t>(lo / out);
    for (int64_t i = lo / out; i < in && i * out < hi; ++i) {
      const int64_t overlap = std::min(hi, (i + 1) * out) - std::max(lo, i * out);
      span.weights.push_back(static_cast<double>(overlap) / static_cast<double>(in));
    }
  }
  return result;
}

}  // namespace

bool resample_image(const TLinearImage& in, int32_t width, int32_t height, TLinearImage& out) {
  try {
    // Works for enlarging too: from 1 to 2 pixels, both outputs lie within input 0 and take it
    // with weight 1. width and height must be above 0.
    const std::vector<TSpan> across = spans(in.width, width), down = spans(in.height, height);
    const size_t in_w = static_cast<size_t>(in.width), out_w = static_cast<size_t>(width);
    // Across first, then down: the area's mean, axis by axis.
    std::vector<double> half(3 * out_w * static_cast<size_t>(in.height));
    for (size_t y = 0; y < static_cast<size_t>(in.height); ++y)
      for (size_t x = 0; x < out_w; ++x) {
        const TSpan& s = across[x];
        double sum[3] = {0, 0, 0};
        for (size_t k = 0; k < s.weights.size(); ++k)
          for (size_t c = 0; c < 3; ++c) sum[c] += s.weights[k] * in.rgb[3 * (y * in_w + s.first + k) + c];
        for (size_t c = 0; c < 3; ++c) half[3 * (y * out_w + x) + c] = sum[c];
      }
    TLinearImage result;
    result.width = width;
    result.height = height;
    result.rgb.assign(3 * out_w * static_cast<size_t>(height), 0.0);
    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
      const TSpan& s = down[y];
      for (size_t k = 0; k < s.weights.size(); ++k) {
        const double* src = half.data() + 3 * out_w * (s.first + k);
        double* dst = result.rgb.data() + 3 * out_w * y;
        for (size_t i = 0; i < 3 * out_w; ++i) dst[i] += s.weights[k] * src[i];
      }
    }
    // Moved at the very end, so out is unchanged when memory runs out, and may even be the same
    // object as in.
    out = std::move(result);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace cmyg2psd
