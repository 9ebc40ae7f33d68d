/*
 * Checks the arguments, frame size, fields and pattern in turn, so a refused frame leaves rgb
 * untouched, then converts in bands straight into it.
 */
#include "convert/bands.h"
#include "raw/reader.h"

TResult convert_frame(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, int mode,
                      const TCmygMatrix& matrix, TRgb16* rgb, unsigned threads) {
  if (mode < 0 || mode > 2 || !rgb || (!raw && raw_size > 0)) return TResult::bad_argument;
  // In memory only the 32-bit rule holds; no format's limit applies yet.
  if (!frame_size_ok(pars.width, pars.height, TFormat::tiff)) return TResult::invalid_frame_size;
  const TRawSource source{-1, raw, raw_size};
  if (!fields_fit(pars, raw_size)) return TResult::cannot_read;
  TModeSetup setup;
  if (!setup_mode(mode, pars, matrix, setup)) return TResult::invalid_pattern;

  // Takes the byte count of a buffer that could not be had; it is dropped here, so the caller
  // learns only no_memory.
  uint64_t failed = 0;
  return convert_into_plane(source, pars, setup, rgb, threads, failed);
}
