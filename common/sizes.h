#pragma once

#include <cstdint>

namespace cmyg2psd {

// Byte counts of one frame's planes and fields. The reader, the band
// engine and the simulator's packer take their allocations, loop bounds and
// offsets from the functions here instead of spelling the arithmetic out.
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

// Packed bytes of one field row: three per pair of 12-bit samples. Width
// below 2^32 gives below 2^33.
constexpr uint64_t packed_row_bytes(uint64_t width) { return width / 2 * 3; }

// Rows field (0 or 1) can fill in a plane of height rows: field 0 owns the
// even rows, field 1 the odd ones. Height below 2^32 cannot wrap the sum.
constexpr uint64_t field_room(uint64_t height, uint64_t field) { return (height + 1 - field) / 2; }

// Bytes of rows packed rows of width samples. Rows within field_room of a
// height below 2^32, so below 2^31, times below 2^32 * 3 / 2: below 2^64.
constexpr uint64_t field_span(uint64_t rows, uint64_t width) { return rows * packed_row_bytes(width); }

// Where rows packed rows starting at offset end. An offset below 2^32 on
// top of field_span's bound stays below 2^64.
constexpr uint64_t field_end(uint64_t offset, uint64_t rows, uint64_t width) {
  return offset + field_span(rows, width);
}

// Elements (samples or pixels) of rows rows of width. Both below 2^31 keep
// it below 2^62; within a frame that passed frame_sizes, a band's two extra
// rows included, it stays below 2^31.
constexpr uint64_t plane_elements(uint64_t width, uint64_t rows) { return width * rows; }

// Bytes of rows rows of one 16-bit channel, or of samples: twice
// plane_elements, below 2^32 within a checked frame.
constexpr uint64_t plane_bytes(uint64_t width, uint64_t rows) { return plane_elements(width, rows) * 2; }

// Bytes of rows rows of 16-bit RGB pixels: six times plane_elements, below
// 2^34 within a checked frame.
constexpr uint64_t rgb_bytes(uint64_t width, uint64_t rows) { return plane_elements(width, rows) * 6; }

}  // namespace cmyg2psd
