#pragma once

// A FITS header made by CFITSIO in a memory file: the file's owner, and
// the header's bytes taken out of it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fits/cfitsio.h"

namespace cmyg2psd {

// Frees CFITSIO's memory file however the header ends.
struct TMemFits {
  const TCfitsio& f;
  fitsfile* file = nullptr;
  void* memory = nullptr;
  size_t size = 0;
  explicit TMemFits(const TCfitsio& functions);
  TMemFits(const TMemFits&) = delete;
  TMemFits& operator=(const TMemFits&) = delete;
  ~TMemFits();
};

// Flushes the file and gives its primary header, END and padding
// included; empty when status or CFITSIO shows a failure.
std::vector<uint8_t> fits_take_header(TMemFits& fits, int& status);

// The card of key in header replaced by CFITSIO's card of the same key and
// comment holding value: how a header made for a 1 x 1 image gets the
// frame's axes without CFITSIO holding the frame's data in memory.
bool fits_set_axis(const TCfitsio& f, std::vector<uint8_t>& header, const char* key, int32_t value);

}  // namespace cmyg2psd
