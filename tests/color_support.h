#pragma once

// Helpers shared by the colour tests: a frame of given size and pattern, and
// the filter index of a pattern letter.

#include <cstdint>
#include <cstring>

#include "color/matrix.h"
#include "common/frame_pars.h"

namespace test {

// Every other member stays "not given".
inline TFramePars frame(int32_t width, int32_t height, const char* pattern) {
  TFramePars pars;
  std::memset(&pars, 0xFF, sizeof pars);
  pars.width = width;
  pars.height = height;
  std::memcpy(pars.cfa_pattern, pattern, 4);
  return pars;
}

// The filter index of G, M, C; anything else is taken as Y.
inline int filter_of(char letter) {
  switch (letter) {
    case 'G': return filter_g;
    case 'M': return filter_m;
    case 'C': return filter_c;
    default: return filter_y;
  }
}

}  // namespace test
