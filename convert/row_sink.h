#pragma once

// A sink for a writer that takes rows in order, top to bottom (TIFF, PNG):
// each band is converted straight into its slot as pixels, and the writer
// thread passes the slots' rows on in order.

#include <cstdint>
#include <vector>

#include "convert/sink.h"

namespace cmyg2psd {

// Rows of such a band: a few hundred kilobytes, in cache while the writer
// takes them.
constexpr uint64_t row_band_bytes = 384 * 1024;

template <typename Writer>
struct TRowSink {
  Writer writer;
  int fd = -1;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> profile;
  int depth = 16;        // 8: the pixels hold 0..255
  bool display = false;  // the sRGB curve, not linear light
  int quality = 92;      // where the format has one
  const struct TPictureJob* job = nullptr;  // its provenance, where it has one
};

// Writer's procedures, given as template arguments so the sink is one
// small table per format; Begin reads what it needs of the state.
template <typename Writer, bool (*Begin)(TRowSink<Writer>&), bool (*Rows)(Writer&, const TRgb16*, uint32_t),
          bool (*End)(Writer&), void (*Discard)(Writer&)>
TSink row_sink(TRowSink<Writer>& state) {
  using TState = TRowSink<Writer>;
  TSink sink;
  sink.context = &state;
  sink.slot_row_bytes = static_cast<uint64_t>(state.width > 0 ? state.width : 1) * sizeof(TRgb16);
  sink.band_bytes = row_band_bytes;
  sink.gather_bytes = 0;
  sink.begin = [](void* c) { return Begin(*static_cast<TState*>(c)); };
  sink.rows_at = [](void* c, uint8_t* slot, int32_t y0, int32_t y) {
    const TState& s = *static_cast<const TState*>(c);
    return reinterpret_cast<TRgb16*>(slot) + static_cast<size_t>(y - y0) * static_cast<size_t>(s.width);
  };
  sink.put = [](void* c, const TBandSlots& slots, int32_t first, int32_t n) {
    TState& s = *static_cast<TState*>(c);
    for (int32_t band = first; band < first + n; ++band) {
      const int32_t y0 = band * slots.band_rows;
      const int32_t y1 = y0 + slots.band_rows < s.height ? y0 + slots.band_rows : s.height;
      if (!Rows(s.writer, reinterpret_cast<const TRgb16*>(slots.slot(band)), static_cast<uint32_t>(y1 - y0)))
        return false;
    }
    return true;
  };
  sink.end = [](void* c) { return End(static_cast<TState*>(c)->writer); };
  sink.discard = [](void* c) { Discard(static_cast<TState*>(c)->writer); };
  return sink;
}

}  // namespace cmyg2psd
