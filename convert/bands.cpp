#include "convert/bands.h"

#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "common/sizes.h"
#include "png/writer.h"
#include "psd/writer.h"
#include "tiff/writer.h"

namespace {

// Bytes of one channel piece of a band of a PSD. Small pieces keep the
// band buffers in cache and many bands in flight; the writer gathers
// neighbouring bands into one write of up to gather_bytes per channel,
// since small writes cost far more per byte than large ones.
constexpr uint64_t piece_bytes = 128 * 1024;
constexpr uint64_t gather_bytes = 1024 * 1024;
// Rows of the in-order formats per band.
constexpr uint64_t row_band_bytes = 384 * 1024;
// Converted pixels held at a time on the way to a PSD's channels: small
// enough to stay in the first cache levels.
constexpr uint64_t pixel_chunk_bytes = 48 * 1024;
// Past this many threads a frame converts no faster: the one writer is the
// limit.
constexpr unsigned max_threads = 8;
// What the finished bands may take together, whatever the frame.
constexpr uint64_t slots_budget = 8 * 1024 * 1024;

int32_t clamp_rows(uint64_t rows, int32_t height) {
  if (rows < 1) rows = 1;
  if (rows > static_cast<uint64_t>(height)) rows = static_cast<uint64_t>(height);
  return static_cast<int32_t>(rows);
}

// One write of count buffers at offset, resumed after a partial write.
bool pwritev_all(int fd, struct iovec* iov, int count, uint64_t offset) {
  while (count > 0) {
    const ssize_t n = pwritev(fd, iov, count > IOV_MAX ? IOV_MAX : count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += static_cast<uint64_t>(n);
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

struct TEngine {
  TEngine(const TRawSource& source_, const TFramePars& pars_, const TModeSetup& setup_, const TBandPlan& plan_,
          TBandBuffers& buffers_, const TBandOutput& output_)
      : source(source_), pars(pars_), setup(setup_), plan(plan_), buffers(buffers_), output(output_),
        width(static_cast<size_t>(pars_.width)), ready(plan_.slots, -1), iov(plan_.gather) {}

  const TRawSource& source;
  const TFramePars& pars;
  const TModeSetup& setup;
  const TBandPlan& plan;
  TBandBuffers& buffers;
  const TBandOutput& output;
  size_t width;

  std::mutex lock;
  std::condition_variable band_ready;  // the writer waits here
  std::condition_variable slot_free;   // the workers wait here
  int32_t next_band = 0;               // the first band nobody has taken
  int32_t written = 0;                 // bands the writer has put out
  std::vector<int32_t> ready;          // per slot: the finished band it holds, or -1
  std::vector<struct iovec> iov;       // the writer's: one gathered write
  bool stop = false;
  TResult result = TResult::ok;

  int32_t band_begin(int32_t band) const { return band * plan.band_rows; }
  int32_t band_end(int32_t band) const { return std::min(pars.height, band_begin(band) + plan.band_rows); }
  uint8_t* slot(int32_t band) const {
    return buffers.slots.data + static_cast<size_t>(band) % plan.slots * plan.slot_bytes;
  }

  // Converts one band with a worker's buffers; false when its rows could
  // not be read.
  bool fill(int32_t band, TWorkerBuffers& mine) {
    assert(band >= 0 && band < plan.bands);
    const int32_t y0 = band_begin(band), y1 = band_end(band);
    const int32_t r0 = y0 > 0 ? y0 - 1 : 0;
    const int32_t r1 = y1 < pars.height ? y1 + 1 : y1;
    if (!read_plane_rows(source, pars, r0, r1, mine.samples.data, mine.raw)) return false;
    const TSampleRows rows{mine.samples.data, r0};
    switch (output.target) {
      case TBandTarget::plane:
        interpolate_rows(setup, rows, output.plane + static_cast<size_t>(y0) * width, y0, y1);
        break;
      case TBandTarget::tiff:
      case TBandTarget::png:
        interpolate_rows(setup, rows, reinterpret_cast<TRgb16*>(slot(band)), y0, y1);
        break;
      case TBandTarget::psd_file: {
        // Three pieces, one per channel, each the band's rows of that plane.
        auto* pieces = reinterpret_cast<uint16_t*>(slot(band));
        const size_t piece = static_cast<size_t>(plan.band_rows) * width;
        for (int32_t y = y0; y < y1; y += plan.pixel_rows) {
          const int32_t end = std::min(y1, y + plan.pixel_rows);
          interpolate_rows(setup, rows, mine.pixels.data, y, end);
          const size_t at = static_cast<size_t>(y - y0) * width;
          const size_t count = static_cast<size_t>(end - y) * width;
          for (int c = 0; c < 3; ++c) psd_channel(mine.pixels.data, pieces + c * piece + at, count, c);
        }
        break;
      }
    }
    return true;
  }

  void fail(TResult why) {
    if (result == TResult::ok) result = why;
    stop = true;
    band_ready.notify_all();
    slot_free.notify_all();
  }

  // Takes the next band while one is left, and a slot is free for it where
  // bands wait for the writer. Called with the lock held.
  bool may_take() const {
    if (stop || next_band >= plan.bands) return false;
    return output.target == TBandTarget::plane || next_band < written + static_cast<int32_t>(plan.slots);
  }

  // Fills band with the lock released, then marks it ready.
  void fill_unlocked(std::unique_lock<std::mutex>& held, int32_t band, TWorkerBuffers& mine) {
    held.unlock();
    const bool ok = fill(band, mine);
    held.lock();
    if (!ok) {
      fail(TResult::cannot_read);
      return;
    }
    if (output.target != TBandTarget::plane) ready[static_cast<size_t>(band) % plan.slots] = band;
    band_ready.notify_all();
  }

  void work(TWorkerBuffers& mine) {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      if (stop || next_band >= plan.bands) return;
      if (!may_take()) {
        slot_free.wait(held);
        continue;
      }
      fill_unlocked(held, next_band++, mine);
    }
  }

  // Bands written .. written + n - 1 are ready. Writes them, lock released.
  bool put(int32_t first, int32_t n) {
    switch (output.target) {
      case TBandTarget::psd_file: {
        assert(static_cast<size_t>(n) <= iov.size());
        const uint64_t channel_bytes = plane_bytes(width, static_cast<uint64_t>(pars.height));
        const auto piece = static_cast<size_t>(plane_bytes(width, static_cast<uint64_t>(plan.band_rows)));
        for (int c = 0; c < 3; ++c) {
          for (int32_t k = 0; k < n; ++k) {
            const int32_t band = first + k;
            iov[static_cast<size_t>(k)].iov_base = slot(band) + c * piece;
            iov[static_cast<size_t>(k)].iov_len =
                static_cast<size_t>(plane_bytes(width, static_cast<uint64_t>(band_end(band) - band_begin(band))));
          }
          const uint64_t at = output.psd_data_offset + c * channel_bytes +
                              plane_bytes(width, static_cast<uint64_t>(band_begin(first)));
          if (!pwritev_all(output.fd, iov.data(), n, at)) return false;
        }
        return true;
      }
      case TBandTarget::tiff:
      case TBandTarget::png:
        for (int32_t k = 0; k < n; ++k) {
          const int32_t band = first + k;
          const auto* rows = reinterpret_cast<const TRgb16*>(slot(band));
          const auto count = static_cast<uint32_t>(band_end(band) - band_begin(band));
          const bool ok = output.target == TBandTarget::tiff ? tiff_rows(*output.tiff, rows, count)
                                                             : png_rows(*output.png, rows, count);
          if (!ok) return false;
        }
        return true;
      case TBandTarget::plane: return true;
    }
    return false;
  }

  // The calling thread: puts out the finished bands in order, gathering
  // neighbours, and fills bands itself while it would otherwise wait.
  void write_all(TWorkerBuffers& mine) {
    std::unique_lock<std::mutex> held(lock);
    while (!stop && written < plan.bands) {
      int32_t run = 0;
      while (run < static_cast<int32_t>(plan.gather) && written + run < plan.bands &&
             ready[static_cast<size_t>(written + run) % plan.slots] == written + run)
        ++run;
      const int32_t want = std::min(static_cast<int32_t>(plan.gather), plan.bands - written);
      if (run >= want) {
        held.unlock();
        const bool ok = put(written, run);
        held.lock();
        if (!ok) {
          fail(TResult::cannot_write);
          break;
        }
        written += run;
        slot_free.notify_all();
      } else if (may_take()) {
        fill_unlocked(held, next_band++, mine);
      } else {
        band_ready.wait(held);
      }
    }
    stop = true;
    slot_free.notify_all();
  }
};

// The helper threads of one run: stopped and joined when the run ends,
// however it ends.
struct THelpers {
  TEngine& engine;
  std::vector<std::thread> threads;
  explicit THelpers(TEngine& engine_) : engine(engine_) {}
  THelpers(const THelpers&) = delete;
  THelpers& operator=(const THelpers&) = delete;
  void join() {
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  // Reached with threads left only when the calling thread left by an
  // exception: the helpers must not wait for a writer that is gone.
  ~THelpers() {
    if (threads.empty()) return;
    {
      const std::lock_guard<std::mutex> held(engine.lock);
      engine.fail(TResult::no_memory);
    }
    join();
  }
};

}  // namespace

unsigned useful_threads() {
  cpu_set_t set;
  unsigned count = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::min(count, max_threads));
}

TBandPlan plan_bands(const TFramePars& pars, TBandTarget target, unsigned threads) {
  TBandPlan plan;
  const uint64_t width = static_cast<uint64_t>(pars.width);
  const uint64_t row_bytes = rgb_bytes(width, 1);
  switch (target) {
    case TBandTarget::psd_file:
      plan.band_rows = clamp_rows(piece_bytes / plane_bytes(width, 1), pars.height);
      break;
    case TBandTarget::plane:
      // Enough bands to share among the threads, each a stretch of rows.
      plan.band_rows = clamp_rows(64, pars.height);
      break;
    case TBandTarget::tiff:
    case TBandTarget::png:
      plan.band_rows = clamp_rows(row_band_bytes / row_bytes, pars.height);
      break;
  }
  plan.bands = static_cast<int32_t>((static_cast<int64_t>(pars.height) + plan.band_rows - 1) / plan.band_rows);
  // More threads than help are never started, whatever is asked.
  const unsigned wanted = threads == 0 ? useful_threads() : std::min(threads, useful_threads());
  plan.workers = static_cast<unsigned>(std::max<int64_t>(1, std::min<int64_t>(wanted, plan.bands)));
  plan.pixel_rows = clamp_rows(pixel_chunk_bytes / row_bytes, plan.band_rows);
  plan.sample_count = plane_elements(width, static_cast<uint64_t>(plan.band_rows + 2));
  plan.raw_bytes = plane_rows_scratch_bytes(pars, plan.band_rows + 2);
  plan.pixel_count =
      target == TBandTarget::psd_file ? plane_elements(width, static_cast<uint64_t>(plan.pixel_rows)) : 0;
  if (target == TBandTarget::plane) {
    plan.slots = 0;
    plan.gather = 1;
    plan.slot_bytes = 0;
    return plan;
  }
  plan.slot_bytes = rgb_bytes(width, static_cast<uint64_t>(plan.band_rows));
  const uint64_t piece = plane_bytes(width, static_cast<uint64_t>(plan.band_rows));
  plan.gather = target == TBandTarget::psd_file
                    ? static_cast<unsigned>(std::max<uint64_t>(1, gather_bytes / piece))
                    : 1;
  // Room for one gathered write and a band in every thread's hands, within
  // the budget where the frame allows.
  const uint64_t wanted_slots = plan.gather + plan.workers;
  const uint64_t affordable = std::max<uint64_t>(2, slots_budget / plan.slot_bytes);
  // More slots than bands would never be used.
  plan.slots = static_cast<unsigned>(std::min<uint64_t>({wanted_slots, affordable, static_cast<uint64_t>(plan.bands)}));
  plan.gather = std::min(plan.gather, plan.slots);
  return plan;
}

bool allocate_bands(const TBandPlan& plan, TBandBuffers& buffers, uint64_t& failed_bytes) {
  buffers.workers.clear();
  try {
    buffers.workers.resize(plan.workers);
  } catch (const std::bad_alloc&) {
    failed_bytes = static_cast<uint64_t>(plan.workers) * sizeof(TWorkerBuffers);
    return false;
  }
  const uint64_t total_slots = static_cast<uint64_t>(plan.slots) * plan.slot_bytes;
  if (total_slots > 0 && !buffers.slots.allocate(total_slots, false)) {
    failed_bytes = total_slots;
    return false;
  }
  for (TWorkerBuffers& mine : buffers.workers) {
    if (!mine.samples.allocate(plan.sample_count, false)) {
      failed_bytes = plan.sample_count * sizeof(uint16_t);
      return false;
    }
    if (!mine.raw.allocate(plan.raw_bytes, false)) {
      failed_bytes = plan.raw_bytes;
      return false;
    }
    if (plan.pixel_count > 0 && !mine.pixels.allocate(plan.pixel_count, false)) {
      failed_bytes = plan.pixel_count * sizeof(TRgb16);
      return false;
    }
  }
  return true;
}

TResult run_bands(const TRawSource& source, const TFramePars& pars, const TModeSetup& setup, const TBandPlan& plan,
                  TBandBuffers& buffers, const TBandOutput& output) {
  // The caller checked the fields against the source and obtained the
  // buffers of this very plan.
  assert(fields_fit(pars, source.size));
  assert(buffers.workers.size() == plan.workers && plan.workers >= 1);
  assert(output.target == TBandTarget::plane || buffers.slots.count >= plan.slots * plan.slot_bytes);
  TEngine engine(source, pars, setup, plan, buffers, output);

  // The calling thread is one of the workers; the others start here. A
  // thread that cannot start leaves its share to the rest. The helpers are
  // joined on every way out, an exception included.
  THelpers helpers(engine);
  helpers.threads.reserve(plan.workers);
  for (unsigned k = 1; k < plan.workers; ++k) {
    try {
      helpers.threads.emplace_back([&engine, &buffers, k] { engine.work(buffers.workers[k]); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (output.target == TBandTarget::plane)
    engine.work(buffers.workers[0]);
  else
    engine.write_all(buffers.workers[0]);
  helpers.join();
  return engine.result;
}

TResult convert_into_plane(const TRawSource& source, const TFramePars& pars, const TModeSetup& setup, TRgb16* rgb,
                           unsigned threads, uint64_t& failed_bytes) {
  const TBandPlan plan = plan_bands(pars, TBandTarget::plane, threads);
  TBandBuffers buffers;
  if (!allocate_bands(plan, buffers, failed_bytes)) return TResult::no_memory;
  TBandOutput output;
  output.target = TBandTarget::plane;
  output.plane = rgb;
  return run_bands(source, pars, setup, plan, buffers, output);
}
