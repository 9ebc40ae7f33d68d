#include "convert/bands.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>


namespace cmyg2psd {

namespace {

// Converted pixels held at a time on the way to a sink that packs them:
// small enough to stay in the first cache levels.
constexpr uint64_t pixel_chunk_bytes = 48 * 1024;
// Rows of a band that goes straight to its place: enough bands to share
// among the threads, each a stretch of rows.
constexpr int32_t placed_band_rows = 64;
// Past this many threads a frame converts no faster: the one writer is the
// limit.
constexpr unsigned max_threads = 8;
// What the finished bands may take together, whatever the frame: no more
// was any faster for any format (bench/whole.py --formats --compress), and
// a wide TIFF's strips of a megabyte stay under 16 MiB with it.
constexpr uint64_t slots_budget = 6 * 1024 * 1024;
// A mode that converts whole bands shares more between its bands of pixels
// and the finished bands: with the slots' budget alone it was 10 % slower.
constexpr uint64_t whole_bands_budget = 8 * 1024 * 1024;

int32_t clamp_rows(uint64_t rows, int32_t height) {
  if (rows < 1) rows = 1;
  if (rows > static_cast<uint64_t>(height)) rows = static_cast<uint64_t>(height);
  return static_cast<int32_t>(rows);
}

struct TEngine {
  TEngine(const TRawSource& source_, const TFramePars& pars_, const TModeSetup& setup_, const TStages& stages_,
          const TBandPlan& plan_, TBandBuffers& buffers_, const TSink& sink_)
      : source(source_), pars(pars_), setup(setup_), stages(stages_), plan(plan_), buffers(buffers_), sink(sink_),
        width(static_cast<size_t>(pars_.width)), ready(plan_.slots, -1),
        slots{buffers_.slots, plan_.slot_bytes, plan_.slots, plan_.band_rows} {}

  const TRawSource& source;
  const TFramePars& pars;
  const TModeSetup& setup;
  const TStages& stages;
  const TBandPlan& plan;
  TBandBuffers& buffers;
  const TSink& sink;
  size_t width;

  std::mutex lock;
  std::condition_variable band_ready;  // the writer waits here
  std::condition_variable slot_free;   // the workers wait here
  int32_t next_band = 0;               // the first band nobody has taken
  int32_t written = 0;                 // bands the writer has put out
  std::vector<int32_t> ready;          // per slot: the finished band it holds, or -1
  TBandSlots slots;
  bool stop = false;
  TResult result = TResult::ok;

  bool slotted() const { return sink.slot_row_bytes > 0; }
  int32_t band_begin(int32_t band) const { return band * plan.band_rows; }
  int32_t band_end(int32_t band) const { return std::min(pars.height, band_begin(band) + plan.band_rows); }

  // Pixels already converted, put through the sink instead of a raw frame.
  const TRgb16* pixels = nullptr;

  // A band of the pixels: copied where the sink takes them as they are,
  // else packed straight from the plane.
  void fill_from_pixels(int32_t y0, int32_t y1, uint8_t* slot) {
    const TRgb16* from = pixels + static_cast<size_t>(y0) * width;
    if (sink.rows_at) {
      std::memcpy(sink.rows_at(sink.context, slot, y0, y0), from, static_cast<size_t>(y1 - y0) * width * sizeof(TRgb16));
      return;
    }
    for (int32_t y = y0; y < y1; y += plan.pixel_rows) {
      const int32_t end = std::min(y1, y + plan.pixel_rows);
      sink.pack(sink.context, pixels + static_cast<size_t>(y) * width, slots, slot, y0, y, end - y);
    }
  }

