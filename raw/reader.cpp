#include "raw/reader.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/simd.h"
#include "common/sizes.h"

namespace cmyg2psd {

namespace {

// Bytes past the end of the read bytes that the vector unpacking may load
// but never uses.
constexpr size_t block_slack = 16;

#if CMYG_HAVE_AVX2_PATH
// Eight groups (24 bytes) at a time into sixteen samples; returns the groups
// left over. Each 128-bit half takes four groups: every sample's two bytes
// are gathered into one 16-bit lane, high byte first, then A lanes drop their
// low nibble and B lanes their high one. Reads up to 4 bytes past the groups.
CMYG_AVX2 uint64_t unpack_groups_avx2(const uint8_t*& src, uint16_t*& dst, uint64_t groups) {
  const __m256i gather = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i low12 = _mm256_set1_epi16(0x0FFF);
  for (; groups >= 8; groups -= 8, src += 24, dst += 16) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12));
    const __m256i pairs = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1), gather);
    const __m256i samples = _mm256_blend_epi16(_mm256_srli_epi16(pairs, 4), _mm256_and_si256(pairs, low12), 0xAA);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), samples);
  }
  return groups;
}
#endif

// Two 12-bit samples from each group of three bytes, most significant first.
// src has block_slack readable bytes behind its groups.
void unpack_groups(const uint8_t* src, uint16_t* dst, uint64_t groups) {
#if CMYG_HAVE_AVX2_PATH
  if (vector_paths()) groups = unpack_groups_avx2(src, dst, groups);
#endif
  for (uint64_t g = 0; g < groups; ++g, src += 3, dst += 2) {
    dst[0] = static_cast<uint16_t>(src[0] << 4 | src[1] >> 4);
    dst[1] = static_cast<uint16_t>((src[1] & 0x0F) << 8 | src[2]);
  }
}

// Up to want bytes from offset into buffer; the count delivered, short at
// the end of the source or on a read error.
size_t read_at(const TRawSource& source, uint64_t offset, uint8_t* buffer, size_t want) {
  if (source.fd < 0) {
    if (offset >= source.size) return 0;
    const uint64_t have = source.size - offset;
    const size_t n = have < want ? static_cast<size_t>(have) : want;
    std::memcpy(buffer, source.bytes + offset, n);
    return n;
  }
  size_t got = 0;
  while (got < want) {
    // pread takes a signed offset; beyond it nothing can be read.
    if (offset + got > static_cast<uint64_t>(INT64_MAX)) break;
    const ssize_t n = pread(source.fd, buffer + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

bool fields_fit(const TFramePars& pars, uint64_t size) {
  const uint64_t width = static_cast<uint32_t>(pars.width);
  const uint64_t height = static_cast<uint32_t>(pars.height);
  for (uint64_t i = 0; i < 2; ++i) {
    const uint64_t rows = static_cast<uint32_t>(pars.field[i].rows);
    if (rows == 0 || width == 0) continue;
    if (width % 2 != 0) return false;
    const uint64_t room = field_room(height, i);
    if (rows > room) return false;
    if (field_end(static_cast<uint32_t>(pars.field[i].offset), rows, width) > size) return false;
  }
  return true;
}

bool read_plane_rows(const TRawSource& source, const TFramePars& pars, int32_t r0, int32_t r1, uint16_t* rows,
                     TBuff<uint8_t>& scratch) {
  // Kept when it is large enough already.
  const uint64_t bytes = plane_rows_scratch_bytes(pars, r1 - r0);
  if ((!scratch.data || scratch.count < bytes) && !scratch.allocate(bytes, false)) return false;
  return read_plane_rows(source, pars, r0, r1, rows, scratch.data, scratch.count);
}

bool read_plane_rows(const TRawSource& source, const TFramePars& pars, int32_t r0, int32_t r1, uint16_t* rows,
                     uint8_t* scratch, uint64_t scratch_bytes) {
  const uint64_t width = static_cast<uint32_t>(pars.width);
  const uint64_t height = static_cast<uint32_t>(pars.height);
  assert(0 <= r0 && r0 <= r1 && r1 <= pars.height);
  const uint64_t first = static_cast<uint64_t>(r0), end = static_cast<uint64_t>(r1);
  std::memset(rows, 0, static_cast<size_t>(plane_bytes(width, end - first)));
  if (width < 2) return true;  // no field can be read, by fields_fit
  for (uint64_t i = 0; i < 2; ++i) {
    const uint64_t field_rows = static_cast<uint32_t>(pars.field[i].rows);
    const uint64_t room = field_room(height, i);
    const uint64_t fit = field_rows < room ? field_rows : room;
    // Field rows k with first <= 2k + i < end, of those the plane takes:
    // the field's rows above each bound are its room in that many rows.
    const uint64_t k0 = field_room(first, i);
    uint64_t k1 = field_room(end, i);
    if (k1 > fit) k1 = fit;
    if (k0 >= k1) continue;
    const uint64_t bytes = field_span(k1 - k0, width);
    if (bytes + block_slack > scratch_bytes) return false;
    const uint64_t offset = field_end(static_cast<uint32_t>(pars.field[i].offset), k0, width);
    if (read_at(source, offset, scratch, static_cast<size_t>(bytes)) != bytes) return false;
    for (uint64_t k = k0; k < k1; ++k)
      unpack_groups(scratch + field_span(k - k0, width), rows + plane_elements(width, 2 * k + i - first),
                    width / 2);
  }
  return true;
}

uint64_t plane_rows_scratch_bytes(const TFramePars& pars, int32_t count) {
  // Either field gives at most count / 2 + 1 of count consecutive rows.
  const uint64_t width = static_cast<uint32_t>(pars.width);
  return field_span(static_cast<uint64_t>(count) / 2 + 1, width) + block_slack;
}

}  // namespace cmyg2psd
