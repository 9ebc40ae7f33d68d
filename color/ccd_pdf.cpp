#include <cstddef>
#include <cstdint>

#include "color/interpolate.h"
#include "color/matrix.h"

namespace {

// For one position index, the filters that receive the pixel's own sample and
// its horizontal, vertical and diagonal partners, in that order of writing.
using TSlots = int[4];

uint16_t clamp_channel(int32_t value) {
  if (value < 0) return 0;
  if (value > 65535) return 65535;
  return static_cast<uint16_t>(value);
}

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

}  // namespace

bool interpolate_ccd_pdf(const uint16_t* samples, TRgb16* rgb, const TFramePars& pars) {
  int filters[4];
  if (!decode_pattern(pars.cfa_pattern, filters)) return false;
  if (pars.width <= 0 || pars.height <= 0) return true;

  // Partners at position k xor 1, 2, 3 lie right, below and below-right, so
  // each window sample is filed under the filter of its own position.
  int slots[4][4];
  for (int k = 0; k < 4; ++k) {
    for (int n = 0; n < 4; ++n) slots[k][n] = filters[k ^ n];
  }

  const size_t width = static_cast<size_t>(pars.width);
  const size_t height = static_cast<size_t>(pars.height);
  const size_t last = width - 1;
  // The last column takes its partners from the left; a single column has no
  // other column and takes them from its own.
  const size_t last_partner = last > 0 ? last - 1 : last;
  for (size_t y = 0; y < height; ++y) {
    const uint16_t* row = samples + y * width;
    TRgb16* out = rgb + y * width;
    const TSlots* row_slots = slots + 2 * (y & 1);
    // Partners lie below, or above on the last row; a single row has no other
    // row and takes them from its own.
    const uint16_t* partner = y + 1 < height ? row + width : y > 0 ? row - width : row;

    for (size_t x = 0; x < last; ++x)
      convert(out[x], row_slots[x & 1], row[x], row[x + 1], partner[x], partner[x + 1]);
    convert(out[last], row_slots[last & 1], row[last], row[last_partner], partner[last],
            partner[last_partner]);
  }
  return true;
}
