#include "common/formats.h"

#include <cstdint>
#include <cstring>

#include "common/output.h"
#include "common/sizes.h"
#include "jpeg/writer.h"

namespace cmyg2psd {

namespace {

// A version-1 PSD holds at most 30000 a side. TIFF and PNG store 32-bit
// sides, so the 32-bit plane rule (frame_sizes) binds first for them.
// A TIFF strip (one row at least) is counted in libtiff's tmsize_t, signed
// and pointer-sized: libtiff 4.5 wrote a 2147483652-byte strip and read it
// back whole. libpng counts a row in png_size_t, also pointer-sized.
constexpr uint64_t pointer_sized_max = PTRDIFF_MAX;
constexpr uint64_t psd_row_limit = UINT64_MAX;  // the side limit binds first

constexpr uint8_t psd_magic[] = {'8', 'B', 'P', 'S'};
constexpr uint8_t tiff_le[] = {'I', 'I', 42, 0};
constexpr uint8_t tiff_be[] = {'M', 'M', 0, 42};
// BigTIFF, which libtiff writes past 4 GiB.
constexpr uint8_t bigtiff_le[] = {'I', 'I', 43, 0};
constexpr uint8_t bigtiff_be[] = {'M', 'M', 0, 43};
constexpr uint8_t png_magic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint8_t jpeg_magic[] = {0xFF, 0xD8, 0xFF};
constexpr uint8_t fits_magic[] = {'S', 'I', 'M', 'P', 'L', 'E', ' ', ' ', '='};
// CFITSIO keeps NAXISn in 64 bits and makes only the header; the planes
// are our own writes. So the 32-bit plane rule binds first.
constexpr int32_t fits_side_limit = INT32_MAX;
constexpr uint64_t fits_row_limit = UINT64_MAX;

#define CMYG_SIGNATURE(bytes) \
  { bytes, sizeof bytes }

const TFormatInfo formats[] = {
    {TFormat::psd, "psd", {"psd", nullptr}, ".PSD", {".psd", nullptr}, "error: can not write PSD\n",
     {CMYG_SIGNATURE(psd_magic), {nullptr, 0}}, max_psd_side, psd_row_limit, psd_shape, psd_write},
    {TFormat::tiff, "tiff", {"tiff", "tif", nullptr}, ".TIF", {".tif", ".tiff", nullptr},
     "error: can not write TIFF\n", {CMYG_SIGNATURE(tiff_le), CMYG_SIGNATURE(tiff_be), {nullptr, 0}}, INT32_MAX,
     pointer_sized_max, tiff_shape, tiff_write},
    {TFormat::png, "png", {"png", nullptr}, ".PNG", {".png", nullptr}, "error: can not write PNG\n",
     {CMYG_SIGNATURE(png_magic), {nullptr, 0}}, INT32_MAX, pointer_sized_max, png_shape, png_write},
    {TFormat::jpeg, "jpeg", {"jpeg", "jpg", nullptr}, ".JPG", {".jpg", ".jpeg", nullptr},
     "error: can not write JPEG\n", {CMYG_SIGNATURE(jpeg_magic), {nullptr, 0}}, max_jpeg_side, pointer_sized_max,
     jpeg_shape, jpeg_write},
    {TFormat::fits, "fits", {"fits", "fit", "fts", nullptr}, ".FIT", {".fit", ".fits", ".fts", nullptr},
     "error: can not write FITS\n", {CMYG_SIGNATURE(fits_magic), {nullptr, 0}}, fits_side_limit, fits_row_limit,
     fits_shape, fits_write},
};

static_assert(sizeof fits_magic <= signature_bytes, "the check of an existing output reads too few bytes");

// Pictures of no format of ours that the program writes all the same.
const TFormatInfo::TSignature other_pictures[] = {CMYG_SIGNATURE(bigtiff_le), CMYG_SIGNATURE(bigtiff_be)};
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_any_case(const char* text, const char* tail) {
  const size_t n = std::strlen(text), k = std::strlen(tail);
  return n >= k && same_text_any_case(text + n - k, tail);
}

}  // namespace

bool same_text_any_case(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (lower(*a) != lower(*b)) return false;
  return *a == *b;
}

const TFormatInfo* format_table(size_t& count) {
  count = sizeof formats / sizeof formats[0];
  return formats;
}

const TFormatInfo* format_info(TFormat format) {
  for (const TFormatInfo& f : formats)
    if (f.format == format) return &f;
  return nullptr;
}

bool format_named(const char* name, TFormat& format) {
  if (!name) return false;
  for (const TFormatInfo& f : formats)
    for (const char* const* s = f.spellings; *s; ++s)
      if (same_text_any_case(name, *s)) {
        format = f.format;
        return true;
      }
  return false;
}

bool format_of_output_name(const char* name, TFormat& format) {
  if (!name) return false;
  // Only the last path component carries an extension.
  const char* tail = std::strrchr(name, '/');
  tail = tail ? tail + 1 : name;
  for (const TFormatInfo& f : formats) {
    if (f.format == TFormat::psd) continue;  // any other name is a PSD anyway
    for (const char* const* e = f.extensions; *e; ++e)
      if (std::strlen(tail) > std::strlen(*e) && ends_with_any_case(tail, *e)) {
        format = f.format;
        return true;
      }
  }
  return false;
}

const char* format_name(TFormat format) {
  const TFormatInfo* f = format_info(format);
  return f ? f->name : nullptr;
}

bool frame_size_ok(int32_t width, int32_t height, TFormat format) {
  const TFormatInfo* f = format_info(format);
  if (!f || width < 1 || height < 1) return false;
  if (width > f->max_side || height > f->max_side) return false;
  TFrameSizes sizes;
  if (!frame_sizes(width, height, sizes)) return false;
  // Below 2^31 pixels times 6: no overflow.
  return static_cast<uint64_t>(width) * sizeof(TRgb16) <= f->max_row_bytes;
}

bool is_picture_signature(const uint8_t* bytes, size_t count) {
  auto starts = [&](const TFormatInfo::TSignature& sig) {
    return count >= sig.count && std::memcmp(bytes, sig.bytes, sig.count) == 0;
  };
  for (const TFormatInfo& f : formats)
    for (const TFormatInfo::TSignature* sig = f.signatures; sig->bytes; ++sig)
      if (starts(*sig)) return true;
  for (const TFormatInfo::TSignature& sig : other_pictures)
    if (starts(sig)) return true;
  return false;
}

}  // namespace cmyg2psd
