/*
 * Turns four mosaic letters into three tables, each built from the one before, so a refused letter
 * ends the work at the first.
 */
#include "color/pattern.h"

#include "color/matrix.h"

namespace cmyg2psd {

bool decode_pattern(const char (&cfa_pattern)[4], int (&filters)[4]) {
  for (int k = 0; k < 4; ++k) {
    switch (cfa_pattern[k]) {
      case 'G': filters[k] = filter_g; break;
      case 'M': filters[k] = filter_m; break;
      case 'C': filters[k] = filter_c; break;
      case 'Y': filters[k] = filter_y; break;
      default: return false;
    }
  }
  return true;
}

void partner_slots(const int (&filters)[4], int (&slots)[4][4]) {
  for (int k = 0; k < 4; ++k) {
    // Bit 0 of k is the column, bit 1 the row: k = 1 with n = 3 gives 2, its diagonal.
    for (int n = 0; n < 4; ++n) slots[k][n] = filters[k ^ n];
  }
}

void slot_sources(const int (&slots)[4][4], int (&sources)[2][2][4]) {
  for (int k = 0; k < 4; ++k) {
    int(&source)[4] = sources[k >> 1][k & 1];
    for (int& f : source) f = no_source;
    // n must ascend: for GMGM at k = 0, G ends at 2 and M at 3, while C and Y keep no_source.
    for (int n = 0; n < 4; ++n) source[slots[k][n]] = n;
  }
}

bool make_pattern(const char (&cfa_pattern)[4], TPattern& pattern) {
  if (!decode_pattern(cfa_pattern, pattern.filters)) return false;
  partner_slots(pattern.filters, pattern.slots);
  slot_sources(pattern.slots, pattern.sources);
  return true;
}

}  // namespace cmyg2psd
