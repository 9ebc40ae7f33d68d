#pragma once

#include <cstdint>

struct TFieldPars {
  int32_t offset;
  int32_t rows;
};

// Frame geometry. A member whose 32 bits are all set is "not given";
// cfa_pattern is not given while its first byte is 0xFF.
struct TFramePars {
  int32_t width;
  int32_t height;
  uint32_t file_size;
  char cfa_pattern[4];  // no terminator
  TFieldPars field[2];
};
static_assert(sizeof(TFramePars) == 32, "TFramePars must be 32 bytes");

constexpr int32_t not_given = -1;

inline bool is_given(int32_t value) { return value != not_given; }
inline bool is_pattern_given(const char (&pattern)[4]) {
  return static_cast<unsigned char>(pattern[0]) != 0xFF;
}

// One output pixel.
struct TRgb16 {
  uint16_t r;
  uint16_t g;
  uint16_t b;
};
static_assert(sizeof(TRgb16) == 6, "TRgb16 must be packed as three 16-bit values");
