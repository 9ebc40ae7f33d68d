/*
 * Checks the layout of a frame's two fields and writes them, 12 bits a sample, as a file from
 * front to back. write_ccd_data takes the fields by offset, fills the gaps with zeros and sends
 * packed rows through one TSink, which hands blocks of up to 64 KiB to write_all. Nothing seeks
 * back, so check_geometry must have passed first: a negative offset or two overlapping fields
 * would break the running position.
 */
#include "tools/packer.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "color/interpolate.h"
#include "common/sizes.h"
#include "common/write_all.h"

namespace cmyg2psd {

namespace {

// check_geometry has made rows and width non-negative.
uint64_t field_bytes(const TFramePars& pars, int i) {
  return field_span(static_cast<uint64_t>(pars.field[i].rows), static_cast<uint64_t>(pars.width));
}

// Gathers the bytes into large writes: a row is a few kilobytes, and a
// write per row would cost a system call each.
class TSink {
 public:
  explicit TSink(int fd) : fd_(fd) { buffer_.reserve(capacity); }

  bool put(const uint8_t* bytes, size_t count) {
    while (count > 0) {
      // A full buffer is written out just when more bytes come, so the last ones stay here until
      // the caller flushes.
      if (buffer_.size() == capacity && !flush()) return false;
      const size_t n = std::min(count, capacity - buffer_.size());
      buffer_.insert(buffer_.end(), bytes, bytes + n);
      bytes += n;
      count -= n;
    }
    return true;
  }

  bool zeros(uint64_t count) {
    while (count > 0) {
      if (buffer_.size() == capacity && !flush()) return false;
      const size_t room = capacity - buffer_.size();
      const size_t n = count < room ? static_cast<size_t>(count) : room;
      buffer_.resize(buffer_.size() + n, 0);
      count -= n;
    }
    return true;
  }

  bool flush() {
    const bool ok = write_all(fd_, buffer_.data(), buffer_.size());
    // Emptied even when the write failed, so a sink is of no use after a false.
    buffer_.clear();
    return ok;
  }

 private:
  static constexpr size_t capacity = size_t{1} << 16;
  int fd_;
  std::vector<uint8_t> buffer_;
};

bool write_field(TSink& sink, const uint16_t* plane, const TFramePars& pars, int i) {
  const size_t width = static_cast<size_t>(pars.width);
  std::vector<uint8_t> bytes(static_cast<size_t>(packed_row_bytes(width)));
  for (int32_t k = 0; k < pars.field[i].rows; ++k) {
    const uint16_t* row = plane + (2 * static_cast<size_t>(k) + static_cast<size_t>(i)) * width;
    uint8_t* out = bytes.data();
    for (size_t c = 0; c < width; c += 2, out += 3) {
      // width is even, so row[c + 1] exists. 0xABC and 0x123 become the bytes 0xAB, 0xC1, 0x23.
      const unsigned a = row[c] & 0xFFFu, b = row[c + 1] & 0xFFFu;
      out[0] = static_cast<uint8_t>(a >> 4);
      out[1] = static_cast<uint8_t>((a & 0xFu) << 4 | b >> 8);
      out[2] = static_cast<uint8_t>(b & 0xFFu);
    }
    if (!sink.put(bytes.data(), bytes.size())) return false;
  }
  return true;
}

}  // namespace

TGeometryFault check_geometry(const TFramePars& pars, uint64_t& fields_end) {
  // Two samples share three bytes, so an odd width would leave half a pair.
  if (pars.width <= 0 || pars.width % 2 != 0) return TGeometryFault::bad_width;
  if (pars.height <= 0) return TGeometryFault::bad_height;
  int filters[4];
  if (!decode_pattern(pars.cfa_pattern, filters)) return TGeometryFault::bad_pattern;
  TFrameSizes sizes;
  if (!frame_sizes(pars.width, pars.height, sizes)) return TGeometryFault::too_large;
  fields_end = 0;
  uint64_t begin[2] = {0, 0}, end[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (pars.field[i].offset < 0) return TGeometryFault::bad_offset;
    const uint64_t room = field_room(static_cast<uint64_t>(pars.height), static_cast<uint64_t>(i));
    if (pars.field[i].rows < 0 || static_cast<uint64_t>(pars.field[i].rows) > room) return TGeometryFault::bad_rows;
    begin[i] = static_cast<uint64_t>(pars.field[i].offset);
    end[i] = field_end(begin[i], static_cast<uint64_t>(pars.field[i].rows), static_cast<uint64_t>(pars.width));
    if (end[i] > fields_end) fields_end = end[i];
  }
  // An empty field has no bytes to share and may lie anywhere. The ranges are half open, so fields
  // at [0, 300) and [300, 600) pass.
  const bool both = end[0] > begin[0] && end[1] > begin[1];
  if (both && begin[0] < end[1] && begin[1] < end[0]) return TGeometryFault::fields_overlap;
  return TGeometryFault::ok;
}

bool write_ccd_data(int fd, const uint16_t* plane, const TFramePars& pars, uint64_t file_size) {
  TSink sink(fd);
  // Fields in the order they lie in the file, so it is written front to back.
  const bool swap = pars.field[1].offset < pars.field[0].offset;
  const int order[2] = {swap ? 1 : 0, swap ? 0 : 1};
  uint64_t at = 0;
  for (const int i : order) {
    // An empty field may lie inside the other, and offset - at would then wrap around as unsigned,
    // so it is skipped.
    if (field_bytes(pars, i) == 0) continue;
    const auto offset = static_cast<uint64_t>(pars.field[i].offset);
    if (!sink.zeros(offset - at) || !write_field(sink, plane, pars, i)) return false;
    at = offset + field_bytes(pars, i);
  }
  // A file_size short of the fields' end adds nothing and cuts nothing.
  if (file_size > at && !sink.zeros(file_size - at)) return false;
  return sink.flush();
}

}  // namespace cmyg2psd
