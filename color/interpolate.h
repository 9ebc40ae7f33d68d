#pragma once

#include <cstdint>

#include "color/pattern.h"
#include "common/frame_pars.h"

namespace cmyg2psd {

// What one mode needs for one frame besides its samples, settled once, so
// that any band of rows can be converted on its own.
struct TModeSetup {
  int mode;
  int32_t width;
  int32_t height;
  TPattern pattern;
  TCmygMatrix matrix;
};

// The modes: 0 none, 1 simple, 2 ccd.pdf, 3 fine.
constexpr int last_mode = 3;
// Not a mode of colour: each pixel holds its own sample in all three
// channels, for the writers of one channel (--mosaic).
constexpr int samples_mode = last_mode + 1;

// Rows of context that a mode reads above and below the rows it converts.
constexpr int32_t mode_context_rows(int mode) { return mode == 3 ? 4 : 1; }

// False for a mode other than 0 .. 3 or a refused pattern.
bool setup_mode(int mode, const TFramePars& pars, const TCmygMatrix& matrix, TModeSetup& setup);

// The setup of samples_mode: the pattern settled and checked all the same.
bool setup_samples(const TFramePars& pars, TModeSetup& setup);

// Rows of the sample plane held in a buffer: row y lies at
// data + (y - first) * width.
struct TSampleRows {
  const uint16_t* data;
  int32_t first;
};

// Converts rows y0 .. y1 - 1 into out (row-major, from row y0). rows must
// hold rows y0 - K .. y1 + K - 1 wherever they lie inside the plane, with
// K = mode_context_rows(mode).
void interpolate_rows(const TModeSetup& setup, const TSampleRows& rows, TRgb16* out, int32_t y0, int32_t y1);

// The modes' own row loops, which interpolate_rows picks from.
void none_rows(const TModeSetup& setup, const TSampleRows& rows, TRgb16* out, int32_t y0, int32_t y1);
void simple_rows(const TModeSetup& setup, const TSampleRows& rows, TRgb16* out, int32_t y0, int32_t y1);
void ccd_pdf_rows(const TModeSetup& setup, const TSampleRows& rows, TRgb16* out, int32_t y0, int32_t y1);
void fine_rows(const TModeSetup& setup, const TSampleRows& rows, TRgb16* out, int32_t y0, int32_t y1);
void sample_rows(const TModeSetup& setup, const TSampleRows& rows, TRgb16* out, int32_t y0, int32_t y1);

}  // namespace cmyg2psd
