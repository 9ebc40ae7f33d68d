#include "raw/reader.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <limits>

#include "common/buff.h"
#include "common/simd.h"

namespace {

// Bytes read per call. A multiple of 3, so no group straddles two blocks;
// large enough that a field of a few megabytes takes a handful of reads,
// small enough to stay in cache while it is unpacked.
constexpr size_t block_bytes = 3 * 64 * 1024;
constexpr uint64_t block_groups = block_bytes / 3;

// Bytes past the end of a block that the vector unpacking may load but never
// uses.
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
// src lies in a block with block_slack readable bytes behind its end.
void unpack_groups(const uint8_t* src, uint16_t* dst, uint64_t groups) {
#if CMYG_HAVE_AVX2_PATH
  if (cpu_has_avx2()) groups = unpack_groups_avx2(src, dst, groups);
#endif
  for (uint64_t g = 0; g < groups; ++g, src += 3, dst += 2) {
    dst[0] = static_cast<uint16_t>(src[0] << 4 | src[1] >> 4);
    dst[1] = static_cast<uint16_t>((src[1] & 0x0F) << 8 | src[2]);
  }
}

// Reads rows whole rows of one field, starting at offset, into every second
// plane row from first_row on. The caller has checked that the rows fit the
// plane and that width is even and not 0. On a short read the whole groups
// delivered before it are stored, a trailing partial group is not.
bool read_field(FILE* input, uint16_t* plane, uint64_t width, uint64_t first_row, uint64_t rows,
                uint32_t offset, TBuff<uint8_t>& block) {
  if (rows == 0) return true;
  // Without large-file support the upper half of the offsets is out of reach.
  if (uint64_t{offset} > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  if (fseeko(input, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  if (!block.data && !block.allocate(block_bytes + block_slack, false)) return false;

  // rows is at most 2^31 and row_groups below 2^31, so the group count stays
  // below 2^62 and its byte count below 2^64.
  const uint64_t row_groups = width / 2;
  uint64_t groups_left = rows * row_groups;
  uint64_t row_start = first_row * width;
  uint64_t column_group = 0;
  while (groups_left > 0) {
    const uint64_t want_groups = groups_left < block_groups ? groups_left : block_groups;
    const size_t want = static_cast<size_t>(want_groups * 3);
    const size_t got = std::fread(block.data, 1, want, input);
    const uint8_t* src = block.data;
    uint64_t groups = got / 3;
    groups_left -= groups;
    while (groups > 0) {
      const uint64_t room = row_groups - column_group;
      const uint64_t n = groups < room ? groups : room;
      unpack_groups(src, plane + row_start + 2 * column_group, n);
      src += 3 * n;
      groups -= n;
      column_group += n;
      if (column_group == row_groups) {
        // The same field's next row lies two plane rows further down.
        column_group = 0;
        row_start += 2 * width;
      }
    }
    if (got < want) return false;
  }
  return true;
}

}  // namespace

bool read_ccd_data(FILE* input, uint16_t* plane, const TFramePars& pars) {
  const uint64_t width = static_cast<uint32_t>(pars.width);
  const uint64_t height = static_cast<uint32_t>(pars.height);
  TBuff<uint8_t> block;
  for (uint64_t i = 0; i < 2; ++i) {
    const uint64_t rows = static_cast<uint32_t>(pars.field[i].rows);
    // A field of no samples needs neither positioning nor reading.
    if (rows == 0 || width == 0) continue;
    // A row must be a whole number of groups; an odd width cannot be unpacked.
    if (width % 2 != 0) return false;
    // Field 0 owns the even plane rows, field 1 the odd ones.
    const uint64_t room = (height + 1 - i) / 2;
    const uint64_t fit = rows < room ? rows : room;
    const auto offset = static_cast<uint32_t>(pars.field[i].offset);
    if (!read_field(input, plane, width, i, fit, offset, block)) return false;
    // The next row would lie outside the plane.
    if (rows > room) return false;
  }
  return true;
}
