#pragma once

// Helpers shared by the colour tests: a frame of given size and pattern, the
// filter index of a pattern letter, and a plane with guards around it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "color/matrix.h"
#include "common/frame_pars.h"

using namespace cmyg2psd;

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

// A plane inside a buffer padded with full-scale guard samples, so a read
// outside the plane shows up in the result.
struct TGuardedPlane {
  std::vector<uint16_t> buffer;
  size_t guard;
  const uint16_t* data() const { return buffer.data() + guard; }
};

inline TGuardedPlane guarded(const std::vector<uint16_t>& plane, int width) {
  const size_t guard = static_cast<size_t>(width) + 2;
  TGuardedPlane g{std::vector<uint16_t>(plane.size() + 2 * guard, 65535), guard};
  std::copy(plane.begin(), plane.end(), g.buffer.begin() + static_cast<std::ptrdiff_t>(guard));
  return g;
}

}  // namespace test
