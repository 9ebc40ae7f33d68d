#pragma once

// Master frames: the exact median of a frame, found in two passes over its
// rows with two histograms, and the combination of N frames sample by
// sample, band by band. The program and the Python module both combine
// through these, so their masters are the same floats.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cmyg2psd/cmyg2psd.h"

namespace cmyg2psd {

// The exact median of a stream of floats (the mean of the two middle ones
// for an even count) without holding them: pass 1 counts the upper 16 bits
// of each value's order-preserving bit pattern, which places the middle
// values in one or two buckets; pass 2 counts the lower 16 bits of the
// values in those buckets, which gives them exactly. 256 KiB a pass, any
// frame size.
struct TMedianFinder {
  int pass = 1;
  uint64_t count = 0;
  bool finite = true;  // false once a NaN or an infinity was seen
  std::vector<uint32_t> high, low[2];
  uint32_t bucket[2] = {0, 0};  // of the two middle values, after pass 1
  uint64_t rank[2] = {0, 0};    // their ranks within the bucket

  TMedianFinder();
  // Each value of the frame, in both passes, in any order and any pieces.
  void add(const float* values, size_t n);
  // Ends pass 1: false for no values or a value that is not finite.
  bool next_pass();
  // After pass 2.
  double median() const;
};

// The exact median of values, through the same two passes.
bool median_of(const float* values, size_t n, double& median);

// Whether options can be carried out: a finite sigma above 0 and 1 to 100
// iterations for sigma-clip, and enumerations in range.
bool master_options_ok(const TMasterOptions& options);

// One band of the master: out[p] from rows[i][p] * scales[i] for the count
// frames, p below n. scratch is the caller's, reused from band to band.
void combine_band(const float* const* rows, size_t count, size_t n, const double* scales,
                  const TMasterOptions& options, float* out, std::vector<double>& scratch);

// The scale of each flat: the mean of the medians over its own median.
// False, with bad the index, for a median that is not above 0.
bool flat_scales(const std::vector<double>& medians, std::vector<double>& scales, size_t& bad);

}  // namespace cmyg2psd
