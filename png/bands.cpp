#include "png/bands.h"

#include <zlib.h>

#include <cstring>
#include <new>

namespace cmyg2psd {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "png/bands.cpp assumes a little-endian host"
#endif

namespace {

// The chunk's length and type before its data, its CRC after; the zlib
// header and the adler32 around the stream.
constexpr uint64_t chunk_frame_bytes = 12;
constexpr uint64_t zlib_frame_bytes = 6;

void put_be32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

uint64_t row_bytes(int32_t width, int depth, int channels = 3) {
  return 1 + static_cast<uint64_t>(width) * static_cast<uint64_t>(channels) * (depth == 8 ? 1 : 2);
}

// A row of 8-bit pixels (0..255, three bytes each) or of 16-bit grey (the
// pixels' r, two bytes each): Sub against the pixel before, Up against the
// row above.
void filter_row_bytes(TPngDeflater& d, const TRgb16* row, size_t width) {
  const size_t channels = d.channels == 1 ? 1 : 3;
  const size_t bytes = d.depth == 8 ? 1 : 2;
  const size_t pixel = channels * bytes;
  uint8_t* prev = d.prev.data();
  uint8_t* out = d.filtered.data() + 1;
  const bool sub = d.first_row && d.compression.first_filter == 1;
  const bool none = d.first_row && !sub;
  d.filtered[0] = sub ? 1 : none ? 0 : 2;
  for (size_t x = 0; x < width; ++x) {
    const uint16_t samples[3] = {row[x].r, row[x].g, row[x].b};
    uint8_t v[6];
    for (size_t c = 0; c < channels; ++c) {
      if (bytes == 1) {
        v[c] = static_cast<uint8_t>(samples[c]);
      } else {
        v[2 * c] = static_cast<uint8_t>(samples[c] >> 8);
        v[2 * c + 1] = static_cast<uint8_t>(samples[c]);
      }
    }
    for (size_t k = 0; k < pixel; ++k) {
      const size_t i = pixel * x + k;
      out[i] = sub ? static_cast<uint8_t>(v[k] - (x > 0 ? prev[i - pixel] : 0))
               : none ? v[k]
                      : static_cast<uint8_t>(v[k] - prev[i]);
    }
    // Sub reads the pixel before in this row, so prev fills as it goes.
    for (size_t k = 0; k < pixel; ++k) prev[pixel * x + k] = v[k];
  }
}

void store_head(TPngDeflater& d) { std::memcpy(d.room, &d.head, sizeof d.head); }

void fail(TPngDeflater& d, bool no_memory) {
  d.head.failed = 1;
  d.head.no_memory = no_memory ? 1 : 0;
  store_head(d);
}

uint8_t* chunk(TPngDeflater& d) { return d.room + png_band_head_bytes; }

// Deflates the filtered row held in d.filtered.
void deflate_row(TPngDeflater& d) {
  z_stream& z = *d.stream;
  d.head.adler = static_cast<uint32_t>(adler32(d.head.adler, d.filtered.data(), static_cast<uInt>(d.filtered.size())));
  d.head.raw_bytes += d.filtered.size();
  z.next_in = d.filtered.data();
  z.avail_in = static_cast<uInt>(d.filtered.size());
  // The room holds deflateBound's worth, so the row is taken whole.
  if (deflate(&z, Z_NO_FLUSH) != Z_OK || z.avail_in != 0) d.head.failed = 1;
}

}  // namespace

// Each band's first row is filtered with Sub, every other with Up, the
// bands deflated with zlib's run-length strategy. Measured with
// bench/formats_bench.cpp (its "png bands" lines give the figures).
TPngBandCompression png_band_compression() { return {1, Z_RLE, 1}; }

uint64_t png_band_row_room(int32_t width) {
  // deflateBound's share of a row, with the margin of a whole byte and more;
  // a 16-bit row, the larger.
  const uint64_t n = row_bytes(width, 16);
  return n + (n >> 10) + 8;
}

TPngDeflater::~TPngDeflater() {
  if (stream) {
    deflateEnd(stream);
    delete stream;
  }
}

bool png_band_begin(TPngDeflater& d, const TPngBandCompression& compression, int32_t width, int depth,
                    bool first_band, bool last_band, uint8_t* room, uint64_t room_bytes, int channels) {
  d.depth = depth;
  d.channels = channels;
  d.room = room;
  d.room_bytes = room_bytes;
  d.head = TPngBandHead{};
  d.first_row = true;
  d.last_band = last_band;
  const bool same = d.stream && d.compression.level == compression.level &&
                    d.compression.strategy == compression.strategy;
  if (d.stream && !same) {
    deflateEnd(d.stream);
    delete d.stream;
    d.stream = nullptr;
  }
  d.compression = compression;
  try {
    d.prev.resize(row_bytes(width, depth, channels));
    d.filtered.resize(row_bytes(width, depth, channels));
    if (!d.stream) {
      d.stream = new z_stream{};
      // Raw deflate: the header and the adler32 belong to the whole stream.
      if (deflateInit2(d.stream, compression.level, Z_DEFLATED, -15, 8, compression.strategy) != Z_OK) {
        delete d.stream;
        d.stream = nullptr;
        fail(d, true);
        return false;
      }
    } else if (deflateReset(d.stream) != Z_OK) {
      fail(d, false);
      return false;
    }
  } catch (const std::bad_alloc&) {
    fail(d, true);
    return false;
  }
  d.width = width;
  uint8_t* c = chunk(d);
  std::memcpy(c + 4, "IDAT", 4);
  uint8_t* data = c + 8;
  if (first_band) {
    // 32 KiB window, the fastest level: 0x7801 is a multiple of 31 as the
    // header's check bits want.
    data[0] = 0x78;
    data[1] = 0x01;
    data += 2;
  }
  z_stream& z = *d.stream;
  z.next_out = data;
  const uint64_t room_left = room_bytes - static_cast<uint64_t>(data - room) - chunk_frame_bytes - zlib_frame_bytes;
  z.avail_out = static_cast<uInt>(room_left > 0xFFFFFFFFu ? 0xFFFFFFFFu : room_left);
  return true;
}

void png_band_rows(TPngDeflater& d, const TRgb16* rows, int32_t count) {
  if (d.head.failed) return;
  const auto width = static_cast<size_t>(d.width);
  const size_t n = width * 6;
  uint8_t* prev = d.prev.data();
  uint8_t* out = d.filtered.data() + 1;
  for (int32_t r = 0; r < count; ++r) {
    const TRgb16* row = rows + static_cast<size_t>(r) * width;
    if (d.depth == 8 || d.channels == 1) {
      filter_row_bytes(d, row, width);
      d.first_row = false;
      deflate_row(d);
      if (d.head.failed) return;
      continue;
    }
    uint16_t sample[3];
    if (d.first_row && d.compression.first_filter == 1) {
      // Sub: each byte less the same byte of the pixel before.
      d.filtered[0] = 1;
      uint8_t* p = prev;
      for (size_t x = 0; x < width; ++x, p += 6) {
        std::memcpy(sample, row + x, 6);
        for (int k = 0; k < 3; ++k) {
          p[2 * k] = static_cast<uint8_t>(sample[k] >> 8);
          p[2 * k + 1] = static_cast<uint8_t>(sample[k]);
        }
      }
      for (size_t i = 0; i < 6 && i < n; ++i) out[i] = prev[i];
      for (size_t i = 6; i < n; ++i) out[i] = static_cast<uint8_t>(prev[i] - prev[i - 6]);
    } else {
      // Up against the row above (None for a first row when chosen).
      const bool none = d.first_row;
      d.filtered[0] = none ? 0 : 2;
      uint8_t* p = prev;
      uint8_t* o = out;
      for (size_t x = 0; x < width; ++x, p += 6, o += 6) {
        std::memcpy(sample, row + x, 6);
        for (int k = 0; k < 3; ++k) {
          const auto hi = static_cast<uint8_t>(sample[k] >> 8);
          const auto lo = static_cast<uint8_t>(sample[k]);
          o[2 * k] = none ? hi : static_cast<uint8_t>(hi - p[2 * k]);
          o[2 * k + 1] = none ? lo : static_cast<uint8_t>(lo - p[2 * k + 1]);
          p[2 * k] = hi;
          p[2 * k + 1] = lo;
        }
      }
    }
    d.first_row = false;
    deflate_row(d);
    if (d.head.failed) return;
  }
}

void png_band_end(TPngDeflater& d) {
  if (d.head.failed) {
    store_head(d);
    return;
  }
  z_stream& z = *d.stream;
  const int ended = deflate(&z, d.last_band ? Z_FINISH : Z_SYNC_FLUSH);
  if (d.last_band ? ended != Z_STREAM_END : (ended != Z_OK || z.avail_out == 0)) {
    fail(d, false);
    return;
  }
  uint8_t* c = chunk(d);
  uint8_t* end = z.next_out;
  const auto data_bytes = static_cast<uint64_t>(end - (c + 8)) + (d.last_band ? 4 : 0);
  put_be32(c, static_cast<uint32_t>(data_bytes));
  const uint64_t crc_bytes = static_cast<uint64_t>(end - (c + 4));
  d.head.crc = static_cast<uint32_t>(crc32(0, c + 4, static_cast<uInt>(crc_bytes)));
  if (!d.last_band) put_be32(end, d.head.crc);
  d.head.chunk_bytes = data_bytes + chunk_frame_bytes;
  store_head(d);
}

TPngBandHead png_band_head(const uint8_t* room) {
  TPngBandHead head;
  std::memcpy(&head, room, sizeof head);
  return head;
}

void png_band_close(uint8_t* room, uint32_t adler) {
  const TPngBandHead head = png_band_head(room);
  uint8_t* c = room + png_band_head_bytes;
  uint8_t* tail = c + head.chunk_bytes - 8;
  put_be32(tail, adler);
  put_be32(tail + 4, static_cast<uint32_t>(crc32(head.crc, tail, 4)));
}

}  // namespace cmyg2psd
