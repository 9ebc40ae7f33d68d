#pragma once

#include <cstdint>

#include "common/frame_pars.h"

// Every interpolation mode: reads width x height samples, writes width x
// height pixels. False, with nothing written, when cfa_pattern holds a byte
// other than C, M, Y, G.
using interpolate_fn = bool (*)(const uint16_t* samples, TRgb16* rgb, const TFramePars& pars);

// Filter index per position index 2 * (y % 2) + (x % 2). False for a
// refused letter.
bool decode_pattern(const char (&cfa_pattern)[4], int (&filters)[4]);

// For each position index k, the filters that receive the pixel's own value
// and those of its horizontal, vertical and diagonal partners, which lie at
// positions k xor 1, 2 and 3, in that order of writing.
void partner_slots(const int (&filters)[4], int (&slots)[4][4]);

// The same writes replayed: for row parity, column parity and filter, which
// of the four values (0 own, 1 horizontal, 2 vertical, 3 diagonal) the filter
// ends with, so the later of two writes stands; 4 for a filter never written.
void slot_sources(const int (&slots)[4][4], int (&sources)[2][2][4]);

bool interpolate_none(const uint16_t* samples, TRgb16* rgb, const TFramePars& pars);
bool interpolate_simple(const uint16_t* samples, TRgb16* rgb, const TFramePars& pars);
bool interpolate_ccd_pdf(const uint16_t* samples, TRgb16* rgb, const TFramePars& pars);

// The mode of that number (0, 1 or 2).
interpolate_fn interpolation_mode(int mode);

// Neighbour means of one border pixel of mode 1.
struct TNeighbourMeans {
  int32_t horizontal;
  int32_t vertical;
  int32_t diagonal;
};
void average_border(const uint16_t* sample, int32_t x, int32_t y, int32_t width, int32_t height,
                    TNeighbourMeans& means);
