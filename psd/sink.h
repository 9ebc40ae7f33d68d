#pragma once

// The PSD's sinks for the band engine. A file that can seek takes each
// band's three channel pieces at their offsets, gathered into one write per
// channel; one that cannot (a pipe, a device) takes the channels one after
// another, one pass over the frame each, so it needs no more memory than a
// file does. A FITS cube lies the same way, planes after a header, and
// takes the same sinks.

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "convert/sink.h"

namespace cmyg2psd {

struct TPsdSink {
  int fd = -1;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> prefix;   // everything before the channel planes
  bool seekable = true;
  int depth = 16;                // 8: the pixels hold 0..255, one byte a sample
  int channels = 3;              // 1: the pixels' r alone, a grey plane
  int channel = 0;               // the pass of an output that cannot seek: 0 r, 1 g, 2 b
  std::vector<struct iovec> iov; // one gathered write
  bool offset_samples = false;   // 16-bit samples stored as v - 32768, signed (FITS's BZERO)
  uint64_t suffix_zeros = 0;     // zeros after the planes
  // The sink's started, with started_context, unless null.
  void (*started)(void* context) = nullptr;
  void* started_context = nullptr;
};

// A sink over state, whose members the caller has set; seekable says which
// of the two. An output that cannot seek needs a run for each channel, with
// channel 0, 1 and 2; the first writes the prefix.
TSink psd_sink(TPsdSink& state);

struct TPictureJob;

// Puts the job's picture through the sink of state, whose prefix and
// sample form the caller has set: at offsets, or in three passes to an
// output that cannot seek.
TResult run_planes(const TPictureJob& job, TPsdSink& state);

// After run_planes into a file: prefix, of the same length, written over
// the one at its start (the provenance with the input's digest).
TResult rewrite_prefix(const TPictureJob& job, const TPsdSink& state, const std::vector<uint8_t>& prefix);

}  // namespace cmyg2psd
