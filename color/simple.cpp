#include <cstddef>
#include <cstdint>

#include "color/interpolate.h"
#include "color/matrix.h"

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

namespace {

// For one position index, the filters that receive the pixel's own sample and
// its horizontal, vertical and diagonal means, in that order of writing.
using TSlots = int[4];

void convert(TRgb16& pixel, const TSlots& slot, uint16_t own, int32_t horizontal, int32_t vertical,
             int32_t diagonal) {
  // A filter that the pattern leaves out keeps 0; of two writes to one
  // filter the later stands.
  uint16_t input[4] = {0, 0, 0, 0};
  input[slot[0]] = own;
  input[slot[1]] = static_cast<uint16_t>(horizontal);
  input[slot[2]] = static_cast<uint16_t>(vertical);
  input[slot[3]] = static_cast<uint16_t>(diagonal);
  cmyg_to_rgb(pixel, input);
}

void convert_border(const uint16_t* row, TRgb16* out, const TSlots* row_slots, int32_t x, int32_t y,
                    int32_t width, int32_t height) {
  TNeighbourMeans means;
  average_border(row + x, x, y, width, height, means);
  convert(out[x], row_slots[x & 1], row[x], means.horizontal, means.vertical, means.diagonal);
}

}  // namespace

bool interpolate_simple(const uint16_t* samples, TRgb16* rgb, const TFramePars& pars) {
  int filters[4];
  if (!decode_pattern(pars.cfa_pattern, filters)) return false;
  const int32_t width = pars.width;
  const int32_t height = pars.height;
  if (width <= 0 || height <= 0) return true;

  // The neighbours at position k xor 1, 2, 3 lie horizontally, vertically and
  // diagonally, so each mean is filed under the filter its neighbours carry.
  int slots[4][4];
  for (int k = 0; k < 4; ++k) {
    for (int n = 0; n < 4; ++n) slots[k][n] = filters[k ^ n];
  }

  const size_t stride = static_cast<size_t>(width);
  for (int32_t y = 0; y < height; ++y) {
    const uint16_t* row = samples + static_cast<size_t>(y) * stride;
    TRgb16* out = rgb + static_cast<size_t>(y) * stride;
    const TSlots* row_slots = slots + 2 * (y & 1);

    if (y == 0 || y == height - 1) {
      for (int32_t x = 0; x < width; ++x) convert_border(row, out, row_slots, x, y, width, height);
      continue;
    }

    convert_border(row, out, row_slots, 0, y, width, height);
    // Interior: all eight neighbours exist, and the means are exact floors by
    // shifting since samples are never negative.
    const uint16_t* above = row - stride;
    const uint16_t* below = row + stride;
    for (size_t x = 1; x + 1 < stride; ++x) {
      const int32_t horizontal = (row[x - 1] + row[x + 1]) >> 1;
      const int32_t vertical = (above[x] + below[x]) >> 1;
      const int32_t diagonal = (above[x + 1] + above[x - 1] + below[x + 1] + below[x - 1]) >> 2;
      convert(out[x], row_slots[x & 1], row[x], horizontal, vertical, diagonal);
    }
    if (width > 1) convert_border(row, out, row_slots, width - 1, y, width, height);
  }
  return true;
}
