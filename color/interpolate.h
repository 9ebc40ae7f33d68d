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
