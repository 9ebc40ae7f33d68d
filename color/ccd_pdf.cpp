#include <cstddef>
#include <cstdint>

#include "color/interpolate.h"
#include "color/matrix.h"
#include "common/simd.h"

namespace cmyg2psd {

namespace {

// For one position index, the filters that receive the pixel's own sample and
// its horizontal, vertical and diagonal partners, in that order of writing.
using TSlots = int[4];

void convert(TRgb16& pixel, const TSlots& slot, int32_t own, int32_t horizontal, int32_t vertical,
             int32_t diagonal) {
  // A filter that the pattern leaves out keeps 0; of two writes to one
  // filter the later stands.
  int32_t window[4] = {0, 0, 0, 0};
  window[slot[0]] = own;
  window[slot[1]] = horizontal;
  window[slot[2]] = vertical;
  window[slot[3]] = diagonal;
  const int32_t g = window[filter_g];
  const int32_t m = window[filter_m];
  const int32_t c = window[filter_c];
  const int32_t y = window[filter_y];

  const int32_t mean = (g + m + c + y) / 4;
  const int32_t d1 = (m + y) - (g + c);
  const int32_t d2 = (m + c) - (g + y);
  // Integer quotients (truncated toward zero) of the weights 0.4, 0.8, 0.1 and
  // 0.2 taken as tenths; for 16-bit samples every numerator fits easily in 32
  // bits.
  pixel.r = clamp_channel((4 * mean + 4 * d1 - d2) / 10);
  pixel.g = clamp_channel((8 * mean - 2 * d1 - 2 * d2) / 10);
  pixel.b = clamp_channel((4 * mean - d1 + 4 * d2) / 10);
}

#if CMYG_HAVE_AVX2_PATH
// The integer quotient n / 10 of eight numerators, clamped to 0 .. 65535.
CMYG_AVX2 inline __m256i quotient(__m256i n) {
  // A negative numerator gives 0, like the clamp after the division, and
  // above 655359 every quotient clamps to 65535.
  n = _mm256_min_epi32(_mm256_max_epi32(n, _mm256_setzero_si256()), _mm256_set1_epi32(655359));
  // n in 0 .. 655359 is exact in single precision, and n / 10 = q + k / 10
  // with k in 0 .. 9 and q below 65536, where the spacing of floats is at
  // most 2^-8: the correctly rounded quotient is q exactly (k = 0) or lies
  // strictly between q and q + 1, so truncating it gives the integer quotient.
  return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(n), _mm256_set1_ps(10.0f)));
}

// The same formulas for columns 0 .. count - 1 of one row, eight pixels at a
// time; count is a multiple of 8 and below the last column, so every partner
// lies to the right. source[p][f] names the window value that filter f takes
// at column parity p: 0 own, 1 horizontal, 2 vertical, 3 diagonal partner,
// no_source none (0).
CMYG_AVX2 void ccd_pdf_row_avx2(const uint16_t* row, const uint16_t* partner, TRgb16* out, size_t count,
                                const int (&source)[2][4]) {
  const __m256i zero = _mm256_setzero_si256();
  for (size_t x = 0; x < count; x += 8) {
    __m256i value[no_source + 1];
    value[0] = load8_u16(row + x);
    value[1] = load8_u16(row + x + 1);
    value[2] = load8_u16(partner + x);
    value[3] = load8_u16(partner + x + 1);
    value[no_source] = zero;
    // Even lanes are even columns.
    const __m256i g = _mm256_blend_epi32(value[source[0][filter_g]], value[source[1][filter_g]], 0xAA);
    const __m256i m = _mm256_blend_epi32(value[source[0][filter_m]], value[source[1][filter_m]], 0xAA);
    const __m256i c = _mm256_blend_epi32(value[source[0][filter_c]], value[source[1][filter_c]], 0xAA);
    const __m256i y = _mm256_blend_epi32(value[source[0][filter_y]], value[source[1][filter_y]], 0xAA);

    // The sum is never negative, so the shift is the division by 4.
    const __m256i mean = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(g, m), _mm256_add_epi32(c, y)), 2);
    const __m256i d1 = _mm256_sub_epi32(_mm256_add_epi32(m, y), _mm256_add_epi32(g, c));
    const __m256i d2 = _mm256_sub_epi32(_mm256_add_epi32(m, c), _mm256_add_epi32(g, y));
    const __m256i mean4 = _mm256_slli_epi32(mean, 2);
    const __m256i r_num = _mm256_sub_epi32(_mm256_add_epi32(mean4, _mm256_slli_epi32(d1, 2)), d2);
    const __m256i g_num = _mm256_slli_epi32(_mm256_sub_epi32(_mm256_sub_epi32(mean4, d1), d2), 1);
    const __m256i b_num = _mm256_add_epi32(_mm256_sub_epi32(mean4, d1), _mm256_slli_epi32(d2, 2));
    store_rgb8(out + x, narrow8_u16(quotient(r_num)), narrow8_u16(quotient(g_num)), narrow8_u16(quotient(b_num)));
  }
}
#endif

}  // namespace

void ccd_pdf_rows(const TModeSetup& setup, const TSampleRows& rows, TRgb16* out_rows, int32_t y0, int32_t y1) {
  // Partners at position k xor 1, 2, 3 lie right, below and below-right, so
  // each window sample is filed under the filter of its own position.
  const int(&slots)[4][4] = setup.pattern.slots;
#if CMYG_HAVE_AVX2_PATH
  const bool vector = vector_paths();
#endif

  const size_t width = static_cast<size_t>(setup.width);
  const size_t height = static_cast<size_t>(setup.height);
  const size_t last = width - 1;
  // The last column takes its partners from the left; a single column has no
  // other column and takes them from its own.
  const size_t last_partner = last > 0 ? last - 1 : last;
  for (size_t y = static_cast<size_t>(y0); y < static_cast<size_t>(y1); ++y) {
    const uint16_t* row = rows.data + (y - static_cast<size_t>(rows.first)) * width;
    TRgb16* out = out_rows + (y - static_cast<size_t>(y0)) * width;
    const TSlots* row_slots = slots + 2 * (y & 1);
    // Partners lie below, or above on the last row; a single row has no other
    // row and takes them from its own.
    const uint16_t* partner = y + 1 < height ? row + width : y > 0 ? row - width : row;

    size_t x = 0;
#if CMYG_HAVE_AVX2_PATH
    if (vector) {
      // Blocks of eight that end before the last column.
      x = last - last % 8;
      ccd_pdf_row_avx2(row, partner, out, x, setup.pattern.sources[y & 1]);
    }
#endif
    for (; x < last; ++x)
      convert(out[x], row_slots[x & 1], row[x], row[x + 1], partner[x], partner[x + 1]);
    convert(out[last], row_slots[last & 1], row[last], row[last_partner], partner[last],
            partner[last_partner]);
  }
}

}  // namespace cmyg2psd
