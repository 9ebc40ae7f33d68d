#include "common/formats.h"

#include <cstdint>
#include <cstring>

#include "common/sizes.h"

namespace cmyg2psd {

namespace {

// A version-1 PSD holds at most 30000 a side. TIFF and PNG store 32-bit
// sides, so the 32-bit plane rule (frame_sizes) binds first for them.
// A TIFF strip (one row at least) is counted in libtiff's tmsize_t, signed
// and pointer-sized: libtiff 4.5 wrote a 2147483652-byte strip and read it
// back whole. libpng counts a row in png_size_t, also pointer-sized.
constexpr uint64_t pointer_sized_max = PTRDIFF_MAX;
constexpr uint64_t psd_row_limit = UINT64_MAX;  // the side limit binds first

const TFormatInfo formats[] = {
    {TFormat::psd, "psd", {"psd", nullptr}, ".PSD", {".psd", nullptr}, max_psd_side, psd_row_limit, psd_shape,
     psd_write},
    {TFormat::tiff, "tiff", {"tiff", "tif", nullptr}, ".TIF", {".tif", ".tiff", nullptr}, INT32_MAX,
     pointer_sized_max, tiff_shape, tiff_write},
    {TFormat::png, "png", {"png", nullptr}, ".PNG", {".png", nullptr}, INT32_MAX, pointer_sized_max, png_shape,
     png_write},
};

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

}  // namespace cmyg2psd
