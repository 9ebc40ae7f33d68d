#include <cstddef>
#include <cstdint>

#include "color/interpolate.h"
#include "color/matrix.h"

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
    for (size_t x = 0; x < width; ++x) {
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
