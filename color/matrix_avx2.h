#pragma once

// The matrix of cmyg_to_rgb on four pixels at a time, for the modes' AVX2
// paths.

#include "color/matrix.h"
#include "common/simd.h"

#if CMYG_HAVE_AVX2_PATH
namespace cmyg2psd {

// One colour of four pixels, exactly as cmyg_to_rgb forms it: the products
// and sums in double precision in the same order, then truncation toward
// zero. The caller has checked matrix_sums_fit_int32, so the 32-bit
// truncation equals the 64-bit one; the clamp to 0 .. 65535 follows in the
// caller's saturating pack.
CMYG_AVX2 inline __m128i channel4(const __m256d (&value)[4], const double (&k)[4]) {
  __m256d v = _mm256_mul_pd(value[filter_g], _mm256_set1_pd(k[filter_g]));
  v = _mm256_add_pd(v, _mm256_mul_pd(value[filter_m], _mm256_set1_pd(k[filter_m])));
  v = _mm256_add_pd(v, _mm256_mul_pd(value[filter_c], _mm256_set1_pd(k[filter_c])));
  v = _mm256_add_pd(v, _mm256_mul_pd(value[filter_y], _mm256_set1_pd(k[filter_y])));
  return _mm256_cvttpd_epi32(v);
}

}  // namespace cmyg2psd
#endif
