#pragma once

// The FITS file of a master frame: one primary HDU of width x height 32-bit
// floats (BITPIX -32), rows top-down, and keywords saying what was combined
// and how.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cmyg2psd/cmyg2psd.h"

namespace cmyg2psd {

struct TMasterHeader {
  int32_t width = 0, height = 0;
  TMasterOptions options;
  uint64_t frames = 0;
  double flat_level = 0;  // a flat's: the mean of the frames' medians
};

// The primary header, END and padding included; empty when CFITSIO fails.
std::vector<uint8_t> fits_master_header(const TMasterHeader& master);

// Zeros after the samples up to the end of their last block.
uint64_t fits_master_padding(int32_t width, int32_t height);

// values as big-endian IEEE floats, four bytes each, into bytes.
void put_fits_floats(const float* values, size_t n, uint8_t* bytes);

}  // namespace cmyg2psd
