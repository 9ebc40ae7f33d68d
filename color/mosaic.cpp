#include <cstddef>
#include <cstdint>

#include "color/interpolate.h"
#include "color/matrix.h"
#include "common/simd.h"

namespace cmyg2psd {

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

void none_rows(const TModeSetup& setup, const TSampleRows& rows, TRgb16* out_rows, int32_t y0, int32_t y1) {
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
    for (int c = 0; c < 3; ++c) mask[k][c] = pass[setup.pattern.filters[k]][c];
  }

  const size_t width = static_cast<size_t>(setup.width);
  const bool vector = vector_paths();
  for (int32_t y = y0; y < y1; ++y) {
    const uint16_t* in = rows.data + static_cast<size_t>(y - rows.first) * width;
    TRgb16* out = out_rows + static_cast<size_t>(y - y0) * width;
    // Column parity restarts on every row, whatever the width.
    const uint16_t(*row_mask)[3] = mask + 2 * (y & 1);
    size_t x = 0;
#if CMYG_HAVE_AVX2_PATH
    // Whole blocks of eight start on an even column, so lane parity is column
    // parity; the rest of the row takes the loop below.
    if (vector) {
      x = width - width % 8;
      mosaic_row_avx2(in, out, x, row_mask);
    }
#else
    (void)vector;
#endif
    for (; x < width; ++x) {
      const uint16_t s = in[x];
      const uint16_t* m = row_mask[x & 1];
      out[x].r = static_cast<uint16_t>(s & m[0]);
      out[x].g = static_cast<uint16_t>(s & m[1]);
      out[x].b = static_cast<uint16_t>(s & m[2]);
    }
  }
}

void sample_rows(const TModeSetup& setup, const TSampleRows& rows, TRgb16* out_rows, int32_t y0, int32_t y1) {
  const size_t width = static_cast<size_t>(setup.width);
  for (int32_t y = y0; y < y1; ++y) {
    const uint16_t* in = rows.data + static_cast<size_t>(y - rows.first) * width;
    TRgb16* out = out_rows + static_cast<size_t>(y - y0) * width;
    for (size_t x = 0; x < width; ++x) out[x] = TRgb16{in[x], in[x], in[x]};
  }
}

}  // namespace cmyg2psd
