// A compressed FITS: the picture as a tile-compressed image, one tile a row
// of a plane, Rice compressed (CFITSIO's own coder) on the worker that
// converted the row. The writer thread puts each band's tiles into the
// table's heap in order and their descriptors at their rows; the headers,
// whose counts are known only then, go in last, with the provenance's
// keywords and the input's digest (waited for there). An output that cannot seek
// gets the whole file at the end, as a TIFF does: the heap is held until
// then.

#include "fits/tiles.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <new>

#include "common/write_all.h"
#include "convert/picture.h"
#include "fits/cfitsio.h"
#include "fits/writer.h"

namespace cmyg2psd {

namespace {

// Slot rows of a band: as the other formats' bands, a few hundred
// kilobytes that stay in cache while they are compressed.
constexpr uint64_t tiles_band_bytes = 384 * 1024;
constexpr int rice_block = 32;
// A descriptor: the tile's bytes and its offset in the heap, 32 bits each.
constexpr uint64_t descriptor_bytes = 8;

// What the worker tells the writer about a finished band, at the start of
// its slot: then the tiles' lengths (row by row, plane by plane), a row of
// samples on their way, and the tiles one after another.
struct TTilesHead {
  uint64_t data_bytes = 0;
  uint32_t failed = 0;
};
constexpr uint64_t head_bytes = 16;
static_assert(sizeof(TTilesHead) <= head_bytes, "the head fits its room");

uint64_t align8(uint64_t n) { return (n + 7) / 8 * 8; }

struct TTilesSink {
  int fd = -1;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> profile;  // unused: FITS has no place for one
  int depth = 16;
  bool display = false;
  int quality = 92;  // unused
  bool seekable = true;
  int planes = 3;
  const struct TPictureJob* job = nullptr;  // its provenance, where it has one
  bool unread = false;                      // the input's digest never came
  const TCfitsio* f = nullptr;
  uint64_t header_bytes = 0;
  uint64_t heap_bytes = 0;  // put out so far
  uint64_t longest = 0;
  std::vector<uint8_t> descriptors;  // a band's, or every tile's for an output that cannot seek
  std::vector<uint8_t> heap;         // for an output that cannot seek
  bool no_memory = false;
  uint64_t failed_bytes = 0;
};

uint64_t sample_bytes(const TTilesSink& s) { return s.depth == 8 ? 1 : 2; }
uint64_t width_of(const TTilesSink& s) { return static_cast<uint64_t>(s.width > 0 ? s.width : 1); }
uint64_t tiles_of(const TTilesSink& s) { return static_cast<uint64_t>(s.height) * static_cast<uint64_t>(s.planes); }

// Room for one tile: Rice codes a block of 32 samples in its bits or, at
// worst, as they are behind a few bits of code. Rounded to 8 bytes, so that
// every slot, one after another, starts where 16-bit samples may be stored.
uint64_t tile_room(const TTilesSink& s) { return align8(width_of(s) * sample_bytes(s) + width_of(s) / 8 + 16); }

uint64_t lengths_at() { return head_bytes; }
uint64_t scratch_at(const TTilesSink& s, int32_t band_rows) {
  return lengths_at() + align8(static_cast<uint64_t>(band_rows) * static_cast<uint64_t>(s.planes) * 4);
}
uint64_t data_at(const TTilesSink& s, int32_t band_rows) {
  return scratch_at(s, band_rows) + align8(width_of(s) * sample_bytes(s));
}

void put_be32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

// One tile: the plane's samples of a row as FITS stores them (16 bits less
// BZERO, signed; or bytes), Rice coded at the end of the band's data.
bool code_tile(const TTilesSink& s, const TRgb16* row, int plane, uint8_t* slot, uint64_t slot_bytes, int32_t band_rows,
               TTilesHead& head, uint32_t& length) {
  const auto width = static_cast<size_t>(s.width);
  uint8_t* scratch = slot + scratch_at(s, band_rows);
  uint8_t* out = slot + data_at(s, band_rows) + head.data_bytes;
  const uint64_t left = slot_bytes - data_at(s, band_rows) - head.data_bytes;
  const int room = static_cast<int>(left < INT_MAX ? left : INT_MAX);
  int coded;
  if (s.depth == 8) {
    auto* samples = reinterpret_cast<signed char*>(scratch);
    for (size_t x = 0; x < width; ++x) {
      const uint16_t v = plane == 0 ? row[x].r : plane == 1 ? row[x].g : row[x].b;
      samples[x] = static_cast<signed char>(static_cast<uint8_t>(v));
    }
    coded = s.f->rice_byte(samples, s.width, out, room, rice_block);
  } else {
    auto* samples = reinterpret_cast<short*>(scratch);
    for (size_t x = 0; x < width; ++x) {
      const uint16_t v = plane == 0 ? row[x].r : plane == 1 ? row[x].g : row[x].b;
      samples[x] = static_cast<short>(static_cast<int32_t>(v) - 32768);
    }
    coded = s.f->rice_short(samples, s.width, out, room, rice_block);
  }
  if (coded <= 0) return false;
  length = static_cast<uint32_t>(coded);
  head.data_bytes += static_cast<uint64_t>(coded);
  return true;
}

void pack(void* c, const TRgb16* pixels, const TBandSlots& slots, uint8_t* slot, int32_t y0, int32_t y, int32_t count) {
  const TTilesSink& s = *static_cast<const TTilesSink*>(c);
  TTilesHead head;
  if (y != y0) std::memcpy(&head, slot, sizeof head);
  for (int32_t r = 0; r < count && !head.failed; ++r) {
    const TRgb16* row = pixels + static_cast<size_t>(r) * static_cast<size_t>(s.width);
    for (int plane = 0; plane < s.planes; ++plane) {
      uint32_t length = 0;
      if (!code_tile(s, row, plane, slot, slots.slot_bytes, slots.band_rows, head, length)) {
        head.failed = 1;
        break;
      }
      const uint64_t k =
          static_cast<uint64_t>(y - y0 + r) * static_cast<uint64_t>(s.planes) + static_cast<uint64_t>(plane);
      std::memcpy(slot + lengths_at() + 4 * k, &length, 4);
    }
  }
  std::memcpy(slot, &head, sizeof head);
}

bool out_of_memory(TTilesSink& s, uint64_t bytes) {
  s.no_memory = true;
  s.failed_bytes = bytes;
  return false;
}

bool put(void* c, const TBandSlots& slots, int32_t first, int32_t n) {
  TTilesSink& s = *static_cast<TTilesSink*>(c);
  for (int32_t band = first; band < first + n; ++band) {
    const uint8_t* slot = slots.slot(band);
    TTilesHead head;
    std::memcpy(&head, slot, sizeof head);
    // A heap of 32-bit offsets.
    if (head.failed || s.heap_bytes + head.data_bytes > INT32_MAX) return false;
    const int32_t y0 = band * slots.band_rows;
    const int32_t y1 = y0 + slots.band_rows < s.height ? y0 + slots.band_rows : s.height;
    const auto rows = static_cast<uint64_t>(y1 - y0);
    const uint64_t band_descriptors = rows * static_cast<uint64_t>(s.planes) * descriptor_bytes;
    if (s.seekable && s.descriptors.size() < band_descriptors) {
      try {
        s.descriptors.resize(static_cast<size_t>(band_descriptors));
      } catch (const std::bad_alloc&) {
        return out_of_memory(s, band_descriptors);
      }
    }
    // The band's descriptors, plane by plane; rows of a plane are neighbours.
    uint64_t offset = s.heap_bytes;
    for (uint64_t r = 0; r < rows; ++r) {
      for (int plane = 0; plane < s.planes; ++plane) {
        uint32_t length;
        std::memcpy(&length, slot + lengths_at() + 4 * (r * static_cast<uint64_t>(s.planes) + plane), 4);
        const uint64_t tile =
            static_cast<uint64_t>(plane) * static_cast<uint64_t>(s.height) + static_cast<uint64_t>(y0) + r;
        const uint64_t at =
            s.seekable ? (static_cast<uint64_t>(plane) * rows + r) * descriptor_bytes : tile * descriptor_bytes;
        put_be32(s.descriptors.data() + at, length);
        put_be32(s.descriptors.data() + at + 4, static_cast<uint32_t>(offset));
        offset += length;
        if (length > s.longest) s.longest = length;
      }
    }
    const uint8_t* data = slot + data_at(s, slots.band_rows);
    if (s.seekable) {
      for (int plane = 0; plane < s.planes; ++plane) {
        const uint64_t tile =
            static_cast<uint64_t>(plane) * static_cast<uint64_t>(s.height) + static_cast<uint64_t>(y0);
        if (!pwrite_all(s.fd, s.descriptors.data() + static_cast<uint64_t>(plane) * rows * descriptor_bytes,
                        rows * descriptor_bytes, s.header_bytes + tile * descriptor_bytes))
          return false;
      }
      if (!pwrite_all(s.fd, data, head.data_bytes, s.header_bytes + tiles_of(s) * descriptor_bytes + s.heap_bytes))
        return false;
    } else {
      try {
        s.heap.insert(s.heap.end(), data, data + head.data_bytes);
      } catch (const std::bad_alloc&) {
        return out_of_memory(s, s.heap.size() + head.data_bytes);
      }
    }
    s.heap_bytes += head.data_bytes;
  }
  return true;
}

// The headers with the provenance, its digest a placeholder of the same
// length unless final; empty after a failure.
std::vector<uint8_t> headers(TTilesSink& s, bool final) {
  TProvenance provenance;
  const bool has = s.job && s.job->provenance;
  if (has && !provenance_now(*s.job, final, provenance)) {
    s.unread = true;
    return {};
  }
  return fits_tiles_header(s.width, s.height, s.depth, s.display, s.planes, has ? &provenance : nullptr, tiles_of(s),
                           final ? s.heap_bytes : 0, final ? s.longest : 0);
}

bool begin(void* c) {
  TTilesSink& s = *static_cast<TTilesSink*>(c);
  s.f = cfitsio();
  if (!s.f) return false;
  const std::vector<uint8_t> header = headers(s, false);
  if (header.empty()) return false;
  s.header_bytes = header.size();
  // A file takes a band's descriptors at a time (put makes room for them);
  // anything else all of them at the end.
  if (s.seekable) return true;
  try {
    s.descriptors.assign(static_cast<size_t>(tiles_of(s) * descriptor_bytes), 0);
  } catch (const std::bad_alloc&) {
    return out_of_memory(s, tiles_of(s) * descriptor_bytes);
  }
  return true;
}

bool write_zeros_at(int fd, uint64_t count, uint64_t at, bool seekable) {
  static const uint8_t zeros[fits_block] = {};
  return seekable ? pwrite_all(fd, zeros, count, at) : write_all(fd, zeros, count);
}

bool end(void* c) {
  TTilesSink& s = *static_cast<TTilesSink*>(c);
  const std::vector<uint8_t> header = headers(s, true);
  if (header.size() != s.header_bytes) return false;
  const uint64_t data = tiles_of(s) * descriptor_bytes + s.heap_bytes;
  const uint64_t padding = (fits_block - data % fits_block) % fits_block;
  // A file is left at the picture's end, as writing it in order would.
  if (s.seekable)
    return pwrite_all(s.fd, header.data(), header.size(), 0) &&
           write_zeros_at(s.fd, padding, s.header_bytes + data, true) &&
           lseek(s.fd, static_cast<off_t>(s.header_bytes + data + padding), SEEK_SET) >= 0;
  return write_all(s.fd, header.data(), header.size()) && write_all(s.fd, s.descriptors.data(), s.descriptors.size()) &&
         write_all(s.fd, s.heap.data(), s.heap.size()) && write_zeros_at(s.fd, padding, 0, false);
}

TSink make_sink(TTilesSink& state) {
  TSink sink;
  sink.context = &state;
  sink.slot_row_bytes = static_cast<uint64_t>(state.planes) * (4 + tile_room(state));
  sink.slot_extra_bytes = head_bytes + 8 + align8(width_of(state) * sample_bytes(state)) + 8;
  sink.band_bytes = tiles_band_bytes;
  sink.max_threads = compressing_threads;
  sink.begin = begin;
  sink.pack = pack;
  sink.put = put;
  sink.end = end;
  return sink;
}

}  // namespace

TSink fits_tiles_shape(const TPictureJob& form) {
  TTilesSink state;
  state.width = form.width;
  state.depth = form.depth;
  state.planes = job_channels(form);
  TSink shape = make_sink(state);
  shape.context = nullptr;
  return shape;
}

TResult fits_tiles_write(const TPictureJob& job) {
  TTilesSink state;
  take_form(state, job);
  state.seekable = job.seekable;
  state.planes = job_channels(job);
  const TResult result = run_picture(job, make_sink(state));
  if (result == TResult::cannot_write && state.unread) return TResult::cannot_read;
  return memory_failure(result, state.no_memory, state.failed_bytes, job);
}

}  // namespace cmyg2psd
