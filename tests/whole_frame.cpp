/*
 * Reads and interpolates whole frames in one call for the tests. read_ccd_data fetches each field
 * through read_at and unpacks it with its own arithmetic, while read_all_rows fills the same kind
 * of plane through the library, so the two results can be compared. interpolate_plane prepares a
 * mode once and then runs the library's row loop over the full height.
 */
#include "whole_frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "color/interpolate.h"

using namespace cmyg2psd;

namespace test {

namespace {

// Up to want bytes from offset; short at the end of the source or on a read
// error.
std::vector<uint8_t> read_at(const TRawSource& source, uint64_t offset, uint64_t want) {
  std::vector<uint8_t> bytes;
  if (source.fd < 0) {
    if (offset < source.size) {
      const uint64_t have = source.size - offset;
      bytes.assign(source.bytes + offset, source.bytes + offset + (have < want ? have : want));
    }
    return bytes;
  }
  bytes.resize(static_cast<size_t>(want));
  size_t got = 0;
  // pread may return less than asked, so it repeats until want is met; the second test keeps the
  // offset within a signed 64-bit value.
  while (got < want && offset + got <= static_cast<uint64_t>(INT64_MAX)) {
    const ssize_t n = pread(source.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

bool read_ccd_data(const TRawSource& source, uint16_t* plane, const TFramePars& pars) {
  const uint64_t width = static_cast<uint32_t>(pars.width);
  const uint64_t height = static_cast<uint32_t>(pars.height);
  for (uint64_t i = 0; i < 2; ++i) {
    const uint64_t rows = static_cast<uint32_t>(pars.field[i].rows);
    if (rows == 0 || width == 0) continue;
    if (width % 2 != 0) return false;
    // Field 0 owns the even plane rows, field 1 the odd ones.
    const uint64_t room = (height + 1 - i) / 2;
    const uint64_t fit = rows < room ? rows : room;
    const uint64_t want = fit * width / 2 * 3;
    const std::vector<uint8_t> bytes = read_at(source, static_cast<uint32_t>(pars.field[i].offset), want);
    for (uint64_t g = 0; g < bytes.size() / 3; ++g) {
      const uint8_t* b = bytes.data() + 3 * g;
      // With width 4 and field 1, group 3 starts at sample 6, so row = 2 * (6 / 4) + 1 = 3 and col
      // = 2.
      const uint64_t s = 2 * g, row = 2 * (s / width) + i, col = s % width;
      uint16_t* out = plane + row * width + col;
      // The bytes AB CD EF give the samples ABC and DEF.
      out[0] = static_cast<uint16_t>(b[0] << 4 | b[1] >> 4);
      out[1] = static_cast<uint16_t>((b[1] & 0x0F) << 8 | b[2]);
    }
    if (bytes.size() < want || rows > room) return false;
  }
  return true;
}

bool read_all_rows(const TRawSource& source, const TFramePars& pars, std::vector<uint16_t>& plane) {
  plane.assign(static_cast<size_t>(pars.width) * static_cast<size_t>(pars.height), 0);
  if (plane.empty()) return true;
  TBuff<uint8_t> scratch;
  return read_plane_rows(source, pars, 0, pars.height, plane.data(), scratch);
}

bool interpolate_plane(int mode, const uint16_t* samples, TRgb16* rgb, const TFramePars& pars,
                       const TCmygMatrix& matrix) {
  TModeSetup setup;
  // Comes before the empty-frame test, so a refused mode fails even for an empty frame.
  if (!setup_mode(mode, pars, matrix, setup)) return false;
  if (pars.width <= 0 || pars.height <= 0) return true;
  interpolate_rows(setup, TSampleRows{samples, 0}, rgb, 0, pars.height);
  return true;
}

}  // namespace test
