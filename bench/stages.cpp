// Each conversion stage on its own, on the 2288 x 1708 built-in geometry.
// The planes are allocated once, so the figures are the stages' own work.
//
//   ./build-bench/bench/cmyg_bench_stages [--benchmark_repetitions=5 ...]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/params.h"
#include "color/interpolate.h"
#include "color/matrix.h"
#include "common/frame_pars.h"
#include "psd/writer.h"
#include "raw/reader.h"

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
FILE* frame_file() {
  static FILE* file = [] {
    char name[] = "/tmp/cmyg-bench-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    unlink(name);
    FILE* f = fdopen(fd, "w+b");
    const std::vector<uint8_t> bytes = frame();
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0) std::abort();
    return f;
  }();
  return file;
}

// The sample plane as the reader leaves it.
const std::vector<uint16_t>& samples() {
  static const std::vector<uint16_t> plane = [] {
    std::vector<uint16_t> p(pixels(), 0);
    if (!read_ccd_data(frame_file(), p.data(), pars())) std::abort();
    return p;
  }();
  return plane;
}

void set_bytes(benchmark::State& state, int64_t per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * per_iteration);
}

void read_ccd_data_stage(benchmark::State& state) {
  std::vector<uint16_t> plane(pixels(), 0);
  FILE* input = frame_file();
  for (auto _ : state) {
    if (!read_ccd_data(input, plane.data(), pars())) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(plane.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, frame_bytes);
}
BENCHMARK(read_ccd_data_stage)->Name("read_ccd_data")->Unit(benchmark::kMillisecond);

// Mode number and, for mode 1, whether the LSQ matrix is used.
void interpolate_stage(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  cmyg_matrix = lsq_matrix;
  use_lsq_matrix = static_cast<uint8_t>(state.range(1));
  settle_matrix();
  const std::vector<uint16_t>& in = samples();
  std::vector<TRgb16> rgb(pixels());
  const interpolate_fn fn = interpolation_mode(mode);
  for (auto _ : state) {
    if (!fn(in.data(), rgb.data(), pars())) state.SkipWithError("pattern refused");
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

void write_psd_stage(benchmark::State& state) {
  std::vector<TRgb16> rgb(pixels());
  cmyg_matrix = lsq_matrix;
  use_lsq_matrix = 0;
  settle_matrix();
  interpolate_simple(samples().data(), rgb.data(), pars());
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

// The same into a new file each time, through the page cache, as a run does.
void write_psd_file_stage(benchmark::State& state) {
  std::vector<TRgb16> rgb(pixels());
  cmyg_matrix = lsq_matrix;
  use_lsq_matrix = 0;
  settle_matrix();
  interpolate_simple(samples().data(), rgb.data(), pars());
  char name[] = "/tmp/cmyg-bench-psd-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    state.SkipWithError("cannot make a temporary file");
    return;
  }
  close(fd);
  for (auto _ : state) {
    FILE* output = std::fopen(name, "wb");
    if (!output || !write_psd(output, rgb.data(), pars().width, pars().height)) state.SkipWithError("write failed");
    if (output) std::fclose(output);
  }
  unlink(name);
  set_bytes(state, static_cast<int64_t>(40 + pixels() * sizeof(TRgb16)));
}
BENCHMARK(write_psd_file_stage)->Name("write_psd/file")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
