#pragma once

// Calibration of the mosaic: each sample corrected by the masters of its
// own site, then hot pixels filled from their nearest neighbours under the
// same filter. Settled once per run into per-site offset and gain, so a
// band of rows is calibrated on any worker with nothing else shared.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cmyg2psd/cmyg2psd.h"
#include "common/buff.h"
#include "common/pool.h"
#include "convert/sink.h"
#include "fits/image_reader.h"
#include "raw/reader.h"

namespace cmyg2psd {

// Rings of same-filter neighbours a hot pixel looks at, nearest first: ring
// r holds the sites 2r columns or rows away (the same site of the 2 x 2
// cell), 8r of them.
constexpr int32_t hot_rings = 3;
// Rows above and below a hot pixel its filling reads.
constexpr int32_t hot_reach_rows = 2 * hot_rings;
// auto marks a dark sample hot above its filter's median by more than this
// many robust sigmas (1.4826 x the median absolute deviation, at least one
// count).
constexpr double hot_sigmas = 5.0;

// Memory of a master's plane: huge pages where the kernel gives them, since
// a plane is written once by many threads and a small page a fault each
// costs more than the calibration itself.
void* allocate_plane(size_t bytes);
void free_plane(void* at, size_t bytes);

// A vector whose new elements are left as they come: a master's plane is
// written whole right after, and zeroing it first would touch every page
// twice.
template <typename T>
struct TUninitialized : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = TUninitialized<U>;
  };
  TUninitialized() = default;
  template <typename U>
  TUninitialized(const TUninitialized<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_plane(n * sizeof(T)));
  }
  void deallocate(T* at, size_t n) noexcept { free_plane(at, n * sizeof(T)); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using TPlane = std::vector<float, TUninitialized<float>>;

// The masters as read: width x height values each, row-major, or empty
// when not given.
struct TMasters {
  TPlane bias;
  TPlane dark;
  TPlane flat;
};

// Masters read band by band on the workers instead of held as planes: raw
// frames and FITS images. Their sources (open for the run; fd -1 for a
// master not given), which of them are FITS (read through handles of the
// band's own, opened by their paths), and the frame's geometry.
struct TBandMasters {
  TRawSource bias, dark, flat;
  bool fits[3] = {false, false, false};  // bias, dark, flat
  std::string paths[3];
  TFramePars pars{};
  const TRawSource& source(int m) const { return m == 0 ? bias : m == 1 ? dark : flat; }
  bool any_fits() const { return fits[0] || fits[1] || fits[2]; }
};

// Owns the descriptors of band masters for the run.
struct TMasterFiles {
  int fds[3] = {-1, -1, -1};
  TMasterFiles() = default;
  TMasterFiles(const TMasterFiles&) = delete;
  TMasterFiles& operator=(const TMasterFiles&) = delete;
  TMasterFiles(TMasterFiles&& other) noexcept { take(other); }
  TMasterFiles& operator=(TMasterFiles&& other) noexcept {
    if (this != &other) {
      close_all();
      take(other);
    }
    return *this;
  }
  ~TMasterFiles() { close_all(); }
  void take(TMasterFiles& other) {
    for (int k = 0; k < 3; ++k) {
      fds[k] = other.fds[k];
      other.fds[k] = -1;
    }
  }
  void close_all();
};

// A band's buffers for its chunks of rows: of raw masters' samples, of
// masters' values (FITS ones, or with any FITS one), the chunk's offset and
// gain; and its handles of FITS masters, opened when first needed.
struct TChunkBuffers {
  TBuff<uint16_t> b, d, f;
  TBuff<uint8_t> scratch;
  TBuff<float> values[3];
  TBuff<float> offset, gain;
  TFitsImageFile handles[3];
  TChunkBuffers() = default;
  TChunkBuffers(const TChunkBuffers&) = delete;
  TChunkBuffers& operator=(const TChunkBuffers&) = delete;
  ~TChunkBuffers() {
    for (TFitsImageFile& h : handles)
      if (h.handle) close_fits_image(h);
  }
};

// Chunk buffers kept for the run: a band takes a set and gives it back. A
// band that allocated and freed its own would have the heap give the pages
// back to the kernel each time, which costs every core a flush of its TLB.
using TChunkPool = TPool<TChunkBuffers>;

// Which master a refusal is about.
enum class TMasterKind { bias, dark, flat, hot_pixels };

// What settling gathers of flat', per row: the sums of its even and of its
// odd columns, and its first column at or below 0 (-1 when none). The rows'
// sums are added up afterwards in one fixed order, whichever thread settled
// which row, so the means do not depend on how the rows were shared out.
struct TFlatRow {
  double even = 0, odd = 0;
  int32_t bad = -1;
};

// Rows shared out a chunk at a time among the threads of a pass.
struct TRowChunks {
  int32_t rows = 0;
  int32_t chunk = 1;
  std::atomic<int32_t> next{0};
  TRowChunks(int32_t rows_, int32_t chunk_) : rows(rows_), chunk(chunk_) {}
  int32_t count() const { return (rows + chunk - 1) / chunk; }
  // The next chunk not taken, rows y0 .. y1 - 1 (its index: y0 / chunk);
  // false when all are.
  bool take(int32_t& y0, int32_t& y1) {
    const int32_t k = next.fetch_add(1);
    if (k >= count()) return false;
    y0 = k * chunk;
    y1 = std::min(rows, y0 + chunk);
    return true;
  }
};

// The flat's means with band masters, settled by the first bands that need
// them: each thread that reaches a band before they are known reads chunks
// of the bias and the flat until none is left, then waits for the others'.
// So the reading overlaps the run's start (the threads coming up, the
// output opened) instead of holding it up. Settled once, or refused, for
// every run that shares the calibration. With FITS masters a band that
// meets a fault refuses them too (which and reason are then that band's).
struct TBandMeans {
  enum : int { pending, settled, refused, short_of_memory };
  TRowChunks chunks;
  std::vector<TFlatRow> sums;  // per row
  std::atomic<int32_t> finished{0};  // chunks done, read or not
  // The first fault met, master (TMasterKind) * 2^32 + chunk, or all ones;
  // each chunk's reason written by the thread that read it alone.
  std::atomic<uint64_t> best{UINT64_MAX};
  std::vector<std::string> reasons;
  std::atomic<bool> no_memory{false};  // a thread had none for its buffers
  std::atomic<int> state{pending};
  std::mutex lock;
  std::condition_variable known;
  double mean[4] = {0, 0, 0, 0};  // settled: mean_f(flat') per filter
  TMasterKind which{};         // refused: the master at fault
  std::string reason;          // and why
  TBandMeans(int32_t rows, int32_t chunk_rows)
      : chunks(rows, chunk_rows), sums(static_cast<size_t>(rows)), reasons(static_cast<size_t>(chunks.count())) {}
};

// What a run calibrates with: offset and gain planes, or band masters.
struct TCalibration {
  int32_t width = 0;
  int32_t height = 0;
  int filters[4] = {0, 0, 0, 0};
  double dark_scale = 1.0;
  bool by_bands = false;
  TBandMasters masters;
  TMasterFiles files;  // masters' descriptors
  std::unique_ptr<TBandMeans> band_means;  // with band masters
  // Per site: bias + k (dark - bias), subtracted; empty: 0.
  TPlane offset;
  // Per site: flat', whose gain mean_f(flat') / flat' each band makes as it
  // is calibrated; empty: a gain of 1.
  TPlane flat;
  double mean[4] = {0, 0, 0, 0};  // mean_f(flat') per filter
  // Hot sites, y * width + x, ascending and each once.
  std::vector<uint32_t> hot;
  std::unique_ptr<TChunkPool> pool = std::make_unique<TChunkPool>();
};

// Settles the calibration of a width x height frame of filters (per
// position index) from the masters, which it consumes (their planes become
// offset and gain), with listed (sites, any order, repeats allowed) as the
// hot pixels for THotPixels::listed. False with the master at fault and a
// one-line reason: a flat whose mean over a filter, or whose value at a
// site, is zero or negative once the bias is taken off; auto without a
// dark master.
bool settle_calibration(TMasters& masters, int32_t width, int32_t height, const int (&filters)[4], double dark_scale,
                        THotPixels hot_pixels, std::vector<uint32_t> listed, TCalibration& calibration,
                        TMasterKind& which, std::string& reason);

// Settles rows y0 .. y0 + count - 1 of the masters (each null when not
// given; rows of c.width floats) into offset and flat' (c's planes' rows
// there, or null when not made; either may be the dark's or flat's own
// rows), flat''s rows' sums into sums (c.height of them; null for none).
// c's size, filters and dark scale are set.
void settle_rows(const TCalibration& c, const float* bias, const float* dark, const float* flat, float* offset,
                 float* flat_less_bias, int32_t y0, int32_t count, TFlatRow* sums);

// The flat's means into c.mean from its rows' sums, or false with the
// refusal (which: the flat).
bool settle_means(TCalibration& c, const std::vector<TFlatRow>& sums, bool has_bias, TMasterKind& which,
                  std::string& reason);

// c's hot sites: found in dark (auto; not null then), listed, or none.
void settle_hot(TCalibration& c, THotPixels hot_pixels, const TPlane* dark, std::vector<uint32_t> listed);

// Rows of a frame width wide the calibration takes at a time: its buffers
// of them (floats) stay in the cache between being made and being used,
// and under chunk_bytes, so each comes from the thread's heap as freed
// before rather than from a fresh mapping whose every page faults.
constexpr int64_t chunk_bytes = 96 * 1024;
int32_t calibration_chunk_rows(int32_t width);

// Runs work(k) on every thread that helps (k from 0), at once: the calling
// thread is 0 and starts working straight away, the first helper starts
// the others, so no work waits for the threads to be made. An exception on
// a helper is thrown again here once all are joined; a thread that cannot
// start leaves its share to the others (work takes TRowChunks).
void on_all_threads(const std::function<void(unsigned k)>& work);

// Runs work(k, y0, y1) over rows 0 .. rows - 1 cut into one stretch per
// thread that helps (k from 0), on those threads; the calling thread
// takes the first stretch, and any a thread that cannot start leaves.
void for_row_stretches(int32_t rows, const std::function<void(unsigned k, int32_t y0, int32_t y1)>& work);

// Settles the calibration with masters read band by band (given ones with
// fd >= 0; raw ones checked with fields_fit against pars; FITS ones opened
// and their size checked by the bands). The flat's means and every check
// of the values are left to the bands (TBandMeans).
void settle_band_calibration(const TBandMasters& masters, const int (&filters)[4], double dark_scale,
                             std::vector<uint32_t> listed, TCalibration& calibration);

// Whether it changes anything.
bool calibrates(const TCalibration& calibration);

// Calibrates rows first .. first + count - 1 in place. A row's samples are
// exact where its hot pixels' neighbours within hot_reach_rows lie in the
// rows given or outside the frame.
// False when band masters cannot be read, or are refused
// (calibration_refused tells why); throws std::bad_alloc when settling
// them had no memory.
bool calibrate_rows(const TCalibration& calibration, uint16_t* rows, int32_t first, int32_t count);

// Whether band masters were refused: then the master at fault and the
// reason, as settle_calibration gives them for raw masters. With FITS ones
// it is the fault the bands met first, not always the one reading the
// masters in order finds first.
bool calibration_refused(const TCalibration& calibration, TMasterKind& which, std::string& reason);

// The stage of the band engine, which reads hot_reach_rows more around each
// band when there are hot pixels.
TMosaicStage calibration_stage(const TCalibration& calibration);

}  // namespace cmyg2psd
