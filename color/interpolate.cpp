#include "color/interpolate.h"

#include <algorithm>
#include <cassert>

namespace cmyg2psd {

bool setup_mode(int mode, const TFramePars& pars, const TCmygMatrix& matrix, TModeSetup& setup) {
  if (mode < 0 || mode > last_mode) return false;
  if (!make_pattern(pars.cfa_pattern, setup.pattern)) return false;
  setup.mode = mode;
  setup.width = pars.width;
  setup.height = pars.height;
  setup.matrix = matrix;
  return true;
}

bool setup_samples(const TFramePars& pars, TModeSetup& setup) {
  if (!setup_mode(0, pars, TCmygMatrix{}, setup)) return false;
  setup.mode = samples_mode;
  return true;
}

void interpolate_rows(const TModeSetup& setup, const TSampleRows& rows, TRgb16* out, int32_t y0, int32_t y1) {
  // The rows asked for lie in the plane, and the buffer begins no later than
  // the mode's context above the first of them.
  assert(setup.width > 0 && setup.height > 0);
  assert(0 <= y0 && y0 <= y1 && y1 <= setup.height);
  assert(rows.first >= 0 && rows.first <= std::max(0, y0 - mode_context_rows(setup.mode)));
  switch (setup.mode) {
    case 1: simple_rows(setup, rows, out, y0, y1); break;
    case 2: ccd_pdf_rows(setup, rows, out, y0, y1); break;
    case 3: fine_rows(setup, rows, out, y0, y1); break;
    case samples_mode: sample_rows(setup, rows, out, y0, y1); break;
    default: none_rows(setup, rows, out, y0, y1); break;
  }
}

}  // namespace cmyg2psd
