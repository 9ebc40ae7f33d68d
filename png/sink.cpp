// PNG's sink: each band is filtered and deflated on the worker that
// converted it, into its slot as one IDAT chunk (png/bands.h); the writer
// thread puts the chunks out in order between libpng's chunks before the
// image data and IEND, and joins the bands' adler32 values.

#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/pool.h"
#include "common/write_all.h"
#include "convert/picture.h"
#include "png/bands.h"
#include "png/writer.h"

namespace cmyg2psd {

namespace {

// Pixel bytes a band should hold: as the other row formats' bands, a few
// hundred kilobytes that stay in cache while they are deflated.
constexpr uint64_t png_band_bytes = 384 * 1024;

// A slot: the deflater of the band being filled, then the band's room.
constexpr uint64_t deflater_bytes = 16;

// What zlib's state for one worker takes, for a failure's message.
constexpr uint64_t deflater_state_bytes = 256 * 1024;

struct TPngBandSink {
  TPngWriter writer;
  int fd = -1;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> profile;
  int depth = 16;        // 8: the pixels hold 0..255
  bool display = false;  // the sRGB curve, not linear light
  int quality = 92;      // unused: PNG is lossless
  int channels = 3;      // 1: grey, the pixels' r
  const struct TPictureJob* job = nullptr;  // its provenance, where it has one
  TPngBandCompression compression = png_band_compression();
  // Each band takes a deflater for its time.
  TPool<TPngDeflater> deflaters;
  uint32_t adler = 1;  // of the bands put out so far
  bool closed = false;  // the last band is out
  // The provenance's chunk, where it lies, and whether its digest is still
  // a placeholder to be written over at the end.
  int64_t xmp_at = -1;
  bool xmp_pending = false;
};

// An iTXt chunk of the XMP packet, as XMP puts it in a PNG: keyword
// "XML:com.adobe.xmp", uncompressed, no language, no translated keyword.
std::vector<uint8_t> xmp_chunk(const std::string& packet) {
  static const char head[] = "iTXtXML:com.adobe.xmp\0\0\0\0\0";
  const size_t head_bytes = sizeof head - 1;
  std::vector<uint8_t> chunk(4 + head_bytes + packet.size() + 4);
  const uint32_t length = static_cast<uint32_t>(head_bytes - 4 + packet.size());
  for (int i = 0; i < 4; ++i) chunk[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
  std::memcpy(chunk.data() + 4, head, head_bytes);
  std::memcpy(chunk.data() + 4 + head_bytes, packet.data(), packet.size());
  const uLong crc = crc32(0, chunk.data() + 4, static_cast<uInt>(head_bytes + packet.size()));
  for (int i = 0; i < 4; ++i) chunk[chunk.size() - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return chunk;
}

// The provenance before the image data. An output that cannot seek waits
// for the input's digest; a file gets a placeholder written over at the end.
bool begin_xmp(TPngBandSink& s) {
  TProvenance early;
  if (!provenance_now(*s.job, !s.job->seekable, early)) return false;
  s.xmp_pending = provenance_pending(early);
  // The bytes libpng holds go out first, so the file offset is the chunk's.
  if (!png_chunk_bytes(s.writer, nullptr, 0)) return false;
  if (s.xmp_pending) {
    const off_t at = lseek(s.fd, 0, SEEK_CUR);
    if (at < 0) return false;
    s.xmp_at = at;
  }
  const std::vector<uint8_t> chunk = xmp_chunk(provenance_xmp(early));
  return png_chunk_bytes(s.writer, chunk.data(), chunk.size());
}

bool end_xmp(TPngBandSink& s) {
  if (!s.xmp_pending) return true;
  TProvenance final;
  if (!provenance_final(*s.job, final)) return false;
  const std::vector<uint8_t> chunk = xmp_chunk(provenance_xmp(final));
  return pwrite_all(s.fd, chunk.data(), chunk.size(), static_cast<uint64_t>(s.xmp_at));
}

uint8_t* room_of(uint8_t* slot) { return slot + deflater_bytes; }

void pack(void* c, const TRgb16* pixels, const TBandSlots& slots, uint8_t* slot, int32_t y0, int32_t y, int32_t count) {
  TPngBandSink& s = *static_cast<TPngBandSink*>(c);
  const int32_t y1 = y0 + slots.band_rows < s.height ? y0 + slots.band_rows : s.height;
  TPngDeflater* d = nullptr;
  if (y == y0) {
    d = s.deflaters.take();
    uint8_t* room = room_of(slot);
    const uint64_t room_bytes = slots.slot_bytes - deflater_bytes;
    if (!d) {
      TPngBandHead head;
      head.failed = head.no_memory = 1;
      std::memcpy(room, &head, sizeof head);
    } else if (!png_band_begin(*d, s.compression, s.width, s.depth, y0 == 0, y1 == s.height, room, room_bytes,
                               s.channels)) {
      s.deflaters.give_back(d);
      d = nullptr;
    }
    std::memcpy(slot, &d, sizeof d);
  } else {
    std::memcpy(&d, slot, sizeof d);
  }
  if (!d) return;
  png_band_rows(*d, pixels, count);
  if (y + count == y1) {
    png_band_end(*d);
    s.deflaters.give_back(d);
  }
}

bool put(void* c, const TBandSlots& slots, int32_t first, int32_t n) {
  TPngBandSink& s = *static_cast<TPngBandSink*>(c);
  for (int32_t band = first; band < first + n; ++band) {
    uint8_t* room = room_of(slots.slot(band));
    const TPngBandHead head = png_band_head(room);
    if (head.failed) {
      if (head.no_memory) {
        s.writer.no_memory = true;
        s.writer.failed_bytes = deflater_state_bytes;
      }
      return false;
    }
    s.adler = static_cast<uint32_t>(adler32_combine(s.adler, head.adler, static_cast<z_off_t>(head.raw_bytes)));
    const bool last = static_cast<int64_t>(band + 1) * slots.band_rows >= s.height;
    if (last) png_band_close(room, s.adler);
    if (!png_chunk_bytes(s.writer, png_band_chunk(room), static_cast<size_t>(head.chunk_bytes))) return false;
    s.closed = last;
  }
  return true;
}

TSink make_sink(TPngBandSink& state) {
  TSink sink;
  sink.context = &state;
  sink.slot_row_bytes = png_band_row_room(state.width > 0 ? state.width : 1);
  sink.slot_extra_bytes = deflater_bytes + png_band_head_bytes + png_band_extra_room;
  sink.max_threads = compressing_threads;
  sink.band_bytes = png_band_bytes / (static_cast<uint64_t>(state.width > 0 ? state.width : 1) * sizeof(TRgb16)) *
                    sink.slot_row_bytes;
  sink.begin = [](void* c) {
    TPngBandSink& s = *static_cast<TPngBandSink*>(c);
    if (!png_begin_form(s.writer, s.fd, s.width, s.height, s.profile, s.depth, s.display, s.channels)) return false;
    return !(s.job && s.job->provenance) || begin_xmp(s);
  };
  sink.pack = pack;
  sink.put = put;
  sink.end = [](void* c) {
    TPngBandSink& s = *static_cast<TPngBandSink*>(c);
    if (!s.closed || (s.job && s.job->provenance && !end_xmp(s))) {
      png_discard(s.writer);
      return false;
    }
    return png_end_chunks(s.writer);
  };
  sink.discard = [](void* c) { png_discard(static_cast<TPngBandSink*>(c)->writer); };
  return sink;
}

}  // namespace

TSink png_shape(const TPictureJob& form) {
  TPngBandSink state;
  state.width = form.width;
  state.depth = form.depth;
  state.channels = job_channels(form);
  TSink shape = make_sink(state);
  shape.context = nullptr;
  return shape;
}

TResult png_write(const TPictureJob& job) {
  TPngBandSink state;
  take_form(state, job);
  state.channels = job_channels(job);
  const TResult result = run_picture(job, make_sink(state));
  return memory_failure(result, state.writer.no_memory, state.writer.failed_bytes, job);
}

}  // namespace cmyg2psd
