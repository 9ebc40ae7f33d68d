// TIFF's sink for the pictures libtiff cannot take as rows of pixels: a
// grey mosaic (one channel) or a compressed picture. Each band is one
// strip, made on the worker that converted it: its samples in the file's
// form and, compressed, one zlib stream, as libtiff's Adobe Deflate codec
// makes a strip. The writer thread hands the finished strips to libtiff as
// they are.

#include "tiff/strips.h"

#include <zlib.h>

#include <cstring>

#include "common/pool.h"
#include "convert/picture.h"
#include "convert/row_sink.h"
#include "tiff/writer.h"

namespace cmyg2psd {

namespace {

// zlib's fastest level: on a smooth scene a TIFF of about 1 % of its
// samples. A noisy frame, a camera's, gains nothing from its matches but
// pays for them (bench/whole.py --compress: 3.5 x the copy floor); its
// strips go on with the run-length strategy once the first probe_bytes
// of them compress to more than probe_ratio of their size (1.8 x the
// floor, and a little smaller). TIFF's horizontal predictor made every
// frame measured larger or no smaller (the noisy one by 0.2 %, the
// gradient three times larger, its 12-bit samples' high bytes no longer
// runs): none is used.
constexpr int deflate_level = 1;
constexpr uint64_t probe_bytes = 16 * 1024;
constexpr double probe_ratio = 0.6;

// What zlib's state takes for one strip, for a failure's message.
constexpr uint64_t deflater_state_bytes = 300 * 1024;

// What the worker tells the writer about a finished strip, at the start of
// its slot; the strip's bytes follow.
struct TStripHead {
  uint64_t bytes = 0;  // of the strip as it goes into the file
  uint64_t at = 0;     // where they lie, from the slot's start
  uint32_t failed = 0;
  uint32_t no_memory = 0;
};
constexpr uint64_t head_bytes = 32;
static_assert(sizeof(TStripHead) <= head_bytes, "the head fits its room");

// Room beyond the samples a compressed strip may need: deflate's stored
// blocks, its header and adler32.
uint64_t deflate_margin(uint64_t bytes) { return bytes / 1000 + 64; }

// One zlib stream, kept from strip to strip: made anew for each, its
// quarter megabyte of state was given back to the system at every end and
// faulted in again (2700 page faults a frame).
struct TDeflater {
  z_stream z{};
  bool ready = false;
  TDeflater() = default;
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;
  ~TDeflater() {
    if (ready) deflateEnd(&z);
  }
};

// The picture and its form as a row sink's, and what makes its strips.
struct TStripSink {
  TTiffSink picture;
  int channels = 3;
  bool deflate = false;
  TPool<TDeflater> deflaters;
};

// A stream for one strip, as a fresh one is; null without the memory.
TDeflater* take_deflater(TStripSink& s) {
  TDeflater* d = s.deflaters.take();
  if (!d) return nullptr;
  if (d->ready) {
    // Reset keeps the strategy a probe may have changed.
    if (deflateReset(&d->z) == Z_OK && deflateParams(&d->z, deflate_level, Z_DEFAULT_STRATEGY) == Z_OK) return d;
    deflateEnd(&d->z);
    d->ready = false;
  } else {
    d->ready = deflateInit2(&d->z, deflate_level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (d->ready) return d;
  }
  s.deflaters.give_back(d);
  return nullptr;
}

uint64_t sample_row_bytes(const TStripSink& s) {
  return static_cast<uint64_t>(s.picture.width > 0 ? s.picture.width : 1) * static_cast<uint64_t>(s.channels) *
         (s.picture.depth == 8 ? 1 : 2);
}

// Rows a strip holds: an RGB strip's, or for a compressed one about a
// quarter megabyte of samples, so that a band for every worker fits the
// engine's budget of slots twice over.
uint32_t strip_rows(const TStripSink& s) {
  if (!s.deflate) return tiff_rows_per_strip(s.picture.width);
  const uint64_t rows = (256 * 1024) / sample_row_bytes(s);
  return rows < 1 ? 1 : rows > 64 ? 64 : static_cast<uint32_t>(rows);
}

// A slot's rows; a compressed one's rounded to 8 bytes, so that every slot,
// one after another, starts where 16-bit samples may be stored.
uint64_t slot_row_bytes(const TStripSink& s) {
  const uint64_t row = sample_row_bytes(s);
  return s.deflate ? (2 * row + deflate_margin(row) + 7) / 8 * 8 : row;
}

// One row of pixels in the file's form: the samples of the channels, 8 or
// 16 bits (little-endian, the file's order).
template <typename Sample>
void put_row(const TStripSink& s, const TRgb16* row, Sample* out) {
  const auto width = static_cast<size_t>(s.picture.width);
  if (s.channels == 1) {
    for (size_t x = 0; x < width; ++x) out[x] = static_cast<Sample>(row[x].r);
  } else {
    for (size_t x = 0; x < width; ++x) {
      out[3 * x] = static_cast<Sample>(row[x].r);
      out[3 * x + 1] = static_cast<Sample>(row[x].g);
      out[3 * x + 2] = static_cast<Sample>(row[x].b);
    }
  }
}

void store_head(uint8_t* slot, const TStripHead& head) { std::memcpy(slot, &head, sizeof head); }

// The band's samples, in the slot after the head, as one zlib stream after
// them.
TStripHead compress(TStripSink& s, uint8_t* slot, uint64_t samples, uint64_t slot_bytes) {
  TStripHead head;
  const uint64_t at = head_bytes + samples;
  TDeflater* d = take_deflater(s);
  if (!d) {
    head.failed = head.no_memory = 1;
    return head;
  }
  z_stream& z = d->z;
  const uint64_t room = slot_bytes - at;
  if (deflateBound(&z, static_cast<uLong>(samples)) > room || samples > 0xFFFFFFFFu) {
    s.deflaters.give_back(d);
    head.failed = 1;
    return head;
  }
  z.next_in = slot + head_bytes;
  z.next_out = slot + at;
  z.avail_out = static_cast<uInt>(room > 0xFFFFFFFFu ? 0xFFFFFFFFu : room);
  int ended = Z_OK;
  if (samples > 2 * probe_bytes) {
    // The probe as a whole block, so its output is counted.
    z.avail_in = static_cast<uInt>(probe_bytes);
    ended = deflate(&z, Z_BLOCK);
    if (ended == Z_OK && static_cast<double>(z.total_out) > probe_ratio * static_cast<double>(z.total_in))
      ended = deflateParams(&z, deflate_level, Z_RLE);
  }
  z.avail_in = static_cast<uInt>(samples - z.total_in);
  if (ended == Z_OK) ended = deflate(&z, Z_FINISH);
  head.bytes = z.total_out;
  head.at = at;
  head.failed = ended == Z_STREAM_END ? 0 : 1;
  s.deflaters.give_back(d);
  return head;
}

void pack(void* c, const TRgb16* pixels, const TBandSlots& slots, uint8_t* slot, int32_t y0, int32_t y, int32_t count) {
  TStripSink& s = *static_cast<TStripSink*>(c);
  const uint64_t row = sample_row_bytes(s);
  uint8_t* out = slot + head_bytes + static_cast<uint64_t>(y - y0) * row;
  for (int32_t r = 0; r < count; ++r, out += row) {
    const TRgb16* from = pixels + static_cast<size_t>(r) * static_cast<size_t>(s.picture.width);
    if (s.picture.depth == 8)
      put_row(s, from, out);
    else
      put_row(s, from, reinterpret_cast<uint16_t*>(out));
  }
  const int32_t y1 = y0 + slots.band_rows < s.picture.height ? y0 + slots.band_rows : s.picture.height;
  if (y + count != y1) return;
  const uint64_t samples = static_cast<uint64_t>(y1 - y0) * row;
  TStripHead head;
  if (s.deflate) {
    head = compress(s, slot, samples, slots.slot_bytes);
  } else {
    head.bytes = samples;
    head.at = head_bytes;
  }
  store_head(slot, head);
}

bool put(void* c, const TBandSlots& slots, int32_t first, int32_t n) {
  TStripSink& s = *static_cast<TStripSink*>(c);
  for (int32_t band = first; band < first + n; ++band) {
    const uint8_t* slot = slots.slot(band);
    TStripHead head;
    std::memcpy(&head, slot, sizeof head);
    if (head.failed) {
      if (head.no_memory) {
        s.picture.writer.no_memory = true;
        s.picture.writer.failed_bytes = deflater_state_bytes;
      }
      return false;
    }
    const int32_t y0 = band * slots.band_rows;
    const int32_t y1 = y0 + slots.band_rows < s.picture.height ? y0 + slots.band_rows : s.picture.height;
    if (!tiff_raw_strip(s.picture.writer, slot + head.at, head.bytes, static_cast<uint32_t>(y1 - y0))) return false;
  }
  return true;
}

TSink make_sink(TStripSink& state) {
  TSink sink;
  sink.context = &state;
  sink.slot_row_bytes = slot_row_bytes(state);
  sink.slot_extra_bytes = head_bytes + 64;
  // A band is a strip.
  sink.band_bytes = uint64_t{strip_rows(state)} * sink.slot_row_bytes;
  // A compressed mosaic's strips hold more rows each, and with more
  // threads its peak would pass 16 MiB.
  if (state.deflate && state.channels == 3) sink.max_threads = compressing_threads;
  sink.begin = [](void* c) {
    TStripSink& s = *static_cast<TStripSink*>(c);
    return tiff_early_provenance(s.picture) &&
           tiff_begin_shaped(s.picture.writer, s.picture.fd, s.picture.width, s.picture.height, s.picture.profile,
                             strip_rows(s), s.picture.depth, s.channels, s.deflate);
  };
  sink.pack = pack;
  sink.put = put;
  sink.end = [](void* c) { return tiff_end_provenance(static_cast<TStripSink*>(c)->picture); };
  sink.discard = [](void* c) { tiff_discard(static_cast<TStripSink*>(c)->picture.writer); };
  return sink;
}

}  // namespace

TSink tiff_strip_shape(const TPictureJob& form) {
  TStripSink state;
  state.picture.width = form.width;
  state.picture.depth = form.depth;
  state.channels = job_channels(form);
  state.deflate = form.deflate;
  TSink shape = make_sink(state);
  shape.context = nullptr;
  return shape;
}

TResult tiff_strip_write(const TPictureJob& job) {
  TStripSink state;
  take_form(state.picture, job);
  state.channels = job_channels(job);
  state.deflate = job.deflate;
  const TResult result = run_picture(job, make_sink(state));
  return memory_failure(result, state.picture.writer.no_memory, state.picture.writer.failed_bytes, job);
}

}  // namespace cmyg2psd
