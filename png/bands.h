#pragma once

// A PNG's image data cut into bands that deflate on their own, each on any
// thread, into one IDAT chunk each: every band but the last ends on a byte
// boundary (a sync flush), so the chunks' data in order is one zlib stream
// once the first band starts with the zlib header and the last ends with
// the stream's adler32, which the writer joins from the bands'.

#include <cstdint>
#include <vector>

#include "cmyg2psd/cmyg2psd.h"

typedef struct z_stream_s z_stream;  // zlib's stream, as zlib.h declares it

namespace cmyg2psd {

// How each band is deflated: a zlib level and strategy, and the PNG filter
// of the band's first row (Up for the others), which has no row above it
// in its band: 0 None, 1 Sub.
struct TPngBandCompression {
  int level;
  int strategy;
  int first_filter;
};

// The compression the PNG sink uses (bench/formats_bench.cpp measures the
// choices).
TPngBandCompression png_band_compression();

// Room for a band's chunk: this much a row plus png_band_extra_room.
uint64_t png_band_row_room(int32_t width);
constexpr uint64_t png_band_extra_room = 1024;

// What the deflater tells the writer about a finished band; it lies at
// the start of the band's room, the chunk after it.
struct TPngBandHead {
  uint64_t chunk_bytes = 0;  // the whole IDAT chunk
  uint64_t raw_bytes = 0;    // filtered bytes it holds
  uint32_t adler = 1;        // their adler32
  uint32_t crc = 0;          // of the chunk's type and data (the last band's data without its adler32)
  uint32_t failed = 0;       // the chunk is unusable
  uint32_t no_memory = 0;    // because zlib's state could not be had
};
constexpr uint64_t png_band_head_bytes = 48;
static_assert(sizeof(TPngBandHead) <= png_band_head_bytes, "the head fits its room");

// A worker's deflate stream and row buffers, reused band after band.
struct TPngDeflater {
  z_stream* stream = nullptr;
  TPngBandCompression compression{};
  int32_t width = 0;
  int depth = 16;                 // 8: the pixels hold 0..255
  int channels = 3;               // 1: grey, the pixels' r
  std::vector<uint8_t> prev;      // the row above, as PNG's big-endian bytes
  std::vector<uint8_t> filtered;  // the filter byte and the filtered row
  // The band in hand.
  uint8_t* room = nullptr;
  uint64_t room_bytes = 0;
  bool first_row = true;
  bool last_band = false;
  TPngBandHead head;

  TPngDeflater() = default;
  TPngDeflater(const TPngDeflater&) = delete;
  TPngDeflater& operator=(const TPngDeflater&) = delete;
  ~TPngDeflater();
};

// Starts a band of a picture this wide and deep (8 or 16 bits), of 3
// channels or 1 (grey, the pixels' r), in room
// (room_bytes, at least png_band_head_bytes + the rows' png_band_row_room +
// png_band_extra_room). False when zlib's state or the buffers cannot be
// had; the head says so.
bool png_band_begin(TPngDeflater& d, const TPngBandCompression& compression, int32_t width, int depth,
                    bool first_band, bool last_band, uint8_t* room, uint64_t room_bytes, int channels = 3);
// The band's next count rows.
void png_band_rows(TPngDeflater& d, const TRgb16* rows, int32_t count);
// Ends the band's stream and chunk and puts the head in its room.
void png_band_end(TPngDeflater& d);

// The head of a finished band in room.
TPngBandHead png_band_head(const uint8_t* room);
inline const uint8_t* png_band_chunk(const uint8_t* room) { return room + png_band_head_bytes; }
// Puts the stream's adler32 into the last band's chunk and ends its CRC.
void png_band_close(uint8_t* room, uint32_t adler);

}  // namespace cmyg2psd
