// libFuzzer target: one whole conversion of a fuzzer-made frame, the stages
// run in the order and with the checks of app/pipeline.cpp.
//
// Input: a 24-byte frame description, then the raw file's bytes.
//   0      width   (signed byte: -128 .. 127)
//   1      height  (signed byte)
//   2..5   cfa_pattern, four bytes as given
//   6..9   field 0 offset  (32 bits, little-endian, any value)
//   10..13 field 0 rows
//   14..17 field 1 offset
//   18..21 field 1 rows
//   22     interpolation mode (byte % 3)
//   23     bit 0: matrix choice, set keeps the LSQ matrix (-m:0);
//          bit 1: write to a stream too small by 1 + (byte >> 2) bytes
// A shorter input is ignored.
//
// Besides the sanitizers' own checks it aborts when a stage breaks its
// contract: a mode that leaves a pixel unwritten, or a written picture whose
// size or prefix is not the one the frame calls for.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/params.h"
#include "color/interpolate.h"
#include "color/matrix.h"
#include "common/buff.h"
#include "common/file.h"
#include "common/frame_pars.h"
#include "common/sizes.h"
#include "psd/writer.h"
#include "raw/reader.h"

namespace {

constexpr size_t header_bytes = 24;

int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_convert: contract broken: %s\n", what);
  std::abort();
}

// Stands in for the input file: the raw bytes as a read-only stream of
// exactly their size (glibc takes a size of 0 too).
FILE* open_raw(const uint8_t* data, size_t size) {
  static char none[1];
  void* bytes = size ? const_cast<uint8_t*>(data) : static_cast<void*>(none);
  return fmemopen(bytes, size, "rb");
}

// Writes the picture to a memory stream that lacks `missing` of the bytes it
// needs: however the writer and the close share the failure, the picture
// must not count as written.
void write_short_and_check(const TRgb16* rgb, const TFramePars& pars, const TFrameSizes& sizes, uint64_t missing) {
  const uint64_t needed = 40 + sizes.rgb_bytes;
  const size_t capacity = static_cast<size_t>(missing < needed ? needed - missing : 0);
  TBuff<uint8_t> buffer;
  check(buffer.allocate(capacity, false), "short stream buffer");
  TFile output(fmemopen(buffer.data, capacity, "wb"));
  check(output.stream != nullptr, "short stream");
  bool written = write_psd(output.stream, rgb, pars.width, pars.height);
  written = output.close() && written;
  check(!written, "a picture cut short counts as written");
}

// Writes the picture to a growing memory stream and checks what reached it.
void write_and_check(const TRgb16* rgb, const TFramePars& pars, const TFrameSizes& sizes) {
  char* bytes = nullptr;
  size_t size = 0;
  TFile output(open_memstream(&bytes, &size));
  check(output.stream != nullptr, "open_memstream");
  bool written = write_psd(output.stream, rgb, pars.width, pars.height);
  written = output.close() && written;
  // A picture the pipeline reports as written is whole and well-formed.
  check(written, "write_psd failed on a memory stream");
  check(size == 40 + sizes.rgb_bytes, "picture size");
  const auto* b = reinterpret_cast<const uint8_t*>(bytes);
  check(std::memcmp(b, "8BPS\0\1", 6) == 0, "signature and version");
  check(be32(b + 14) == static_cast<uint32_t>(pars.height), "height in the header");
  check(be32(b + 18) == static_cast<uint32_t>(pars.width), "width in the header");
  std::free(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // settle_frame_pars prints the missing value's message; keep the fuzzer's
  // output readable.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < header_bytes) return 0;
  const uint8_t* h = data;

  // The command line's part: every value given, as after all seven switches.
  TFramePars option_pars;
  std::memset(&option_pars, 0xFF, sizeof option_pars);
  option_pars.width = static_cast<int8_t>(h[0]);
  option_pars.height = static_cast<int8_t>(h[1]);
  std::memcpy(option_pars.cfa_pattern, h + 2, 4);
  option_pars.field[0] = {le32(h + 6), le32(h + 10)};
  option_pars.field[1] = {le32(h + 14), le32(h + 18)};
  const int mode = h[22] % 3;
  // The global state, as a fresh process starts it.
  cmyg_matrix = lsq_matrix;
  use_lsq_matrix = h[23] & 1;

  const uint8_t* raw = data + header_bytes;
  const size_t raw_size = size - header_bytes;

  TFile input(open_raw(raw, raw_size));
  check(input.stream != nullptr, "fmemopen");
  if (std::fseek(input.stream, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(input.stream);
  check(end >= 0 && static_cast<size_t>(end) == raw_size, "measured size");

  TFramePars pars;
  if (!settle_frame_pars(static_cast<uint64_t>(end), option_pars, false, pars)) return 0;
  settle_matrix();

  TFrameSizes sizes;
  if (!frame_sizes(pars.width, pars.height, sizes)) return 0;

  TBuff<uint16_t> samples;
  check(samples.allocate(sizes.pixels, true), "sample plane");
  if (!read_ccd_data(input.stream, samples.data, pars)) return 0;
  input.close();
  for (uint64_t i = 0; i < sizes.pixels; ++i) check(samples.data[i] <= 0xFFF, "sample beyond 12 bits");

  // Run the mode twice, over a plane of all zero bits and one of all one
  // bits: a pixel the mode does not write differs between the two.
  TBuff<TRgb16> rgb;
  TBuff<TRgb16> again;
  check(rgb.allocate(sizes.pixels, false) && again.allocate(sizes.pixels, false), "RGB plane");
  std::memset(rgb.data, 0x00, sizes.pixels * sizeof(TRgb16));
  std::memset(again.data, 0xFF, sizes.pixels * sizeof(TRgb16));
  const interpolate_fn interpolate = interpolation_mode(mode);
  const bool ok = interpolate(samples.data, rgb.data, pars);
  check(interpolate(samples.data, again.data, pars) == ok, "mode result not repeatable");
  if (!ok) {
    int filters[4];
    check(!decode_pattern(pars.cfa_pattern, filters), "mode refused a valid pattern");
    for (uint64_t i = 0; i < sizes.pixels; ++i) {
      const TRgb16& zero = rgb.data[i];
      const TRgb16& ones = again.data[i];
      check(zero.r == 0 && zero.g == 0 && zero.b == 0 && ones.r == 0xFFFF && ones.g == 0xFFFF && ones.b == 0xFFFF,
            "a refusing mode wrote pixels");
    }
    return 0;
  }
  check(std::memcmp(rgb.data, again.data, sizes.pixels * sizeof(TRgb16)) == 0, "mode left pixels unwritten");
  samples.release();

  if (h[23] & 2)
    write_short_and_check(rgb.data, pars, sizes, 1 + (h[23] >> 2));
  else
    write_and_check(rgb.data, pars, sizes);
  return 0;
}
