#pragma once

// What each interpolation mode gives one pixel, written straight from the
// mode's rules, one pixel at a time and with none of the library's tables
// or loops: the colour tests hold every mode to these.

#include <array>
#include <cstddef>
#include <cstdint>

#include "color/matrix.h"
#include "color_support.h"
#include "common/frame_pars.h"

using namespace cmyg2psd;

namespace test {

// A plane of samples, row-major.
struct TPlaneView {
  const uint16_t* data;
  int width;
  int height;
  bool inside(int x, int y) const { return x >= 0 && x < width && y >= 0 && y < height; }
  int at(int x, int y) const {
    return data[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

// Four values by filter index G, M, C, Y.
using TFour = std::array<int, 4>;

inline uint16_t clamp16(long long value) {
  return static_cast<uint16_t>(value < 0 ? 0 : value > 65535 ? 65535 : value);
}

// The letter of the filter over (x, y): letters 0, 1 on even rows, 2, 3 on
// odd rows, by column parity.
inline char letter_at(const char* pattern, int x, int y) { return pattern[2 * (y % 2) + x % 2]; }

// Files the own value and the horizontal, vertical and diagonal ones, in
// this order, under the filters of (x, y) and of the places next to it in
// the tile: the other column, the other row, both. Of two values for one
// filter the later stands; a filter the pattern leaves out stays 0. Where
// the plane's edge makes a value come from elsewhere, it is still filed by
// its kind.
inline TFour filed(const char* pattern, int x, int y, int own, int horizontal, int vertical, int diagonal) {
  TFour four{0, 0, 0, 0};
  four[filter_of(letter_at(pattern, x, y))] = own;
  four[filter_of(letter_at(pattern, x + 1, y))] = horizontal;
  four[filter_of(letter_at(pattern, x, y + 1))] = vertical;
  four[filter_of(letter_at(pattern, x + 1, y + 1))] = diagonal;
  return four;
}

// Mode 0: the sample in the channels its filter passes.
inline TRgb16 reference_none(const TPlaneView& plane, const char* pattern, int x, int y) {
  const auto s = static_cast<uint16_t>(plane.at(x, y));
  switch (letter_at(pattern, x, y)) {
    case 'G': return {0, s, 0};
    case 'M': return {s, 0, s};
    case 'C': return {0, s, s};
    default: return {s, s, 0};  // Y
  }
}

// Each channel the matrix row's weighted sum of the four values, truncated
// toward zero and clamped. Every product of a float coefficient and a 16-bit
// value, and every sum of four, is exact in long double for the matrices of
// the tests, so the order of the sum does not matter.
inline TRgb16 matrix_colour(const TCmygMatrix& matrix, const TFour& four) {
  uint16_t channel[3];
  for (int c = 0; c < 3; ++c) {
    long double sum = 0;
    for (int f = 0; f < 4; ++f) sum += static_cast<long double>(matrix[c][f]) * four[f];
    channel[c] = clamp16(static_cast<long long>(sum));
  }
  return {channel[0], channel[1], channel[2]};
}

// Mode 1's four values: the own sample, and the integer means (rounded
// down) of the horizontal, vertical and diagonal neighbours that lie inside
// the plane, 0 where none does.
inline TFour simple_input(const TPlaneView& plane, const char* pattern, int x, int y) {
  const auto mean = [&](std::initializer_list<std::array<int, 2>> offsets) {
    int sum = 0, count = 0;
    for (const auto& o : offsets) {
      if (!plane.inside(x + o[0], y + o[1])) continue;
      sum += plane.at(x + o[0], y + o[1]);
      ++count;
    }
    return count ? sum / count : 0;
  };
  return filed(pattern, x, y, plane.at(x, y), mean({{-1, 0}, {1, 0}}), mean({{0, -1}, {0, 1}}),
               mean({{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}));
}

inline TRgb16 reference_simple(const TPlaneView& plane, const char* pattern, const TCmygMatrix& matrix, int x,
                               int y) {
  return matrix_colour(matrix, simple_input(plane, pattern, x, y));
}

// Mode 2's colour of a window: the luminance mean and two colour
// differences, weighted by 4/10, 8/10, 1/10 and 2/10, each channel's
// quotient truncated toward zero, then clamped.
inline TRgb16 ccd_pdf_colour(const TFour& w) {
  const int g = w[filter_g], m = w[filter_m], c = w[filter_c], y = w[filter_y];
  const int mean = (g + m + c + y) / 4;
  const int d1 = (m + y) - (g + c);
  const int d2 = (m + c) - (g + y);
  return {clamp16((4 * mean + 4 * d1 - d2) / 10), clamp16((8 * mean - 2 * d1 - 2 * d2) / 10),
          clamp16((4 * mean - d1 + 4 * d2) / 10)};
}

// Mode 2's window: the 2 x 2 block reaching right and down, or left and up
// where the plane ends; a single column or row takes its own samples.
inline TFour ccd_pdf_window(const TPlaneView& plane, const char* pattern, int x, int y) {
  const int px = x + 1 < plane.width ? x + 1 : x > 0 ? x - 1 : x;
  const int py = y + 1 < plane.height ? y + 1 : y > 0 ? y - 1 : y;
  return filed(pattern, x, y, plane.at(x, y), plane.at(px, y), plane.at(x, py), plane.at(px, py));
}

inline TRgb16 reference_ccd_pdf(const TPlaneView& plane, const char* pattern, int x, int y) {
  return ccd_pdf_colour(ccd_pdf_window(plane, pattern, x, y));
}

// The pixel (x, y) of the mode's picture; only mode 1 reads the matrix.
inline TRgb16 reference_pixel(int mode, const TPlaneView& plane, const char* pattern, const TCmygMatrix& matrix,
                              int x, int y) {
  switch (mode) {
    case 1: return reference_simple(plane, pattern, matrix, x, y);
    case 2: return reference_ccd_pdf(plane, pattern, x, y);
    default: return reference_none(plane, pattern, x, y);
  }
}

}  // namespace test
