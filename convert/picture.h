#pragma once

// One picture on its way into an open output, from a raw frame through the
// band engine or from a plane already in memory; what a format's table row
// needs to write it.

#include <cstdint>
#include <utility>
#include <vector>

#include "convert/bands.h"
#include "convert/input_hash.h"
#include "convert/provenance.h"
#include "convert/sink.h"

namespace cmyg2psd {

struct TPictureJob {
  int fd = -1;
  bool seekable = false;  // a regular file: the sink may write at offsets
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> profile;  // embedded unless empty
  int depth = 16;                // 8: the pixels hold 0..255
  bool display = false;          // the sRGB curve, not linear light
  int quality = 92;              // JPEG
  bool mosaic = false;           // the sample plane, one channel (in the pixels' r), not RGB
  bool deflate = false;          // compressed: TIFF and FITS
  // A raw frame through the engine, with the plan and buffers obtained for
  // this sink's shape ...
  const TRawSource* source = nullptr;
  const TFramePars* pars = nullptr;
  const TModeSetup* setup = nullptr;
  const TStages* stages = nullptr;
  const TBandPlan* plan = nullptr;
  TBandBuffers* buffers = nullptr;
  // ... or a plane in memory, put through on this many threads.
  const TRgb16* plane = nullptr;
  unsigned threads = 0;
  uint64_t* failed_bytes = nullptr;  // set with no_memory
  // Where the picture came from, embedded unless null; the input's digest
  // comes from input_hash when that is set.
  const TProvenance* provenance = nullptr;
  TInputHash* input_hash = nullptr;
  // Settings of the provenance (indices into its extra list) that hold the
  // digest of another file, made on a thread as the input's is.
  std::vector<std::pair<size_t, TInputHash*>> setting_hashes;
};

// The job's provenance as a writer puts it down: with the input's digest
// once it is there, waited for when wait is set, else a placeholder of
// the same length, so the bytes written can be written over at the end
// with provenance_final's. False when the input could not be read through.
bool provenance_now(const TPictureJob& job, bool wait, TProvenance& out);
// Whether a digest the job waits for failed for want of memory, with the
// bytes it asked for; then the run fails as such, whatever the writer saw.
bool digest_short_of_memory(const TPictureJob& job, uint64_t& bytes);
// Whether out holds the placeholder.
bool provenance_pending(const TProvenance& provenance);
// The provenance with the digest, waited for.
inline bool provenance_final(const TPictureJob& job, TProvenance& out) { return provenance_now(job, true, out); }

// The sink's shape (its slot and band sizes) for the job's picture and
// form (width, seekable, depth, mosaic, deflate), for planning the bands
// before the output is open.
using TSinkShapeFn = TSink (*)(const TPictureJob& form);
// Writes the whole picture; gives ok, cannot_write, cannot_read or
// no_memory.
using TPictureWriteFn = TResult (*)(const TPictureJob& job);

// Begins the sink, puts the frame or the plane through it, ends it, or
// discards it after a failure.
TResult run_picture(const TPictureJob& job, const TSink& sink);

// The job's picture and form, into a sink's state of these members.
template <typename State>
void take_form(State& state, const TPictureJob& job) {
  state.fd = job.fd;
  state.width = job.width;
  state.height = job.height;
  state.profile = job.profile;
  state.depth = job.depth;
  state.display = job.display;
  state.quality = job.quality;
  state.job = &job;
}

// Channels the job's picture holds.
inline int job_channels(const TPictureJob& job) { return job.mosaic ? 1 : 3; }

// A write failure that was memory becomes no_memory with the bytes its
// writer asked for.
inline TResult memory_failure(TResult result, bool no_memory, uint64_t failed_bytes, const TPictureJob& job) {
  if (result != TResult::cannot_write || !no_memory) return result;
  if (job.failed_bytes) *job.failed_bytes = failed_bytes;
  return TResult::no_memory;
}

// The formats' own.
TSink psd_shape(const TPictureJob& form);
TResult psd_write(const TPictureJob& job);
TSink tiff_shape(const TPictureJob& form);
TResult tiff_write(const TPictureJob& job);
TSink png_shape(const TPictureJob& form);
TResult png_write(const TPictureJob& job);
TSink jpeg_shape(const TPictureJob& form);
TResult jpeg_write(const TPictureJob& job);
TSink fits_shape(const TPictureJob& form);
TResult fits_write(const TPictureJob& job);

}  // namespace cmyg2psd
