#include <cmath>
#include <cstddef>
#include <cstdint>

#include "color/interpolate.h"
#include "color/matrix.h"
#include "color/matrix_avx2.h"
#include "common/simd.h"

namespace cmyg2psd {

namespace {

// Neighbour means of one pixel.
struct TNeighbourMeans {
  int32_t horizontal;
  int32_t vertical;
  int32_t diagonal;
};

// The means of a border pixel, from the neighbours that lie inside the plane.
void average_border(const uint16_t* sample, int32_t x, int32_t y, int32_t width, int32_t height,
                    TNeighbourMeans& means) {
  const std::ptrdiff_t stride = width;
  const bool left = x > 0;
  const bool right = x < width - 1;
  const bool up = y > 0;
  const bool down = y < height - 1;

  int32_t sum = 0;
  int32_t count = 0;
  if (left) { sum += sample[-1]; ++count; }
  if (right) { sum += sample[1]; ++count; }
  means.horizontal = count ? sum / count : 0;

  sum = 0;
  count = 0;
  if (up) { sum += sample[-stride]; ++count; }
  if (down) { sum += sample[stride]; ++count; }
  means.vertical = count ? sum / count : 0;

  sum = 0;
  count = 0;
  if (left && up) { sum += sample[-stride - 1]; ++count; }
  if (left && down) { sum += sample[stride - 1]; ++count; }
  if (right && up) { sum += sample[-stride + 1]; ++count; }
  if (right && down) { sum += sample[stride + 1]; ++count; }
  means.diagonal = count ? sum / count : 0;
}

// For one position index, the filters that receive the pixel's own sample and
// its horizontal, vertical and diagonal means, in that order of writing.
using TSlots = int[4];

void convert(const TCmygMatrix& matrix, TRgb16& pixel, const TSlots& slot, uint16_t own, int32_t horizontal,
             int32_t vertical, int32_t diagonal) {
  // A filter that the pattern leaves out keeps 0; of two writes to one
  // filter the later stands.
  uint16_t input[4] = {0, 0, 0, 0};
  input[slot[0]] = own;
  input[slot[1]] = static_cast<uint16_t>(horizontal);
  input[slot[2]] = static_cast<uint16_t>(vertical);
  input[slot[3]] = static_cast<uint16_t>(diagonal);
  cmyg_to_rgb(matrix, pixel, input);
}

void convert_border(const TCmygMatrix& matrix, const uint16_t* row, TRgb16* out, const TSlots* row_slots, int32_t x,
                    int32_t y, int32_t width, int32_t height) {
  TNeighbourMeans means;
  average_border(row + x, x, y, width, height, means);
  convert(matrix, out[x], row_slots[x & 1], row[x], means.horizontal, means.vertical, means.diagonal);
}

#if CMYG_HAVE_AVX2_PATH
// Interior columns first .. first + count - 1 of one row (first odd, count a
// multiple of 8, all eight neighbours inside the plane), eight pixels at a
// time. source[p][f] names the value that filter f takes at column parity p:
// 0 own sample, 1 horizontal, 2 vertical, 3 diagonal mean, no_source none (0).
CMYG_AVX2 void simple_row_avx2(const TCmygMatrix& matrix, const uint16_t* row, const uint16_t* above,
                               const uint16_t* below, TRgb16* out, size_t first, size_t count,
                               const int (&source)[2][4]) {
  double k[3][4];
  for (int c = 0; c < 3; ++c) {
    for (int f = 0; f < 4; ++f) k[c][f] = static_cast<double>(matrix[c][f]);
  }
  int even[4], odd[4];
  for (int f = 0; f < 4; ++f) {
    even[f] = source[0][f];
    odd[f] = source[1][f];
  }
  const __m256i zero = _mm256_setzero_si256();
  for (size_t x = first; x < first + count; x += 8) {
    __m256i value[no_source + 1];
    value[0] = load8_u16(row + x);
    value[1] = _mm256_srli_epi32(_mm256_add_epi32(load8_u16(row + x - 1), load8_u16(row + x + 1)), 1);
    value[2] = _mm256_srli_epi32(_mm256_add_epi32(load8_u16(above + x), load8_u16(below + x)), 1);
    value[3] = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(load8_u16(above + x + 1), load8_u16(above + x - 1)),
                                                  _mm256_add_epi32(load8_u16(below + x + 1), load8_u16(below + x - 1))),
                                 2);
    value[no_source] = zero;
    // first is odd, so even lanes are odd columns.
    __m256d low[4], high[4];
    for (int f = 0; f < 4; ++f) {
      const __m256i v = _mm256_blend_epi32(value[odd[f]], value[even[f]], 0xAA);
      low[f] = _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
      high[f] = _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
    }
    store_rgb8(out + x, _mm_packus_epi32(channel4(low, k[0]), channel4(high, k[0])),
               _mm_packus_epi32(channel4(low, k[1]), channel4(high, k[1])),
               _mm_packus_epi32(channel4(low, k[2]), channel4(high, k[2])));
  }
}
#endif

}  // namespace

void simple_rows(const TModeSetup& setup, const TSampleRows& rows, TRgb16* out_rows, int32_t y0, int32_t y1) {
  const int32_t width = setup.width;
  const int32_t height = setup.height;
  const TCmygMatrix& matrix = setup.matrix;
  // The neighbours at position k xor 1, 2, 3 lie horizontally, vertically and
  // diagonally, so each mean is filed under the filter its neighbours carry.
  const int(&slots)[4][4] = setup.pattern.slots;
#if CMYG_HAVE_AVX2_PATH
  const bool vector_path = vector_paths() && matrix_sums_fit_int32(matrix);
#endif

  const size_t stride = static_cast<size_t>(width);
  for (int32_t y = y0; y < y1; ++y) {
    const uint16_t* row = rows.data + static_cast<size_t>(y - rows.first) * stride;
    TRgb16* out = out_rows + static_cast<size_t>(y - y0) * stride;
    const TSlots* row_slots = slots + 2 * (y & 1);

    if (y == 0 || y == height - 1) {
      for (int32_t x = 0; x < width; ++x) convert_border(matrix, row, out, row_slots, x, y, width, height);
      continue;
    }

    convert_border(matrix, row, out, row_slots, 0, y, width, height);
    // Interior: all eight neighbours exist, and the means are exact floors by
    // shifting since samples are never negative.
    const uint16_t* above = row - stride;
    const uint16_t* below = row + stride;
    size_t x = 1;
#if CMYG_HAVE_AVX2_PATH
    if (vector_path && stride > 2) {
      const size_t count = (stride - 2) - (stride - 2) % 8;
      simple_row_avx2(matrix, row, above, below, out, 1, count, setup.pattern.sources[y & 1]);
      x += count;
    }
#endif
    for (; x + 1 < stride; ++x) {
      const int32_t horizontal = (row[x - 1] + row[x + 1]) >> 1;
      const int32_t vertical = (above[x] + below[x]) >> 1;
      const int32_t diagonal = (above[x + 1] + above[x - 1] + below[x + 1] + below[x - 1]) >> 2;
      convert(matrix, out[x], row_slots[x & 1], row[x], horizontal, vertical, diagonal);
    }
    if (width > 1) convert_border(matrix, row, out, row_slots, width - 1, y, width, height);
  }
}

}  // namespace cmyg2psd
