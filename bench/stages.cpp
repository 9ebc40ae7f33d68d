// Each conversion stage on its own, on the 2288 x 1708 built-in geometry:
// the whole-plane stages, the band kernels that the streaming conversion
// runs, and the band writer. Buffers are allocated once, so the figures are
// the stages' own work.
//
//   ./build-bench/bench/cmyg_bench_stages [--benchmark_repetitions=5 ...]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "color/interpolate.h"
#include "color/matrix.h"
#include "common/frame_pars.h"
#include "common/output.h"
#include "convert/bands.h"
#include "psd/sink.h"
#include "psd/writer.h"
#include "raw/reader.h"

using namespace cmyg2psd;

namespace {

constexpr uint32_t frame_bytes = 5865472;

const TFramePars& pars() {
  static const TFramePars p = default_pars[1];
  return p;
}

size_t pixels() { return static_cast<size_t>(pars().width) * static_cast<size_t>(pars().height); }

// A fixed pseudo-random frame (xorshift64), the same on every run.
std::vector<uint8_t> frame() {
  std::vector<uint8_t> bytes(frame_bytes);
  uint64_t state = 0x243F6A8885A308D3ull;
  for (uint8_t& b : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<uint8_t>(state);
  }
  return bytes;
}

// The frame in a temporary file, written once; the page cache holds it.
const TRawSource& frame_file() {
  static const TRawSource source = [] {
    char name[] = "/tmp/cmyg-bench-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    unlink(name);
    const std::vector<uint8_t> bytes = frame();
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    return TRawSource{fd, nullptr, bytes.size()};
  }();
  return source;
}

const TCmygMatrix& computed() {
  static const TCmygMatrix m = settle_matrix(false);
  return m;
}

// Every plane row in one read.
bool read_whole_plane(uint16_t* plane, TBuff<uint8_t>& scratch) {
  return read_plane_rows(frame_file(), pars(), 0, pars().height, plane, scratch);
}

// The sample plane as the reader leaves it.
const std::vector<uint16_t>& samples() {
  static const std::vector<uint16_t> plane = [] {
    std::vector<uint16_t> p(pixels(), 0);
    TBuff<uint8_t> scratch;
    if (!read_whole_plane(p.data(), scratch)) std::abort();
    return p;
  }();
  return plane;
}

// Every row of the mode's picture of the plane in one call.
bool interpolate_whole_plane(int mode, const TCmygMatrix& matrix, TRgb16* rgb) {
  TModeSetup setup;
  if (!setup_mode(mode, pars(), matrix, setup)) return false;
  interpolate_rows(setup, TSampleRows{samples().data(), 0}, rgb, 0, pars().height);
  return true;
}

void set_bytes(benchmark::State& state, int64_t per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * per_iteration);
}

