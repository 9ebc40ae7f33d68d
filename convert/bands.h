#pragma once

// The conversion engine: the frame is converted in bands of rows, each on
// its own from the raw bytes, on as many threads as help. Finished bands go
// to one of three places: an RGB plane in memory, the channel planes of a
// PSD file (one writer puts each band's pieces at their offsets), or an
// in-order row writer (TIFF, PNG).

#include <cstdint>
#include <vector>

#include "color/interpolate.h"
#include "common/frame_pars.h"
#include "raw/reader.h"

struct TTiffWriter;
struct TPngWriter;

enum class TBandTarget { plane, psd_file, tiff, png };

struct TBandOutput {
  TBandTarget target = TBandTarget::plane;
  TRgb16* plane = nullptr;    // plane: width x height pixels
  int fd = -1;                // psd_file: a regular file, written with pwrite
  uint64_t psd_data_offset = 0;  // psd_file: where the red plane begins
  TTiffWriter* tiff = nullptr;
  TPngWriter* png = nullptr;
};

// How a frame is cut and how many threads work on it; every buffer size
// follows from it.
struct TBandPlan {
  int32_t band_rows = 0;
  int32_t bands = 0;
  unsigned workers = 1;   // threads that fill bands; 1: the calling thread alone
  unsigned slots = 1;     // finished bands that may wait for the writer
  unsigned gather = 1;    // bands one write may take together
  int32_t pixel_rows = 0;  // rows converted at a time on the way to a PSD's channels
  uint64_t slot_bytes = 0;
  // Per worker: samples of a band with a row above and below, its packed
  // bytes, and the pixels on their way to a PSD's channels.
  uint64_t sample_count = 0;
  uint64_t raw_bytes = 0;
  uint64_t pixel_count = 0;
};

// The plan for a frame of pars (width and height at least 1) into target,
// with threads as asked (0: as many as help here).
TBandPlan plan_bands(const TFramePars& pars, TBandTarget target, unsigned threads);

// The threads that help on this machine: the processors this process may
// run on, capped where more stop helping.
unsigned useful_threads();

// Buffers of one conversion, obtained before it starts so that a shortage
// is found, and named, before any output exists.
struct TWorkerBuffers {
  TBuff<uint16_t> samples;  // the band's rows with one above and below
  TBuff<uint8_t> raw;       // packed bytes of those rows
  TBuff<TRgb16> pixels;     // a few converted rows on their way to a PSD's channels
};
struct TBandBuffers {
  TBuff<uint8_t> slots;  // plan.slots finished bands of plan.slot_bytes each
  std::vector<TWorkerBuffers> workers;
};

// False with the bytes that could not be had.
bool allocate_bands(const TBandPlan& plan, TBandBuffers& buffers, uint64_t& failed_bytes);

// Plans a frame into an RGB plane, obtains the buffers and converts it:
// what a conversion into memory does. Gives what run_bands gives, or
// no_memory with failed_bytes.
TResult convert_into_plane(const TRawSource& source, const TFramePars& pars, const TModeSetup& setup, TRgb16* rgb,
                           unsigned threads, uint64_t& failed_bytes);

// Converts the frame. source holds the raw file, whose fields the caller
// has checked with fields_fit; setup is the mode's. Gives ok, cannot_read
// (the source changed), cannot_write or no_memory (a thread could not
// start and none could).
TResult run_bands(const TRawSource& source, const TFramePars& pars, const TModeSetup& setup, const TBandPlan& plan,
                  TBandBuffers& buffers, const TBandOutput& output);
