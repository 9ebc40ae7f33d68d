#pragma once

// The picture formats the library writes, one table row each: what the
// command line, the library, the Python module and the picture check read
// about a format comes from here.

#include <cstddef>
#include <cstdint>

#include "common/frame_pars.h"
#include "convert/picture.h"

namespace cmyg2psd {

struct TFormatInfo {
  TFormat format;
  const char* name;                 // as the help and the messages give it
  const char* spellings[4];         // the names it is taken by, any case; null-ended
  const char* derived_extension;    // what derive_output_name puts after the stem
  const char* extensions[4];        // output-name endings that choose it, any case; null-ended
  const char* cannot_write;         // the message when it could not be written
  // The first bytes of its files, which make an existing output a picture
  // that may be replaced; null-ended.
  struct TSignature {
    const uint8_t* bytes;
    size_t count;
  } signatures[3];
  int32_t max_side;                 // the largest width or height it holds
  uint64_t max_row_bytes;           // the largest row of 16-bit RGB its writer takes
  TSinkShapeFn shape;               // its sink's bands, for planning
  TPictureWriteFn write;            // writes a picture into an open output
};

// The row of format, or null for a value outside the enumeration.
const TFormatInfo* format_info(TFormat format);

// Every row, in the order of TFormat.
const TFormatInfo* format_table(size_t& count);

// Equality of two ASCII texts, letters in any case.
bool same_text_any_case(const char* a, const char* b);

}  // namespace cmyg2psd