void read_plane_stage(benchmark::State& state) {
  std::vector<uint16_t> plane(pixels(), 0);
  TBuff<uint8_t> scratch;
  for (auto _ : state) {
    if (!read_whole_plane(plane.data(), scratch)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(plane.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, frame_bytes);
}
BENCHMARK(read_plane_stage)->Name("read_plane_rows/whole")->Unit(benchmark::kMillisecond);

// One band's rows at a time, as the streaming conversion reads them.
void read_band_stage(benchmark::State& state) {
  const auto rows = static_cast<int32_t>(state.range(0));
  std::vector<uint16_t> band(static_cast<size_t>(rows + 2) * static_cast<size_t>(pars().width));
  TBuff<uint8_t> scratch;
  for (auto _ : state) {
    for (int32_t y = 0; y < pars().height; y += rows) {
      const int32_t r0 = y > 0 ? y - 1 : 0;
      const int32_t r1 = std::min(pars().height, y + rows + 1);
      if (!read_plane_rows(frame_file(), pars(), r0, r1, band.data(), scratch)) state.SkipWithError("read failed");
    }
    benchmark::ClobberMemory();
  }
  set_bytes(state, frame_bytes);
}
BENCHMARK(read_band_stage)->Name("read_plane_rows/band")->Arg(28)->Arg(64)->Unit(benchmark::kMillisecond);

// Mode number and, for mode 1, whether the LSQ matrix is used.
void interpolate_stage(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const TCmygMatrix matrix = settle_matrix(state.range(1) != 0);
  std::vector<TRgb16> rgb(pixels());
  for (auto _ : state) {
    if (!interpolate_whole_plane(mode, matrix, rgb.data())) state.SkipWithError("pattern refused");
    benchmark::DoNotOptimize(rgb.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, static_cast<int64_t>(pixels() * sizeof(TRgb16)));
}
BENCHMARK(interpolate_stage)
    ->Name("interpolate")
    ->ArgNames({"mode", "lsq"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond);

// The band kernel: a few rows at a time into a small buffer that stays in
// cache, then split into the three big-endian channel pieces of a PSD.
void band_kernel_stage(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const auto rows = static_cast<int32_t>(state.range(1));
  TModeSetup setup;
  if (!setup_mode(mode, pars(), computed(), setup)) std::abort();
  const size_t width = static_cast<size_t>(pars().width);
  std::vector<TRgb16> pixels_rows(static_cast<size_t>(rows) * width);
  std::vector<uint16_t> pieces(3 * static_cast<size_t>(rows) * width);
  const TSampleRows plane{samples().data(), 0};
  for (auto _ : state) {
    for (int32_t y = 0; y < pars().height; y += rows) {
      const int32_t end = std::min(pars().height, y + rows);
      interpolate_rows(setup, plane, pixels_rows.data(), y, end);
      const size_t count = static_cast<size_t>(end - y) * width;
      for (int c = 0; c < 3; ++c) psd_channel(pixels_rows.data(), pieces.data() + c * count, count, c);
    }
    benchmark::DoNotOptimize(pieces.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, static_cast<int64_t>(pixels() * sizeof(TRgb16)));
}
BENCHMARK(band_kernel_stage)
    ->Name("band_kernel")
    ->ArgNames({"mode", "rows"})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Args({2, 4})
    ->Args({1, 28})
    ->Unit(benchmark::kMillisecond);

// The whole streaming conversion into a new file, with its writer: the
// bands on threads, gathered into large writes at their offsets.
void stream_file_stage(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const auto threads = static_cast<unsigned>(state.range(1));
  TModeSetup setup;
  if (!setup_mode(mode, pars(), computed(), setup)) std::abort();
  char name[] = "/tmp/cmyg-bench-psd-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    state.SkipWithError("cannot make a temporary file");
    return;
  }
  unlink(name);
  TPsdSink psd;
  psd.fd = fd;
  psd.width = pars().width;
  psd.height = pars().height;
  psd.prefix.assign(40, 0);
  const TSink sink = psd_sink(psd);
  const TBandPlan plan = plan_bands(pars(), sink, threads);
  TBandBuffers buffers;
  uint64_t failed = 0;
  if (!allocate_bands(plan, buffers, failed)) std::abort();
  const TStages stages;
  for (auto _ : state) {
    if (ftruncate(fd, 0) != 0) state.SkipWithError("truncate failed");
    if (run_bands(frame_file(), pars(), setup, stages, plan, buffers, sink) != TResult::ok)
      state.SkipWithError("conversion failed");
  }
  close(fd);
  set_bytes(state, static_cast<int64_t>(40 + pixels() * sizeof(TRgb16)));
}
BENCHMARK(stream_file_stage)
    ->Name("stream/psd_file")
    ->ArgNames({"mode", "threads"})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({1, 8})
    ->Args({0, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void write_psd_stage(benchmark::State& state) {
  std::vector<TRgb16> rgb(pixels());
  if (!interpolate_whole_plane(1, computed(), rgb.data())) std::abort();
  FILE* output = std::fopen("/dev/null", "wb");
  if (!output) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  for (auto _ : state) {
    if (!write_psd(output, rgb.data(), pars().width, pars().height)) state.SkipWithError("write failed");
  }
  std::fclose(output);
  set_bytes(state, static_cast<int64_t>(40 + pixels() * sizeof(TRgb16)));
}
BENCHMARK(write_psd_stage)->Name("write_psd/dev_null")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
