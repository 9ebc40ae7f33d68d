#pragma once

#include <cstdint>
#include <cstdio>

#include "common/frame_pars.h"

// The four bytes of value in reverse order.
uint32_t swap32(uint32_t value);

// Writes a 16-bit, 3-channel RGB PSD (version 1, raw data) of width x height
// pixels from the stream's current position. False at the first short write,
// when the channel buffer cannot be had, or for a size that does not fit.
// Neither flushes nor closes the stream. Prints nothing.
bool write_psd(FILE* output, const TRgb16* rgb, int32_t width, int32_t height);
