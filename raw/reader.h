#pragma once

#include <cstdint>

#include "common/buff.h"
#include "common/frame_pars.h"

// Where a frame's raw bytes come from: a file descriptor read with pread,
// so no file position is shared, or bytes held in memory.
struct TRawSource {
  int fd = -1;
  const uint8_t* bytes = nullptr;  // used when fd < 0
  uint64_t size = 0;               // of bytes; a file's measured size
};

// Unpacks both fields of packed 12-bit samples into the sample plane of
// pars.width x pars.height elements: row k of field i becomes plane row
// 2k + i. Stores nothing else. False at the first short read (the whole
// groups before it stay stored), for a row that does not fit the plane, or
// for an odd width with rows to read. Prints nothing.
bool read_ccd_data(const TRawSource& source, uint16_t* plane, const TFramePars& pars);

// Whether read_ccd_data would succeed on a source of size bytes, told from
// the size alone, before any byte is read.
bool fields_fit(const TFramePars& pars, uint64_t size);

// Plane rows r0 .. r1 - 1 into rows (width samples each, row r0 first):
// each from its field, or 0 where no field reaches. The caller has checked
// fields_fit. False on a short read, when the source changed since.
// scratch is the caller's, reused from call to call.
bool read_plane_rows(const TRawSource& source, const TFramePars& pars, int32_t r0, int32_t r1, uint16_t* rows,
                     TBuff<uint8_t>& scratch);

// The scratch bytes read_plane_rows needs for count rows, so a caller can
// obtain them before it starts.
uint64_t plane_rows_scratch_bytes(const TFramePars& pars, int32_t count);
