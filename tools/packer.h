#pragma once

// The inverse of the raw reader: packs a sample plane into the two
// interlaced fields of a raw frame.

#include <cstdint>

#include "common/frame_pars.h"

namespace cmyg2psd {

// Why a geometry cannot be written, or ok.
enum class TGeometryFault {
  ok,
  bad_width,      // not even, or not above 0
  bad_height,     // not above 0
  bad_pattern,    // a letter other than C, M, Y, G
  bad_offset,     // a field offset below 0
  bad_rows,       // below 0, or more rows than the frame has of that field's parity
  too_large,      // the planes would not fit in memory limits
  fields_overlap  // the two fields share bytes
};

// Checks pars and gives the byte where the farther field ends.
TGeometryFault check_geometry(const TFramePars& pars, uint64_t& fields_end);

// Writes the file from its start: each field's rows of plane (row k of field
// i is plane row 2k + i), two 12-bit samples to three bytes, most
// significant first, at the field's offset; zeros everywhere else, up to
// file_size bytes or the end of the farther field, whichever is more. pars
// must have passed check_geometry. Writes to fd from its position on. False
// at the first failed write.
bool write_ccd_data(int fd, const uint16_t* plane, const TFramePars& pars, uint64_t file_size);

}  // namespace cmyg2psd
