#pragma once

// The conversion engine: the frame is converted in bands of rows, each on
// its own from the raw bytes, on as many threads as help, through the
// stages, into a sink (convert/sink.h), which alone knows the format.

#include <cstdint>
#include <vector>

#include "color/interpolate.h"
#include "common/pages.h"
#include "convert/sink.h"
#include "common/frame_pars.h"
#include "raw/reader.h"

namespace cmyg2psd {

// How a frame is cut and how many threads work on it; every buffer size
// follows from it.
struct TBandPlan {
  int32_t band_rows = 0;
  int32_t bands = 0;
  unsigned workers = 1;   // threads that fill bands; 1: the calling thread alone
  unsigned slots = 1;     // finished bands that may wait for the writer
  unsigned gather = 1;    // bands one write may take together
  int32_t pixel_rows = 0;  // rows converted at a time on the way to a PSD's channels
  int32_t context_rows = 1;  // rows read above and below each band
  int32_t stage_rows = 0;    // and beyond those, for the mosaic stage
  uint64_t slot_bytes = 0;
  // Per worker: samples of a band with its context rows, its packed
  // bytes, and the pixels on their way to a PSD's channels.
  uint64_t sample_count = 0;
  uint64_t raw_bytes = 0;
  uint64_t pixel_count = 0;
};

// The plan for a frame of pars (width and height at least 1) into a sink
// of this shape, with threads as asked (0: as many as help here), for a
// mode that reads context_rows above and below (mode_context_rows), after
// a mosaic stage that reads stage_rows beyond those (its context_rows).
TBandPlan plan_bands(const TFramePars& pars, const TSink& shape, unsigned threads, int32_t context_rows = 1,
                     int32_t stage_rows = 0);

// The threads that help on this machine: the processors this process may
// run on, capped at limit, or where more stop helping (0).
unsigned useful_threads(unsigned limit = 0);

// Buffers of one conversion, obtained before it starts so that a shortage
// is found, and named, before any output exists.
// One worker's, in the run's one mapping.
struct TWorkerBuffers {
  uint16_t* samples = nullptr;  // the band's rows with the context above and below
  uint8_t* raw = nullptr;       // packed bytes of those rows, raw_bytes of them
  uint64_t raw_bytes = 0;
  TRgb16* pixels = nullptr;     // a few converted rows on their way to a sink that packs them
};
// All of them in one mapping on huge pages: a run then faults a few pages
// in, not one a 4 KiB, and gives them back in one unmap.
struct TBandBuffers {
  TPages memory;
  uint8_t* slots = nullptr;  // plan.slots finished bands of plan.slot_bytes each
  std::vector<TWorkerBuffers> workers;
};

// False with the bytes that could not be had.
bool allocate_bands(const TBandPlan& plan, TBandBuffers& buffers, uint64_t& failed_bytes);

// The sink of an RGB plane in memory: width x height pixels, row-major.
struct TPlaneSink {
  TRgb16* plane = nullptr;
  size_t width = 0;
};
TSink plane_sink(TPlaneSink& state);

// Plans a frame into an RGB plane, obtains the buffers and converts it:
// what a conversion into memory does. Gives what run_bands gives, or
// no_memory with failed_bytes.
TResult convert_into_plane(const TRawSource& source, const TFramePars& pars, const TModeSetup& setup,
                           const TStages& stages, TRgb16* rgb, unsigned threads, uint64_t& failed_bytes);

// Converts the frame into the sink, whose begin the caller has called.
// source holds the raw file, whose fields the caller has checked with
// fields_fit; setup is the mode's. Gives ok, cannot_read (the source
// changed), cannot_write (the sink's put failed) or no_memory.
TResult run_bands(const TRawSource& source, const TFramePars& pars, const TModeSetup& setup, const TStages& stages,
                  const TBandPlan& plan, TBandBuffers& buffers, const TSink& sink);

// Puts a whole plane held in memory through the sink, whose begin the
// caller has called, in bands on the threads asked for (0: as many as
// help), as run_bands does with a raw frame: what writing an array does.
TResult put_plane(const TRgb16* rgb, int32_t width, int32_t height, const TSink& sink, unsigned threads);

}  // namespace cmyg2psd
