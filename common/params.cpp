/*
 * Settles a frame's parameters from the input's size and the options given. A table row of exactly
 * that size supplies the defaults, and given options replace its members one by one; with no such
 * row the options alone must supply the values.
 */
#include <cstring>

#include "common/frame_pars.h"
#include "common/sizes.h"

namespace cmyg2psd {

// The two fields share the file equally: in the first row 0x167000 is half of 0x2CE000, and 602 +
// 602 rows make the height 1204.
const TFramePars default_pars[2] = {
    {1616, 1204, 0x2CE000, {'Y', 'C', 'G', 'M'}, {{0, 602}, {0x167000, 602}}},
    {2288, 1708, 0x598000, {'G', 'M', 'Y', 'C'}, {{0, 854}, {0x2CC000, 854}}},
};

TFramePars no_frame_pars() {
  TFramePars pars;
  // Every int32_t member then reads -1.
  std::memset(&pars, 0xFF, sizeof pars);
  return pars;
}

const TFramePars* find_default_pars(uint64_t input_size) {
  // Compared in 64 bits, so a file of 4 GiB or more matches no row.
  for (const TFramePars& row : default_pars)
    if (input_size == row.file_size) return &row;
  return nullptr;
}

namespace {

void override_if_given(int32_t& member, int32_t option) {
  if (is_given(option)) member = option;
}

}  // namespace

TFramePars merge_frame_pars(const TFramePars& row, const TFramePars& options) {
  // file_size stays the row's, as no option replaces it.
  TFramePars pars = row;
  override_if_given(pars.width, options.width);
  override_if_given(pars.height, options.height);
  if (is_pattern_given(options.cfa_pattern)) std::memcpy(pars.cfa_pattern, options.cfa_pattern, 4);
  for (int f = 0; f < 2; ++f) {
    override_if_given(pars.field[f].offset, options.field[f].offset);
    override_if_given(pars.field[f].rows, options.field[f].rows);
  }
  return pars;
}

// On any result but ok, pars is left untouched, so the caller must not read it then.
TResult settle_frame_pars(uint64_t input_size, const TFramePars& option_pars, TFramePars& pars) {
  if (const TFramePars* row = find_default_pars(input_size)) {
    pars = merge_frame_pars(*row, option_pars);
    return TResult::ok;
  }
  // Only the first missing value is reported, in this order.
  if (!is_given(option_pars.width)) return TResult::unknown_width;
  if (!is_given(option_pars.height)) return TResult::unknown_height;
  if (!is_pattern_given(option_pars.cfa_pattern)) return TResult::unknown_pattern;
  if (!is_given(option_pars.field[0].offset)) return TResult::unknown_offset0;
  if (!is_given(option_pars.field[0].rows)) return TResult::unknown_rows0;
  if (!is_given(option_pars.field[1].offset)) return TResult::unknown_offset1;
  if (!is_given(option_pars.field[1].rows)) return TResult::unknown_rows1;
  pars = option_pars;
  return TResult::ok;
}

}  // namespace cmyg2psd
