#pragma once

// The whole-frame forms of the reader and the modes, which the program no
// longer runs: the reader as an oracle written apart from the library's
// unpacking, and the modes' whole-plane form over the library's row loops.

#include <cstdint>
#include <vector>

#include "color/matrix.h"
#include "common/frame_pars.h"
#include "raw/reader.h"

using namespace cmyg2psd;

namespace test {

// Unpacks both fields of packed 12-bit samples into the sample plane of
// pars.width x pars.height elements: row k of field i becomes plane row
// 2k + i. Stores nothing else. False at the first short read (the whole
// groups before it stay stored), for a row that does not fit the plane, or
// for an odd width with rows to read.
bool read_ccd_data(const TRawSource& source, uint16_t* plane, const TFramePars& pars);

// Every plane row through the library's read_plane_rows, in one call.
bool read_all_rows(const TRawSource& source, const TFramePars& pars, std::vector<uint16_t>& plane);

// A mode over a whole plane: reads width x height samples, writes width x
// height pixels. False, with nothing written, for a mode other than 0, 1, 2
// or a refused pattern; true, with nothing written, for an empty frame.
bool interpolate_plane(int mode, const uint16_t* samples, TRgb16* rgb, const TFramePars& pars,
                       const TCmygMatrix& matrix);

inline bool interpolate_none(const uint16_t* samples, TRgb16* rgb, const TFramePars& pars,
                             const TCmygMatrix& matrix) {
  return interpolate_plane(0, samples, rgb, pars, matrix);
}
inline bool interpolate_simple(const uint16_t* samples, TRgb16* rgb, const TFramePars& pars,
                               const TCmygMatrix& matrix) {
  return interpolate_plane(1, samples, rgb, pars, matrix);
}
inline bool interpolate_ccd_pdf(const uint16_t* samples, TRgb16* rgb, const TFramePars& pars,
                                const TCmygMatrix& matrix) {
  return interpolate_plane(2, samples, rgb, pars, matrix);
}

}  // namespace test
