#pragma once

// A FITS header made by CFITSIO in a memory file: the file's owner, and
// the header's bytes taken out of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fits/cfitsio.h"

namespace cmyg2psd {

// CFITSIO's memory file, made with CFITSIO's status in status and freed
// however the header ends.
struct TMemFits {
  const TCfitsio& f;
  fitsfile* file = nullptr;
  void* memory = nullptr;
  size_t size = 0;
  TMemFits(const TCfitsio& functions, int& status);
  TMemFits(const TMemFits&) = delete;
  TMemFits& operator=(const TMemFits&) = delete;
  ~TMemFits();
};

// Flushes the file and gives its headers up to the data of its last HDU
// (with one HDU, the primary header), END and padding included; empty when
// status or CFITSIO shows a failure.
std::vector<uint8_t> fits_take_header(TMemFits& fits, int& status);

// The card of key in header (the first of that name) replaced by CFITSIO's
// card of the same key and comment holding text (a number, or a string in
// quotes): how a header made for a 1 x 1 image, or a table of one row, gets
// the frame's counts without CFITSIO holding the frame's data in memory.
bool fits_set_card(const TCfitsio& f, std::vector<uint8_t>& header, const char* key, const std::string& text);

// NAXIS1 and NAXIS2 of a header made for a 1 x 1 image set so.
bool fits_set_axes(const TCfitsio& f, std::vector<uint8_t>& header, int32_t width, int32_t height);

// Blank cards inserted before END so that header is size bytes long; false
// when it is longer already or has no END.
bool fits_pad_header(std::vector<uint8_t>& header, uint64_t size);

}  // namespace cmyg2psd
