/*
 * Settles the frame geometry and the colour matrix, and prints both. settle_frame_pars takes a
 * built-in row chosen by input size and lays the given options over it, or relies on the options
 * alone. settle_matrix and print_report share the global cmyg_matrix, so the report shows the
 * settled matrix only when settle_matrix has run first.
 */
#include "app/params.h"

#include <cstdio>

#include "app/messages.h"
#include "color/matrix.h"

// In both rows the second field starts at half the file size (0x167000 is half of 0x2CE000) and
// the two row counts add up to the height (602 + 602 = 1204).
const TFramePars default_pars[2] = {
    {1616, 1204, 0x2CE000, {'Y', 'C', 'G', 'M'}, {{0, 602}, {0x167000, 602}}},
    {2288, 1708, 0x598000, {'G', 'M', 'Y', 'C'}, {{0, 854}, {0x2CC000, 854}}},
};

namespace {

void override_if_given(int32_t& member, int32_t option) {
  if (is_given(option)) member = option;
}

}  // namespace

bool settle_frame_pars(uint64_t input_size, const TFramePars& option_pars, bool verbose, TFramePars& pars) {
  const unsigned long long size = input_size;
  // Compared in 64 bits, so a file of 4 GiB or more matches no row.
  for (const TFramePars& row : default_pars) {
    if (input_size != row.file_size) continue;
    if (verbose) std::printf(msg::found_defaults, size);
    // Copying the whole row first means that options not given keep the built-in value; the table
    // itself stays unchanged.
    pars = row;
    override_if_given(pars.width, option_pars.width);
    override_if_given(pars.height, option_pars.height);
    if (is_pattern_given(option_pars.cfa_pattern))
      for (int k = 0; k < 4; ++k) pars.cfa_pattern[k] = option_pars.cfa_pattern[k];
    for (int f = 0; f < 2; ++f) {
      override_if_given(pars.field[f].offset, option_pars.field[f].offset);
      override_if_given(pars.field[f].rows, option_pars.field[f].rows);
    }
    return true;
  }

  if (verbose) std::printf(msg::not_found_defaults, size);
  const char* missing = nullptr;
  // Tested in a fixed order, so only the first missing value is named, and pars is not written on
  // failure.
  if (!is_given(option_pars.width))
    missing = msg::unknown_width;
  else if (!is_given(option_pars.height))
    missing = msg::unknown_height;
  else if (!is_pattern_given(option_pars.cfa_pattern))
    missing = msg::unknown_pattern;
  else if (!is_given(option_pars.field[0].offset))
    missing = msg::unknown_offset0;
  else if (!is_given(option_pars.field[0].rows))
    missing = msg::unknown_rows0;
  else if (!is_given(option_pars.field[1].offset))
    missing = msg::unknown_offset1;
  else if (!is_given(option_pars.field[1].rows))
    missing = msg::unknown_rows1;
  if (missing) {
    std::fputs(missing, stdout);
    return false;
  }
  // Copies file_size from the options too; input_size is not stored.
  pars = option_pars;
  return true;
}

// Normalising comes after the optional computation, so it applies whichever matrix was chosen.
void settle_matrix() {
  if (!use_lsq_matrix) compute_matrix();
  normalize_matrix();
}

void print_report(const TFramePars& pars) {
  std::fputs(msg::report_header, stdout);
  std::printf(msg::report_width, static_cast<unsigned>(pars.width));
  std::printf(msg::report_height, static_cast<unsigned>(pars.height));
  std::printf(msg::report_pattern, pars.cfa_pattern);
  std::printf(msg::report_field0, static_cast<unsigned>(pars.field[0].offset), static_cast<unsigned>(pars.field[0].rows));
  std::printf(msg::report_field1, static_cast<unsigned>(pars.field[1].offset), static_cast<unsigned>(pars.field[1].rows));
  const char* const formats[3] = {msg::report_row_r, msg::report_row_g, msg::report_row_b};
  for (int c = 0; c < 3; ++c) {
    const auto& k = cmyg_matrix[c];
    std::printf(formats[c], static_cast<double>(k[0]), static_cast<double>(k[1]), static_cast<double>(k[2]),
                static_cast<double>(k[3]));
  }
}
