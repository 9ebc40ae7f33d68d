#pragma once

#include <cstdint>

// Byte counts of one frame's planes. Every allocation and loop bound over
// a plane comes from here, so no call site redoes the arithmetic.
struct TFrameSizes {
  uint64_t pixels;        // width * height
  uint64_t sample_bytes;  // pixels * 2
  uint64_t rgb_bytes;     // pixels * 6
};

// The largest RGB plane we accept. Messages print byte counts as 32-bit
// numbers, and keeping rgb_bytes below 2^32 also keeps every index and row
// offset far from overflowing 64-bit arithmetic.
constexpr uint64_t max_rgb_bytes = UINT32_MAX;

// False for a negative width or height, or an RGB plane above max_rgb_bytes.
// Zero is a valid, empty frame.
bool frame_sizes(int32_t width, int32_t height, TFrameSizes& sizes);
