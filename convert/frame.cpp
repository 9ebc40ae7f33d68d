
#include "common/guard.h"
#include "common/sizes.h"
#include "convert/bands.h"
#include "raw/reader.h"

namespace cmyg2psd {

namespace {

TResult convert_frame_unguarded(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, int mode,
                                const TCmygMatrix& matrix, TRgb16* rgb, uint64_t rgb_capacity, unsigned threads) {
  if (mode < 0 || mode > 2 || !rgb || (!raw && raw_size > 0)) return TResult::bad_argument;
  // In memory only the 32-bit rule holds; no format's limit applies yet.
  TFrameSizes sizes;
  if (pars.width < 1 || pars.height < 1 || !frame_sizes(pars.width, pars.height, sizes))
    return TResult::invalid_frame_size;
  if (rgb_capacity < sizes.pixels) return TResult::bad_argument;
  const TRawSource source{-1, raw, raw_size};
  if (!fields_fit(pars, raw_size)) return TResult::cannot_read;
  TModeSetup setup;
  if (!setup_mode(mode, pars, matrix, setup)) return TResult::invalid_pattern;

  uint64_t failed = 0;
  const TStages stages;
  return convert_into_plane(source, pars, setup, stages, rgb, threads, failed);
}

}  // namespace

TResult convert_frame(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, int mode,
                      const TCmygMatrix& matrix, TRgb16* rgb, uint64_t rgb_capacity, unsigned threads) {
  return without_exceptions([&] { return convert_frame_unguarded(raw, raw_size, pars, mode, matrix, rgb, rgb_capacity, threads); });
}

}  // namespace cmyg2psd
