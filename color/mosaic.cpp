#include <cstddef>
#include <cstdint>

#include "color/interpolate.h"
#include "color/matrix.h"
#include "common/simd.h"

namespace {

#if CMYG_HAVE_AVX2_PATH
// Columns 0 .. count - 1 (count a multiple of 8) of one row: eight samples at
// a time, each ANDed with the masks of its column parity.
CMYG_AVX2 void mosaic_row_avx2(const uint16_t* in, TRgb16* out, size_t count, const uint16_t (*row_mask)[3]) {
  __m128i mask[3];
  for (int c = 0; c < 3; ++c)
    mask[c] = _mm_set_epi16(static_cast<short>(row_mask[1][c]), static_cast<short>(row_mask[0][c]),
                            static_cast<short>(row_mask[1][c]), static_cast<short>(row_mask[0][c]),
                            static_cast<short>(row_mask[1][c]), static_cast<short>(row_mask[0][c]),
                            static_cast<short>(row_mask[1][c]), static_cast<short>(row_mask[0][c]));
  for (size_t x = 0; x < count; x += 8) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
    store_rgb8(out + x, _mm_and_si128(s, mask[0]), _mm_and_si128(s, mask[1]), _mm_and_si128(s, mask[2]));
  }
}
#endif

}  // namespace

bool decode_pattern(const char (&cfa_pattern)[4], int (&filters)[4]) {
  for (int k = 0; k < 4; ++k) {
    switch (cfa_pattern[k]) {
      case 'G': filters[k] = filter_g; break;
      case 'M': filters[k] = filter_m; break;
      case 'C': filters[k] = filter_c; break;
      case 'Y': filters[k] = filter_y; break;
      default: return false;
    }
  }
  return true;
}

void partner_slots(const int (&filters)[4], int (&slots)[4][4]) {
  for (int k = 0; k < 4; ++k) {
    for (int n = 0; n < 4; ++n) slots[k][n] = filters[k ^ n];
  }
}

void slot_sources(const int (&slots)[4][4], int (&sources)[2][2][4]) {
  for (int k = 0; k < 4; ++k) {
    int(&source)[4] = sources[k >> 1][k & 1];
    for (int& f : source) f = 4;
    for (int n = 0; n < 4; ++n) source[slots[k][n]] = n;
  }
}

bool interpolate_none(const uint16_t* samples, TRgb16* rgb, const TFramePars& pars) {
  int filters[4];
  if (!decode_pattern(pars.cfa_pattern, filters)) return false;
  if (pars.width <= 0 || pars.height <= 0) return true;

  // Channel masks per filter: which of r, g, b the filter lets through.
  static constexpr uint16_t pass[4][3] = {
      {0x0000, 0xFFFF, 0x0000},  // G
      {0xFFFF, 0x0000, 0xFFFF},  // M
      {0x0000, 0xFFFF, 0xFFFF},  // C
      {0xFFFF, 0xFFFF, 0x0000},  // Y
  };
  // Masks per position index, so the inner loop needs one look-up.
  uint16_t mask[4][3];
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 3; ++c) mask[k][c] = pass[filters[k]][c];
  }

  const size_t width = static_cast<size_t>(pars.width);
  const size_t height = static_cast<size_t>(pars.height);
  for (size_t y = 0; y < height; ++y) {
    const uint16_t* in = samples + y * width;
    TRgb16* out = rgb + y * width;
    // Column parity restarts on every row, whatever the width.
    const uint16_t(*row_mask)[3] = mask + 2 * (y & 1);
    size_t x = 0;
#if CMYG_HAVE_AVX2_PATH
    // Whole blocks of eight start on an even column, so lane parity is column
    // parity; the rest of the row takes the loop below.
    if (cpu_has_avx2()) {
      x = width - width % 8;
      mosaic_row_avx2(in, out, x, row_mask);
    }
#endif
    for (; x < width; ++x) {
      const uint16_t s = in[x];
      const uint16_t* m = row_mask[x & 1];
      out[x].r = static_cast<uint16_t>(s & m[0]);
      out[x].g = static_cast<uint16_t>(s & m[1]);
      out[x].b = static_cast<uint16_t>(s & m[2]);
    }
  }
  return true;
}

interpolate_fn interpolation_mode(int mode) {
  switch (mode) {
    case 1: return interpolate_simple;
    case 2: return interpolate_ccd_pdf;
    default: return interpolate_none;
  }
}
