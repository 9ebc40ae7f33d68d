/*
 * Computes a SHA-256 digest over data that arrives in pieces of any length. sha256_update hashes
 * whole 64-byte blocks and keeps the remainder in the record for the next call; sha256_hex feeds
 * the padding through that same path and prints the state. Both block routines take and leave the
 * state as the words a to h, so either can continue where the other stopped.
 */
#include "common/sha256.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "common/simd.h"

namespace cmyg2psd {

namespace {

constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: a shift by 32 is undefined.
inline uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

// The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as an int, would
// not fit.
inline uint32_t load_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void blocks_portable(uint32_t state[8], const uint8_t* data, size_t count) {
  for (; count > 0; --count, data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    // Each further word mixes those 16, 15, 7 and 2 places back, so the order must be ascending.
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
             h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + round_constants[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The registers move down one place, last first, so that each is read before it is
      // overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if CMYG_HAVE_AVX2_PATH
#define CMYG_SHA __attribute__((target("sha,sse4.1")))

// From cpuid itself: not every compiler's __builtin_cpu_supports knows
// "sha". Leaf 7's EBX bit 29 is SHA, leaf 1's ECX bit 19 SSE4.1.
bool cpu_has_sha() {
  // Asked once a process; the static's initialisation is thread-safe.
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 19))) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29));
  }();
  return has;
}

// The rounds on the processor's SHA instructions, four rounds an
// instruction pair, in the usual arrangement of the state as ABEF and CDGH.
CMYG_SHA void blocks_sha(uint32_t state[8], const uint8_t* data, size_t count) {
  // Reverses the bytes within each 32-bit word, as load_be32 does for a single one.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);          // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);    // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  const auto* k = reinterpret_cast<const __m128i*>(round_constants);
  for (; count > 0; --count, data += 64) {
    const __m128i abef = state0, cdgh = state1;
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), swap);
    // m is a ring of the latest sixteen schedule words, four to an entry; step r covers rounds 4r
    // to 4r + 3. At r = 4, m[0] holds words 0 to 3 and is replaced by words 16 to 19.
    for (int r = 0; r < 16; ++r) {
      __m128i& cur = m[r % 4];
      if (r >= 4) {
        // The next four words of the schedule from the sixteen before.
        const __m128i& prev = m[(r + 3) % 4];
        // cur still holds the words 16 back; msg1 adds the s0 terms, the alignr picks the words 7
        // back, and msg2 adds the s1 terms, for which it needs prev, the four newest words.
        cur = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(cur, m[(r + 1) % 4]),
                                                  _mm_alignr_epi8(prev, m[(r + 2) % 4], 4)),
                                   prev);
      }
      __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(k + r));
      // Two rounds give the new ABEF, while the old ABEF becomes the new CDGH. So the result goes
      // into state1 and the two variables swap roles, until the second pair of rounds swaps them
      // back.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // The instruction reads only the low two words, so the upper two are moved down for the
      // second pair.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);       // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);    // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0); // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);    // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}
#endif

void blocks(uint32_t state[8], const uint8_t* data, size_t count) {
#if CMYG_HAVE_AVX2_PATH
  if (vector_paths() && cpu_has_sha()) {
    blocks_sha(state, data, count);
    return;
  }
#endif
  blocks_portable(state, data, count);
}

}  // namespace

TSha256::TSha256()
    : state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      block{} {}

void sha256_update(TSha256& sha, const void* data, size_t count) {
  const auto* p = static_cast<const uint8_t*>(data);
  sha.total += count;
  // Bytes left from an earlier call come first in the message, so their block is completed before
  // new data is hashed.
  if (sha.used > 0) {
    const size_t take = count < 64 - sha.used ? count : 64 - sha.used;
    std::memcpy(sha.block + sha.used, p, take);
    sha.used += take;
    p += take;
    count -= take;
    if (sha.used < 64) return;
    blocks(sha.state, sha.block, 1);
    sha.used = 0;
  }
  // Whole blocks are hashed where they lie, without a copy through the record.
  blocks(sha.state, p, count / 64);
  p += count / 64 * 64;
  count %= 64;
  std::memcpy(sha.block, p, count);
  sha.used = count;
}

std::string sha256_hex(TSha256& sha) {
  // Taken before the padding goes through sha256_update, which adds to total.
  const uint64_t bits = sha.total * 8;
  uint8_t tail[72] = {0x80};
  // Pads so that the 8 length bytes end a block: with used = 3, pad is 53 and 3 + 53 + 8 = 64.
  // From 56 on the length needs a second block: used = 60 gives 60 + 60 + 8 = 128. pad runs from 1
  // to 64, so the 0x80 byte has room and tail's 72 bytes suffice.
  const size_t pad = (sha.used < 56 ? 56 : 120) - sha.used;
  for (int i = 0; i < 8; ++i) tail[pad + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sha256_update(sha, tail, pad + 8);
  static const char digits[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (int i = 0; i < 32; ++i) {
    // Words are printed high byte first: byte 5 is state[1] >> 16.
    const auto byte = static_cast<uint8_t>(sha.state[i / 4] >> (24 - 8 * (i % 4)));
    hex[static_cast<size_t>(2 * i)] = digits[byte >> 4];
    hex[static_cast<size_t>(2 * i + 1)] = digits[byte & 15];
  }
  return hex;
}

}  // namespace cmyg2psd
