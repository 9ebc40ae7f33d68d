#pragma once

// Where the band engine puts a frame, and what it does to rows on the way:
// small records of a context and procedures, as libtiff's client open takes
// them. The engine knows no format; each sink and stage is its own file.

#include <cstdint>
#include <vector>

#include "color/interpolate.h"
#include "common/frame_pars.h"

namespace cmyg2psd {

// The finished bands waiting for the writer: band k lies in slot k % count.
struct TBandSlots {
  uint8_t* data = nullptr;
  uint64_t slot_bytes = 0;
  unsigned count = 0;
  int32_t band_rows = 0;  // rows of every band but perhaps the last
  uint8_t* slot(int32_t band) const { return data + static_cast<uint64_t>(band) % count * slot_bytes; }
};

// A sink takes the frame's pixels. The engine calls begin once, then for
// each band fills it on a worker (straight into rows_at, or through pack)
// and hands finished bands to put on the writer, in order; then end, or
// discard after any failure. A procedure left null does nothing.
struct TSink {
  void* context = nullptr;
  // Bytes one row takes in a slot; 0 for a sink that places rows itself and
  // needs no slot (a plane in memory).
  uint64_t slot_row_bytes = 0;
  // Bytes a slot holds besides its rows' (what a band's deflate stream
  // may need beyond them).
  uint64_t slot_extra_bytes = 0;
  // Bytes a band should hold, in slot terms; the engine cuts bands of
  // about this size.
  uint64_t band_bytes = 0;
  // Bytes one put may take at once; neighbouring bands are gathered up to it.
  uint64_t gather_bytes = 0;
  // Threads that still help, past the engine's own limit (where the one
  // writer bounds the run), for a sink whose bands cost far more to make
  // than to write; 0 for that limit.
  unsigned max_threads = 0;
  bool (*begin)(void* context) = nullptr;
  // Called on the writer once the engine's threads are running, before the
  // first put: work that would hold up their start (a library's load takes
  // the lock that starting a thread needs) begins here.
  void (*started)(void* context) = nullptr;
  // Where rows y .. y + count - 1 of the band starting at row y0 go as
  // pixels, when they go there as they are; null when the sink packs them.
  TRgb16* (*rows_at)(void* context, uint8_t* slot, int32_t y0, int32_t y) = nullptr;
  // Packs count rows of pixels, rows y .. y + count - 1 of the band that
  // starts at row y0, into that band's slot, one of slots.
  void (*pack)(void* context, const TRgb16* pixels, const TBandSlots& slots, uint8_t* slot, int32_t y0, int32_t y,
               int32_t count) = nullptr;
  // Bands first .. first + n - 1 are finished in their slots.
  bool (*put)(void* context, const TBandSlots& slots, int32_t first, int32_t n) = nullptr;
  bool (*end)(void* context) = nullptr;
  void (*discard)(void* context) = nullptr;
};

// A compressing sink's threads: more helped a noisy PNG, a compressed TIFF
// and a JPEG (bench/whole.py --formats and --compress), and these keep
// their peaks under 16 MiB; 14 were faster still and went past it.
constexpr unsigned compressing_threads = 10;

// A stage changes rows on their way, in place: mosaic rows between the read
// and the interpolation, or RGB rows between the interpolation and the sink.
// It owns no thread and no file; apply runs on any worker, at once with
// itself on other rows, so it keeps no state of its own between calls but
// what it settles once for all of them, behind its own lock.
struct TMosaicStage {
  void* context = nullptr;
  // Rows first .. first + count - 1 of the sample plane, width samples each.
  // False when what it reads besides the rows cannot be read.
  bool (*apply)(void* context, uint16_t* rows, int32_t first, int32_t count, int32_t width) = nullptr;
  // Rows it reads beyond a row to give that row exactly: the engine hands
  // it this many more above and below what the mode needs.
  int32_t context_rows = 0;
};

struct TRgbStage {
  void* context = nullptr;
  // Rows first .. first + count - 1 of the picture, width pixels each, of
  // a frame of height rows. mosaic holds the samples of those rows and of
  // the row above and below where they lie in the frame, or is null when
  // the pixels come without their samples.
  void (*apply)(void* context, TRgb16* rows, int32_t first, int32_t count, int32_t width,
                const TSampleRows* mosaic, int32_t height) = nullptr;
};

// What a conversion does on its way from the mosaic to the sink; both
// stages empty by default.
struct TStages {
  TMosaicStage mosaic;
  TRgbStage rgb;
};

}  // namespace cmyg2psd
