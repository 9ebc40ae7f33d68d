#pragma once

#include <cstdint>

#include "common/buff.h"
#include "common/frame_pars.h"

namespace cmyg2psd {

// Where a frame's raw bytes come from: a file descriptor read with pread,
// so no file position is shared, or bytes held in memory.
struct TRawSource {
  int fd = -1;
  const uint8_t* bytes = nullptr;  // used when fd < 0
  uint64_t size = 0;               // of bytes; a file's measured size
};

// Whether both fields of packed 12-bit samples (row k of field i is plane
// row 2k + i) fit a plane of pars.width x pars.height and a source of size
// bytes: false for a row beyond the plane, for an odd width with rows to
// read, or for a field that ends beyond size. A field of no samples always
// fits.
bool fields_fit(const TFramePars& pars, uint64_t size);

// Plane rows r0 .. r1 - 1 into rows (width samples each, row r0 first):
// each from its field, or 0 where no field reaches. The caller has checked
// fields_fit. False on a short read, when the source changed since.
// scratch is the caller's, reused from call to call.
bool read_plane_rows(const TRawSource& source, const TFramePars& pars, int32_t r0, int32_t r1, uint16_t* rows,
                     TBuff<uint8_t>& scratch);
// The same with scratch of scratch_bytes that the caller holds, at least
// plane_rows_scratch_bytes(pars, r1 - r0); false too when it is less.
bool read_plane_rows(const TRawSource& source, const TFramePars& pars, int32_t r0, int32_t r1, uint16_t* rows,
                     uint8_t* scratch, uint64_t scratch_bytes);

// The scratch bytes read_plane_rows needs for count rows, so a caller can
// obtain them before it starts.
uint64_t plane_rows_scratch_bytes(const TFramePars& pars, int32_t count);

}  // namespace cmyg2psd
