#pragma once

// What every interpolation mode shares: the decoded mosaic pattern, the
// filters that each partner of a pixel feeds, and the one clamp into a
// 16-bit channel.

#include <cstdint>

namespace cmyg2psd {

// The source of a filter that no write reaches (a pattern that names a
// filter twice leaves another out); it reads as 0.
constexpr int no_source = 4;

// Below 0 gives 0, above 65535 gives 65535.
inline uint16_t clamp_channel(int64_t value) {
  if (value < 0) return 0;
  if (value > 65535) return 65535;
  return static_cast<uint16_t>(value);
}

// Filter index per position index 2 * (y % 2) + (x % 2). False for a
// letter other than C, M, Y, G.
bool decode_pattern(const char (&cfa_pattern)[4], int (&filters)[4]);

// For each position index k, the filters that receive the pixel's own value
// and those of its horizontal, vertical and diagonal partners, which lie at
// positions k xor 1, 2 and 3, in that order of writing.
void partner_slots(const int (&filters)[4], int (&slots)[4][4]);

// The same writes replayed: for row parity, column parity and filter, which
// of the four values (0 own, 1 horizontal, 2 vertical, 3 diagonal) the filter
// ends with, so the later of two writes stands; no_source for a filter never
// written.
void slot_sources(const int (&slots)[4][4], int (&sources)[2][2][4]);

// All three tables of one pattern.
struct TPattern {
  int filters[4];
  int slots[4][4];
  int sources[2][2][4];
};

// False, with the tables unset, for a refused letter.
bool make_pattern(const char (&cfa_pattern)[4], TPattern& pattern);

}  // namespace cmyg2psd