  // Converts one band with a worker's buffers; false when its rows could
  // not be read.
  bool fill(int32_t band, TWorkerBuffers& mine) {
    assert(band >= 0 && band < plan.bands);
    const int32_t y0 = band_begin(band), y1 = band_end(band);
    if (pixels) {
      fill_from_pixels(y0, y1, slotted() ? slots.slot(band) : nullptr);
      return true;
    }
    const int32_t reach = plan.context_rows + plan.stage_rows;
    const int32_t r0 = std::max(0, y0 - reach);
    const int32_t r1 = std::min(pars.height, y1 + reach);
    if (!read_plane_rows(source, pars, r0, r1, mine.samples, mine.raw, mine.raw_bytes)) return false;
    if (stages.mosaic.apply && !stages.mosaic.apply(stages.mosaic.context, mine.samples, r0, r1 - r0, pars.width))
      return false;
    const TSampleRows rows{mine.samples, r0};
    uint8_t* slot = slotted() ? slots.slot(band) : nullptr;
    if (sink.rows_at) {
      TRgb16* out = sink.rows_at(sink.context, slot, y0, y0);
      interpolate_rows(setup, rows, out, y0, y1);
      if (stages.rgb.apply) stages.rgb.apply(stages.rgb.context, out, y0, y1 - y0, pars.width, &rows, pars.height);
      return true;
    }
    for (int32_t y = y0; y < y1; y += plan.pixel_rows) {
      const int32_t end = std::min(y1, y + plan.pixel_rows);
      interpolate_rows(setup, rows, mine.pixels, y, end);
      if (stages.rgb.apply)
        stages.rgb.apply(stages.rgb.context, mine.pixels, y, end - y, pars.width, &rows, pars.height);
      sink.pack(sink.context, mine.pixels, slots, slot, y0, y, end - y);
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
    return !slotted() || next_band < written + static_cast<int32_t>(plan.slots);
  }

  // Fills band with the lock released, then marks it ready. A stage's
  // allocation that fails ends the run as such; on a helper thread an
  // exception would end the process.
  void fill_unlocked(std::unique_lock<std::mutex>& held, int32_t band, TWorkerBuffers& mine) {
    held.unlock();
    TResult why = TResult::ok;
    try {
      if (!fill(band, mine)) why = TResult::cannot_read;
    } catch (const std::bad_alloc&) {
      why = TResult::no_memory;
    } catch (const std::length_error&) {
      why = TResult::no_memory;
    } catch (const std::system_error&) {
      why = TResult::no_memory;
    }
    held.lock();
    if (why != TResult::ok) {
      fail(why);
      return;
    }
    if (slotted()) ready[static_cast<size_t>(band) % plan.slots] = band;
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
        const bool ok = sink.put(sink.context, slots, written, run);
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

TResult run_engine(TEngine& engine);

}  // namespace

unsigned useful_threads(unsigned limit) {
  cpu_set_t set;
  unsigned count = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::min(count, limit > 0 ? limit : max_threads));
}

TBandPlan plan_bands(const TFramePars& pars, const TSink& shape, unsigned threads, int32_t context_rows,
                     int32_t stage_rows) {
  TBandPlan plan;
  plan.context_rows = std::max<int32_t>(1, context_rows);
  plan.stage_rows = std::max<int32_t>(0, stage_rows);
  const uint64_t width = static_cast<uint64_t>(pars.width);
  const uint64_t row_bytes = width * sizeof(TRgb16);
  const bool slotted = shape.slot_row_bytes > 0;
  plan.band_rows = slotted ? clamp_rows(shape.band_bytes / shape.slot_row_bytes, pars.height)
                           : clamp_rows(placed_band_rows, pars.height);
  plan.bands = static_cast<int32_t>((static_cast<int64_t>(pars.height) + plan.band_rows - 1) / plan.band_rows);
  // More threads than help are never started, whatever is asked.
  const unsigned useful = useful_threads(shape.max_threads);
  const unsigned wanted = threads == 0 ? useful : std::min(threads, useful);
  plan.workers = static_cast<unsigned>(std::max<int64_t>(1, std::min<int64_t>(wanted, plan.bands)));
  // A mode that reads rows beyond one above and below converts a band in
  // one call, so its wider context is prepared once a band, not once a chunk.
  plan.pixel_rows = plan.context_rows > 1 ? plan.band_rows : clamp_rows(pixel_chunk_bytes / row_bytes, plan.band_rows);
  const int32_t held_rows = plan.band_rows + 2 * (plan.context_rows + plan.stage_rows);
  plan.sample_count = static_cast<uint64_t>(held_rows) * width;
  plan.raw_bytes = plane_rows_scratch_bytes(pars, held_rows);
  plan.pixel_count = shape.rows_at ? 0 : static_cast<uint64_t>(plan.pixel_rows) * width;
  if (!slotted) {
    plan.slots = 0;
    plan.gather = 1;
    plan.slot_bytes = 0;
    return plan;
  }
  plan.slot_bytes = static_cast<uint64_t>(plan.band_rows) * shape.slot_row_bytes + shape.slot_extra_bytes;
  plan.gather = static_cast<unsigned>(std::max<uint64_t>(1, shape.gather_bytes / plan.slot_bytes));
  // Room for one gathered write and a band in every thread's hands, within
  // the budget where the frame allows.
  // The workers' pixel chunks share the budget: a mode that converts whole
  // bands holds a band of pixels in every worker.
  const uint64_t wanted_slots = plan.gather + plan.workers;
  const uint64_t chunks = static_cast<uint64_t>(plan.workers) * plan.pixel_count * sizeof(TRgb16);
  // And half as much again: such a mode keeps scratch rows of its own.
  const uint64_t held = chunks + chunks / 2;
  const uint64_t budget = plan.context_rows > 1 ? whole_bands_budget : slots_budget;
  const uint64_t room = held < budget / 2 ? budget - held : budget / 2;
  const uint64_t affordable = std::max<uint64_t>(2, room / plan.slot_bytes);
  // More slots than bands would never be used.
  plan.slots = static_cast<unsigned>(std::min<uint64_t>({wanted_slots, affordable, static_cast<uint64_t>(plan.bands)}));
  // A gathered write holds its slots until it is done, so it takes at most
  // half of them: with all of them (the budget's few slots of a mode that
  // converts whole bands) every worker waited for each write.
  plan.gather = std::min(plan.gather, std::max(1u, plan.slots / 2));
  return plan;
}

namespace {

// Each buffer starts on a page of its own: no two workers write one line.
constexpr uint64_t buffer_align = 4096;
// A plan's sizes each fit memory; their sum is checked all the same.
bool add_aligned(uint64_t& total, uint64_t bytes) {
  if (bytes > UINT64_MAX - total - buffer_align) return false;
  total += (bytes + buffer_align - 1) / buffer_align * buffer_align;
  return true;
}

}  // namespace

bool allocate_bands(const TBandPlan& plan, TBandBuffers& buffers, uint64_t& failed_bytes) {
  buffers.workers.clear();
  try {
    buffers.workers.resize(plan.workers);
  } catch (const std::bad_alloc&) {
    failed_bytes = static_cast<uint64_t>(plan.workers) * sizeof(TWorkerBuffers);
    return false;
  }
  // The slots, then each worker's samples, packed bytes and pixels.
  uint64_t slot_bytes = 0, sample_bytes = 0, raw_bytes = 0, worker_bytes = 0, total = 0;
  bool fits = add_aligned(slot_bytes, static_cast<uint64_t>(plan.slots) * plan.slot_bytes) &&
              add_aligned(sample_bytes, plan.sample_count * sizeof(uint16_t)) &&
              add_aligned(raw_bytes, plan.raw_bytes) && add_aligned(worker_bytes, sample_bytes + raw_bytes) &&
              add_aligned(worker_bytes, plan.pixel_count * sizeof(TRgb16)) && add_aligned(total, slot_bytes);
  for (unsigned k = 0; fits && k < plan.workers; ++k) fits = add_aligned(total, worker_bytes);
  if (!fits || !buffers.memory.allocate(total)) {
    failed_bytes = fits ? total : UINT64_MAX;
    return false;
  }
  uint8_t* at = buffers.memory.data;
  buffers.slots = at;
  at += slot_bytes;
  for (TWorkerBuffers& mine : buffers.workers) {
    mine.samples = reinterpret_cast<uint16_t*>(at);
    mine.raw = at + sample_bytes;
    mine.raw_bytes = raw_bytes;
    mine.pixels = plan.pixel_count > 0 ? reinterpret_cast<TRgb16*>(at + sample_bytes + raw_bytes) : nullptr;
    at += worker_bytes;
  }
  return true;
}

TResult run_bands(const TRawSource& source, const TFramePars& pars, const TModeSetup& setup, const TStages& stages,
                  const TBandPlan& plan, TBandBuffers& buffers, const TSink& sink) {
  // The caller checked the fields against the source and obtained the
  // buffers of this very plan.
  assert(fields_fit(pars, source.size));
  assert(buffers.workers.size() == plan.workers && plan.workers >= 1);
  assert(sink.slot_row_bytes == 0 || buffers.memory.count >= plan.slots * plan.slot_bytes);
  assert(sink.rows_at || (sink.pack && plan.pixel_count > 0));
  assert(plan.context_rows >= mode_context_rows(setup.mode));
  assert(plan.stage_rows >= stages.mosaic.context_rows);
  TEngine engine(source, pars, setup, stages, plan, buffers, sink);
  return run_engine(engine);
}

namespace {

// Runs the engine's bands on the plan's threads, the calling thread among
// them; gives the engine's result.
TResult run_engine(TEngine& engine) {
  const TBandPlan& plan = engine.plan;
  TBandBuffers& buffers = engine.buffers;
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
  if (engine.sink.started) engine.sink.started(engine.sink.context);
  if (engine.slotted())
    engine.write_all(buffers.workers[0]);
  else
    engine.work(buffers.workers[0]);
  helpers.join();
  return engine.result;
}

TRgb16* plane_rows_at(void* context, uint8_t*, int32_t, int32_t y) {
  const auto& state = *static_cast<TPlaneSink*>(context);
  return state.plane + static_cast<size_t>(y) * state.width;
}

}  // namespace

TSink plane_sink(TPlaneSink& state) {
  TSink sink;
  sink.context = &state;
  sink.rows_at = plane_rows_at;
  return sink;
}

TResult convert_into_plane(const TRawSource& source, const TFramePars& pars, const TModeSetup& setup,
                           const TStages& stages, TRgb16* rgb, unsigned threads, uint64_t& failed_bytes) {
  TPlaneSink state{rgb, static_cast<size_t>(pars.width)};
  const TSink sink = plane_sink(state);
  const TBandPlan plan = plan_bands(pars, sink, threads, mode_context_rows(setup.mode), stages.mosaic.context_rows);
  TBandBuffers buffers;
  if (!allocate_bands(plan, buffers, failed_bytes)) return TResult::no_memory;
  return run_bands(source, pars, setup, stages, plan, buffers, sink);
}

TResult put_plane(const TRgb16* rgb, int32_t width, int32_t height, const TSink& sink, unsigned threads) {
  TFramePars pars{};
  pars.width = width;
  pars.height = height;
  TBandPlan plan = plan_bands(pars, sink, threads);
  // The pixels are there already: no raw rows to read or convert.
  plan.sample_count = plan.raw_bytes = plan.pixel_count = 0;
  TBandBuffers buffers;
  uint64_t failed = 0;
  if (!allocate_bands(plan, buffers, failed)) return TResult::no_memory;
  const TRawSource none{};
  const TModeSetup setup{};
  const TStages stages;
  TEngine engine(none, pars, setup, stages, plan, buffers, sink);
  engine.pixels = rgb;
  return run_engine(engine);
}

}  // namespace cmyg2psd
