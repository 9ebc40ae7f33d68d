// JPEG's sink: each band is compressed on the worker that converted it, as
// a JPEG of its own with the same tables; the writer thread joins them into
// one picture, the bands' entropy-coded data one after another with restart
// markers between them. A restart sets the coefficients' predictions back,
// as each band's own start did, so the data is the same as one encoder with
// a restart interval of a band would give, and decodes to the same pixels.

#include <unistd.h>

#include <cassert>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/pool.h"
#include "common/write_all.h"
#include "convert/picture.h"
#include "jpeg/writer.h"

namespace cmyg2psd {

namespace {

// A JPEG's minimum coded unit with the default 2 x 2 subsampling of the
// chroma: a band holds whole units' rows, so every restart interval but the
// last holds the same number of units.
constexpr int32_t unit = 16;
// The restart interval, the units of a band, is a 16-bit number.
constexpr uint64_t max_interval = 65535;
// Rows a band aims for: a few hundred kilobytes of pixels.
constexpr uint64_t band_pixel_bytes = 384 * 1024;

// What a band's slot holds: the band's own JPEG, or its failure.
struct TJpegBand {
  std::vector<uint8_t> bytes;
  bool failed = false;
  bool no_memory = false;
};

struct TJpegBandSink {
  int fd = -1;
  int32_t width = 0;
  int32_t height = 0;
  int32_t band_rows = 0;
  std::vector<uint8_t> profile;
  int depth = 8;          // always: a JPEG's
  bool display = true;    // always: a JPEG's
  int quality = 92;
  const struct TPictureJob* job = nullptr;  // its provenance, where it has one
  bool no_memory = false;
  uint64_t failed_bytes = 0;
  // The encoders, and every band's JPEG until the writer has put it out
  // (under lock).
  TPool<TJpegWriter> writers;
  std::mutex lock;
  std::vector<std::unique_ptr<TJpegBand>> bands;
  int32_t put_out = 0;
  // Where the provenance's packet lies, and whether its digest is still a
  // placeholder to be written over at the end.
  int64_t xmp_at = -1;
  bool xmp_pending = false;
};

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// The XMP packet's APP1 segment: the namespace of XMP, then the packet.
constexpr char xmp_signature[] = "http://ns.adobe.com/xap/1.0/";  // with its terminator, 29 bytes

// The provenance into band 0's header after the JFIF segment. An output
// that cannot seek waits for the input's digest here; a file gets a
// placeholder, written over at the end.
bool insert_xmp(TJpegBandSink& s, std::vector<uint8_t>& header) {
  TProvenance early;
  if (!provenance_now(*s.job, !s.job->seekable, early)) return false;
  const std::string packet = provenance_xmp(early);
  const size_t length = 2 + sizeof xmp_signature + packet.size();
  if (length > 0xFFFF) return false;
  size_t at = 2;
  if (header.size() >= 6 && header[2] == 0xFF && header[3] == 0xE0) at = 4 + be16(&header[4]);
  if (at > header.size()) return false;
  std::vector<uint8_t> segment = {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  segment.insert(segment.end(), xmp_signature, xmp_signature + sizeof xmp_signature);
  segment.insert(segment.end(), packet.begin(), packet.end());
  s.xmp_pending = provenance_pending(early);
  if (s.xmp_pending) {
    const off_t start = lseek(s.fd, 0, SEEK_CUR);
    if (start < 0) return false;
    s.xmp_at = start + static_cast<int64_t>(at + 4 + sizeof xmp_signature);
  }
  header.insert(header.begin() + static_cast<std::ptrdiff_t>(at), segment.begin(), segment.end());
  return true;
}

TJpegBandSink& of(void* context) { return *static_cast<TJpegBandSink*>(context); }

int32_t band_rows_for(int32_t width, int32_t height) {
  const uint64_t units_a_row = (static_cast<uint64_t>(width > 0 ? width : 1) + unit - 1) / unit;
  const uint64_t row_bytes = static_cast<uint64_t>(width > 0 ? width : 1) * 3;
  uint64_t unit_rows = band_pixel_bytes / (row_bytes * unit);
  if (unit_rows < 1) unit_rows = 1;
  if (unit_rows * units_a_row > max_interval) unit_rows = max_interval / units_a_row;
  if (unit_rows < 1) unit_rows = 1;
  const uint64_t rows = unit_rows * unit;
  return static_cast<int32_t>(rows < static_cast<uint64_t>(height > 0 ? height : 1) ? rows : (height > 0 ? height : 1));
}

// The band's record and its encoder, as the slot holds them between the
// chunks of one band.
struct TSlotHead {
  TJpegBand* band;
  TJpegWriter* writer;
};

void pack(void* context, const TRgb16* pixels, const TBandSlots& slots, uint8_t* slot, int32_t y0, int32_t y,
          int32_t count) {
  TJpegBandSink& s = of(context);
  // The plan's bands are the sink's own, whose count sized bands.
  assert(slots.band_rows == s.band_rows);
  const int32_t y1 = y0 + slots.band_rows < s.height ? y0 + slots.band_rows : s.height;
  TSlotHead head{nullptr, nullptr};
  if (y == y0) {
    try {
      auto band = std::make_unique<TJpegBand>();
      head.band = band.get();
      {
        const std::lock_guard<std::mutex> held(s.lock);
        s.bands[static_cast<size_t>(y0 / slots.band_rows)] = std::move(band);
      }
      head.writer = s.writers.take();
      if (!head.writer) head.band->failed = head.band->no_memory = true;
      head.band->bytes.reserve(static_cast<size_t>(y1 - y0) * static_cast<size_t>(s.width) + 4096);
    } catch (const std::bad_alloc&) {
      if (head.band) head.band->failed = head.band->no_memory = true;
      if (head.writer) s.writers.give_back(head.writer);
      head.writer = nullptr;
    }
    // Band 0 carries the profile; the others' headers are dropped.
    if (head.writer && !jpeg_begin(*head.writer, &head.band->bytes, s.width, y1 - y0,
                                      y0 == 0 ? s.profile : std::vector<uint8_t>{}, s.quality)) {
      head.band->failed = true;
      head.band->no_memory = head.writer->no_memory;
      s.writers.give_back(head.writer);
      head.writer = nullptr;
    }
    std::memcpy(slot, &head, sizeof head);
  } else {
    std::memcpy(&head, slot, sizeof head);
  }
  if (!head.writer) return;
  if (!jpeg_rows(*head.writer, pixels, static_cast<uint32_t>(count))) {
    head.band->failed = true;
  } else if (y + count == y1 && !jpeg_end(*head.writer)) {
    head.band->failed = true;
  }
  if (head.band->failed || y + count == y1) {
    jpeg_discard(*head.writer);
    s.writers.give_back(head.writer);
    head.writer = nullptr;
    std::memcpy(slot, &head, sizeof head);
  }
}

// Where a band's JPEG has its start-of-scan segment, and where that segment
// ends; false for bytes that are no JPEG of ours.
bool find_scan(const std::vector<uint8_t>& b, size_t& sos, size_t& data) {
  size_t at = 2;
  while (at + 4 <= b.size() && b[at] == 0xFF) {
    const uint8_t marker = b[at + 1];
    const size_t length = be16(&b[at + 2]);
    if (marker == 0xDA) {
      sos = at;
      data = at + 2 + length;
      return data + 2 <= b.size();
    }
    at += 2 + length;
  }
  return false;
}

bool write_bytes(int fd, const uint8_t* p, size_t n) { return n == 0 || write_all(fd, p, n); }

bool put(void* context, const TBandSlots& slots, int32_t first, int32_t n) {
  TJpegBandSink& s = of(context);
  for (int32_t k = first; k < first + n; ++k) {
    std::unique_ptr<TJpegBand> band;
    {
      const std::lock_guard<std::mutex> held(s.lock);
      band = std::move(s.bands[static_cast<size_t>(k)]);
    }
    if (!band || band->failed) {
      if (band && band->no_memory) {
        s.no_memory = true;
        s.failed_bytes = static_cast<uint64_t>(slots.band_rows) * static_cast<uint64_t>(s.width) * 3;
      }
      return false;
    }
    const std::vector<uint8_t>& b = band->bytes;
    size_t sos = 0, data = 0;
    if (!find_scan(b, sos, data)) return false;
    const size_t data_end = b.size() - 2;  // before the end-of-image marker
    if (k == 0) {
      // Band 0's header with the whole picture's height, and the restart
      // interval of a band's units where there is more than one band.
      std::vector<uint8_t> header(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(sos));
      for (size_t at = 2; at + 9 <= header.size() && header[at] == 0xFF;) {
        const uint8_t marker = header[at + 1];
        if (marker == 0xC0 || marker == 0xC1) {
          header[at + 5] = static_cast<uint8_t>(s.height >> 8);
          header[at + 6] = static_cast<uint8_t>(s.height);
        }
        at += 2 + be16(&header[at + 2]);
      }
      if (s.band_rows < s.height) {
        const uint32_t units = static_cast<uint32_t>((s.width + unit - 1) / unit) *
                               static_cast<uint32_t>(s.band_rows / unit);
        const uint8_t dri[6] = {0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(units >> 8), static_cast<uint8_t>(units)};
        header.insert(header.end(), dri, dri + 6);
      }
      if (s.job && s.job->provenance && !insert_xmp(s, header)) return false;
      if (!write_bytes(s.fd, header.data(), header.size()) || !write_bytes(s.fd, &b[sos], data - sos)) return false;
    } else {
      const uint8_t restart[2] = {0xFF, static_cast<uint8_t>(0xD0 + (k - 1) % 8)};
      if (!write_bytes(s.fd, restart, 2)) return false;
    }
    if (!write_bytes(s.fd, &b[data], data_end - data)) return false;
    s.put_out = k + 1;
  }
  return true;
}

bool begin(void* context) {
  TJpegBandSink& s = of(context);
  const auto count = static_cast<size_t>((static_cast<int64_t>(s.height) + s.band_rows - 1) / s.band_rows);
  try {
    s.bands.clear();
    s.bands.resize(count);
  } catch (const std::bad_alloc&) {
    s.no_memory = true;
    s.failed_bytes = count * sizeof(void*);
    return false;
  }
  return s.width >= 1 && s.height >= 1 && s.width <= max_jpeg_side && s.height <= max_jpeg_side;
}

bool end(void* context) {
  TJpegBandSink& s = of(context);
  static const uint8_t eoi[2] = {0xFF, 0xD9};
  if (s.put_out != static_cast<int32_t>(s.bands.size()) || !write_bytes(s.fd, eoi, 2)) return false;
  if (!s.xmp_pending) return true;
  TProvenance final;
  if (!provenance_final(*s.job, final)) return false;
  const std::string packet = provenance_xmp(final);
  return pwrite_all(s.fd, packet.data(), packet.size(), static_cast<uint64_t>(s.xmp_at));
}

TSink make_sink(TJpegBandSink& state) {
  state.band_rows = band_rows_for(state.width, state.height);
  TSink sink;
  sink.context = &state;
  // The slot holds only the band's record: its JPEG grows on the heap.
  sink.slot_row_bytes = 1;
  sink.max_threads = compressing_threads;
  sink.band_bytes = static_cast<uint64_t>(state.band_rows);
  sink.slot_extra_bytes = sizeof(TSlotHead);
  sink.begin = begin;
  sink.pack = pack;
  sink.put = put;
  sink.end = end;
  return sink;
}

}  // namespace

TSink jpeg_shape(const TPictureJob& form) {
  // The band's rows follow from the width alone, once a frame has as many.
  TJpegBandSink state;
  state.width = form.width;
  state.height = INT32_MAX;
  TSink shape = make_sink(state);
  shape.context = nullptr;
  return shape;
}

TResult jpeg_write(const TPictureJob& job) {
  TJpegBandSink state;
  take_form(state, job);
  const TResult result = run_picture(job, make_sink(state));
  return memory_failure(result, state.no_memory, state.failed_bytes, job);
}

}  // namespace cmyg2psd
