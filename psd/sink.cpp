#include "psd/sink.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/write_all.h"
#include "convert/picture.h"
#include "psd/writer.h"

namespace cmyg2psd {

namespace {

// Bytes of one channel piece of a band. Small pieces keep the band buffers
// in cache and many bands in flight; the writer gathers neighbouring bands
// into one write of up to gather_bytes per channel, since small writes cost
// far more per byte than large ones.
constexpr uint64_t piece_bytes = 128 * 1024;
constexpr uint64_t gather_bytes = 1024 * 1024;

TPsdSink& of(void* context) { return *static_cast<TPsdSink*>(context); }

// Below 2^32 pixels (the frame's own limit), so far below 2^64.
uint64_t sample_bytes(const TPsdSink& s) { return s.depth == 8 ? 1 : 2; }
uint64_t plane_bytes(const TPsdSink& s) {
  return static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height) * sample_bytes(s);
}

// One write of count buffers, at offset or (offset < 0) at the file
// position, resumed after a partial write.
bool writev_all(int fd, struct iovec* iov, int count, int64_t offset) {
  while (count > 0) {
    const int n_iov = count > IOV_MAX ? IOV_MAX : count;
    const ssize_t n = offset < 0 ? writev(fd, iov, n_iov) : pwritev(fd, iov, n_iov, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (offset >= 0) offset += n;
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

// Big-endian samples v stored as v - 32768 in two's complement: the high
// byte's top bit flipped.
void offset_samples(uint16_t* samples, size_t count) {
  const uint8_t high[2] = {0x80, 0};
  uint16_t mask;
  std::memcpy(&mask, high, sizeof mask);
  for (size_t i = 0; i < count; ++i) samples[i] ^= mask;
}

bool write_zeros(int fd, uint64_t count, int64_t offset) {
  static const uint8_t zeros[4096] = {};
  while (count > 0) {
    const size_t n = count < sizeof zeros ? static_cast<size_t>(count) : sizeof zeros;
    if (offset < 0 ? !write_all(fd, zeros, n) : !pwrite_all(fd, zeros, n, static_cast<uint64_t>(offset))) return false;
    if (offset >= 0) offset += static_cast<int64_t>(n);
    count -= n;
  }
  return true;
}

size_t band_pixels(const TPsdSink& s, const TBandSlots& slots, int32_t band) {
  const int32_t y0 = band * slots.band_rows;
  const int32_t y1 = y0 + slots.band_rows < s.height ? y0 + slots.band_rows : s.height;
  return static_cast<size_t>(y1 - y0) * static_cast<size_t>(s.width);
}

// A file that can seek: its space reserved, then the prefix. A file system
// that cannot reserve space just takes the writes; one that is full says so
// here, before any band is converted.
bool begin_file(void* context) {
  TPsdSink& s = of(context);
  const uint64_t planes_end = s.prefix.size() + static_cast<uint64_t>(s.channels) * plane_bytes(s);
  const uint64_t total = planes_end + s.suffix_zeros;
  if (fallocate(s.fd, 0, 0, static_cast<off_t>(total)) != 0 && errno != EOPNOTSUPP && errno != ENOSYS &&
      errno != EINVAL)
    return false;
  return pwrite_all(s.fd, s.prefix.data(), s.prefix.size(), 0) &&
         write_zeros(s.fd, s.suffix_zeros, static_cast<int64_t>(planes_end));
}

// Three pieces in a slot, one per channel, each the band's rows of that
// plane at full band size.
void pack_file(void* context, const TRgb16* pixels, const TBandSlots& slots, uint8_t* slot, int32_t y0, int32_t y,
               int32_t count) {
  const TPsdSink& s = of(context);
  const auto width = static_cast<size_t>(s.width);
  const size_t piece = static_cast<size_t>(slots.band_rows) * width;
  const size_t at = static_cast<size_t>(y - y0) * width;
  const size_t n = static_cast<size_t>(count) * width;
  if (s.depth == 8) {
    for (int c = 0; c < s.channels; ++c) psd_channel8(pixels, slot + c * piece + at, n, c);
    return;
  }
  auto* pieces = reinterpret_cast<uint16_t*>(slot);
  for (int c = 0; c < s.channels; ++c) {
    psd_channel(pixels, pieces + c * piece + at, n, c);
    if (s.offset_samples) offset_samples(pieces + c * piece + at, n);
  }
}

// Bands first .. first + n - 1 of channel c, which lie one after another
// in the file, in writes of at most iov.size() bands.
bool put_channel(TPsdSink& s, const TBandSlots& slots, int32_t first, int32_t n, int c, size_t piece, bool at_offset) {
  while (n > 0) {
    const int32_t take = n < static_cast<int32_t>(s.iov.size()) ? n : static_cast<int32_t>(s.iov.size());
    for (int32_t k = 0; k < take; ++k) {
      s.iov[static_cast<size_t>(k)].iov_base = slots.slot(first + k) + c * piece;
      s.iov[static_cast<size_t>(k)].iov_len = band_pixels(s, slots, first + k) * sample_bytes(s);
    }
    const uint64_t at = s.prefix.size() + static_cast<uint64_t>(c) * plane_bytes(s) +
                        static_cast<uint64_t>(first) * static_cast<uint64_t>(slots.band_rows) *
                            static_cast<uint64_t>(s.width) * sample_bytes(s);
    if (!writev_all(s.fd, s.iov.data(), take, at_offset ? static_cast<int64_t>(at) : -1)) return false;
    first += take;
    n -= take;
  }
  return true;
}

bool put_file(void* context, const TBandSlots& slots, int32_t first, int32_t n) {
  TPsdSink& s = of(context);
  const size_t piece = static_cast<size_t>(slots.band_rows) * static_cast<size_t>(s.width) * sample_bytes(s);
  for (int c = 0; c < s.channels; ++c)
    if (!put_channel(s, slots, first, n, c, piece, true)) return false;
  return true;
}

// An output that cannot seek: the prefix before the red channel.
bool begin_stream(void* context) {
  TPsdSink& s = of(context);
  return s.channel != 0 || write_all(s.fd, s.prefix.data(), s.prefix.size());
}

// One piece in a slot: the band's rows of this pass's channel.
void pack_stream(void* context, const TRgb16* pixels, const TBandSlots&, uint8_t* slot, int32_t y0, int32_t y,
                 int32_t count) {
  const TPsdSink& s = of(context);
  const auto width = static_cast<size_t>(s.width);
  const size_t at = static_cast<size_t>(y - y0) * width, n = static_cast<size_t>(count) * width;
  if (s.depth == 8) {
    psd_channel8(pixels, slot + at, n, s.channel);
    return;
  }
  psd_channel(pixels, reinterpret_cast<uint16_t*>(slot) + at, n, s.channel);
  if (s.offset_samples) offset_samples(reinterpret_cast<uint16_t*>(slot) + at, n);
}

bool put_stream(void* context, const TBandSlots& slots, int32_t first, int32_t n) {
  return put_channel(of(context), slots, first, n, 0, 0, false);
}

// The zeros after the last channel.
bool end_stream(void* context) {
  TPsdSink& s = of(context);
  return s.channel != s.channels - 1 || write_zeros(s.fd, s.suffix_zeros, -1);
}

void started(void* context) {
  TPsdSink& s = of(context);
  s.started(s.started_context);
}

}  // namespace

TSink psd_sink(TPsdSink& state) {
  TSink sink;
  sink.context = &state;
  const uint64_t width = static_cast<uint64_t>(state.width > 0 ? state.width : 1);
  // A gathered write takes about eight bands; more go in further writes.
  state.iov.assign(16, iovec{});
  if (state.started) sink.started = started;
  const uint64_t bytes = state.depth == 8 ? 1 : 2;
  const auto channels = static_cast<uint64_t>(state.channels);
  if (state.seekable) {
    sink.slot_row_bytes = width * channels * bytes;
    sink.band_bytes = channels * piece_bytes;
    sink.gather_bytes = channels * gather_bytes;
    sink.begin = begin_file;
    sink.pack = pack_file;
    sink.put = put_file;
  } else {
    sink.slot_row_bytes = width * bytes;
    sink.band_bytes = piece_bytes;
    sink.gather_bytes = gather_bytes;
    sink.begin = begin_stream;
    sink.pack = pack_stream;
    sink.put = put_stream;
    sink.end = end_stream;
  }
  return sink;
}

TSink psd_shape(const TPictureJob& form) {
  TPsdSink state;
  state.width = form.width;
  state.seekable = form.seekable;
  state.depth = form.depth;
  state.channels = job_channels(form);
  TSink shape = psd_sink(state);
  shape.context = nullptr;
  return shape;
}

TResult run_planes(const TPictureJob& job, TPsdSink& state) {
  state.fd = job.fd;
  state.width = job.width;
  state.height = job.height;
  state.seekable = job.seekable;
  state.depth = job.depth;
  state.channels = job_channels(job);
  const TSink sink = psd_sink(state);
  if (job.seekable) return run_picture(job, sink);
  // The channels follow one another: one pass over the frame each.
  for (state.channel = 0; state.channel < state.channels; ++state.channel) {
    const TResult result = run_picture(job, sink);
    if (result != TResult::ok) return result;
  }
  return TResult::ok;
}

TResult rewrite_prefix(const TPictureJob& job, const TPsdSink& state, const std::vector<uint8_t>& prefix) {
  if (prefix.size() != state.prefix.size() || !job.seekable) return TResult::cannot_write;
  return pwrite_all(job.fd, prefix.data(), prefix.size(), 0) ? TResult::ok : TResult::cannot_write;
}

// The provenance, when asked for, is an image resource in the prefix. An
// output that cannot seek waits for the input's digest; a file gets a
// placeholder, and the prefix is written again once the planes are in.
TResult psd_write(const TPictureJob& job) {
  TPsdSink state;
  const int channels = job_channels(job);
  TProvenance early;
  if (job.provenance && !provenance_now(job, !job.seekable, early)) return TResult::cannot_read;
  const std::string xmp = job.provenance ? provenance_xmp(early) : std::string();
  state.prefix = psd_prefix(job.width, job.height, job.profile, job.depth, channels, xmp);
  const TResult result = run_planes(job, state);
  if (result != TResult::ok || !job.provenance || !provenance_pending(early)) return result;
  TProvenance final;
  if (!provenance_final(job, final)) return TResult::cannot_read;
  return rewrite_prefix(job, state,
                        psd_prefix(job.width, job.height, job.profile, job.depth, channels, provenance_xmp(final)));
}

}  // namespace cmyg2psd
