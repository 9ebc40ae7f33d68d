#pragma once

// The AVX2 fast paths of the stages. The default build runs on any x86-64:
// only functions marked CMYG_AVX2 use AVX2, and a stage calls them only when
// vector_paths() says so: the processor has AVX2 and nobody turned them off.
// Elsewhere (another architecture, or a compiler without these builtins)
// CMYG_HAVE_AVX2_PATH is 0 and every stage takes its portable loop; so it
// does with CMYG_PORTABLE_ONLY defined.
//
// CMYG_AVX2 enables AVX2 alone, not FMA, so a multiply followed by an add is
// never fused: the vector paths round exactly as the scalar code does.

namespace cmyg2psd {

// Lets the tests run every stage on its portable loops too, in one binary.
// Off only while a test says so; the stages never change it.
void set_vector_paths(bool allowed);
// Whether the stages take their vector paths now.
bool vector_paths();

}  // namespace cmyg2psd

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(CMYG_PORTABLE_ONLY)
#define CMYG_HAVE_AVX2_PATH 1
#include <immintrin.h>

#include <cstdint>

#include "common/frame_pars.h"

namespace cmyg2psd {

#define CMYG_AVX2 __attribute__((target("avx2")))

inline bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Stores eight pixels, r[i], g[i], b[i] for i = 0 .. 7, as eight TRgb16 (48
// bytes) at out.
CMYG_AVX2 inline void store_rgb8(TRgb16* out, __m128i r, __m128i g, __m128i b) {
  // Byte pairs of each source for the three 16-byte outputs; -1 gives zero.
  const __m128i r0 = _mm_setr_epi8(0, 1, -1, -1, -1, -1, 2, 3, -1, -1, -1, -1, 4, 5, -1, -1);
  const __m128i g0 = _mm_setr_epi8(-1, -1, 0, 1, -1, -1, -1, -1, 2, 3, -1, -1, -1, -1, 4, 5);
  const __m128i b0 = _mm_setr_epi8(-1, -1, -1, -1, 0, 1, -1, -1, -1, -1, 2, 3, -1, -1, -1, -1);
  const __m128i r1 = _mm_setr_epi8(-1, -1, 6, 7, -1, -1, -1, -1, 8, 9, -1, -1, -1, -1, 10, 11);
  const __m128i g1 = _mm_setr_epi8(-1, -1, -1, -1, 6, 7, -1, -1, -1, -1, 8, 9, -1, -1, -1, -1);
  const __m128i b1 = _mm_setr_epi8(4, 5, -1, -1, -1, -1, 6, 7, -1, -1, -1, -1, 8, 9, -1, -1);
  const __m128i r2 = _mm_setr_epi8(-1, -1, -1, -1, 12, 13, -1, -1, -1, -1, 14, 15, -1, -1, -1, -1);
  const __m128i g2 = _mm_setr_epi8(10, 11, -1, -1, -1, -1, 12, 13, -1, -1, -1, -1, 14, 15, -1, -1);
  const __m128i b2 = _mm_setr_epi8(-1, -1, 10, 11, -1, -1, -1, -1, 12, 13, -1, -1, -1, -1, 14, 15);
  auto* dst = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(dst, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r0), _mm_shuffle_epi8(g, g0)),
                                     _mm_shuffle_epi8(b, b0)));
  _mm_storeu_si128(dst + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r1), _mm_shuffle_epi8(g, g1)),
                                         _mm_shuffle_epi8(b, b1)));
  _mm_storeu_si128(dst + 2, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r2), _mm_shuffle_epi8(g, g2)),
                                         _mm_shuffle_epi8(b, b2)));
}

// Eight 16-bit samples from p, widened to 32 bits.
CMYG_AVX2 inline __m256i load8_u16(const uint16_t* p) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Eight 32-bit values that lie in 0 .. 65535, narrowed to 16 bits in order.
CMYG_AVX2 inline __m128i narrow8_u16(__m256i v) {
  return _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

}  // namespace cmyg2psd

#else
#define CMYG_HAVE_AVX2_PATH 0
#endif
