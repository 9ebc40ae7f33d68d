#include "psd/writer.h"

#include <cassert>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/buff.h"
#include "common/simd.h"
#include "common/sizes.h"
#include "common/write_all.h"

namespace cmyg2psd {

// Byte swapping turns host numbers into the file's big-endian ones only on a
// little-endian host.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "psd/writer.cpp assumes a little-endian host"
#endif

uint32_t swap32(uint32_t value) {
  return value >> 24 | (value >> 8 & 0x0000FF00u) | (value << 8 & 0x00FF0000u) | value << 24;
}

namespace {

inline uint16_t swap16(uint16_t value) { return static_cast<uint16_t>(value >> 8 | value << 8); }

void put16(uint8_t* at, uint16_t value) {
  const uint16_t big = swap16(value);
  std::memcpy(at, &big, sizeof big);
}

void put32(uint8_t* at, uint32_t value) {
  const uint32_t big = swap32(value);
  std::memcpy(at, &big, sizeof big);
}

// Samples per write (512 KiB). Each channel goes out in pieces of this size,
// built in a buffer small enough to stay in the processor's cache while the
// write copies it out, so the channel is never read back from memory; the
// RGB plane and this buffer are the only large blocks alive.
constexpr size_t chunk_samples = 256 * 1024;

#if CMYG_HAVE_AVX2_PATH
// Component `component` (0 r, 1 g, 2 b) of pixels 0 .. count - 1 (count a
// multiple of 8), byte-swapped: eight pixels are three 16-byte loads, and one
// shuffle per load both picks the component's samples and swaps their bytes.
CMYG_AVX2 void fill_channel_avx2(const TRgb16* rgb, uint16_t* channel, size_t count, int component) {
  alignas(16) int8_t pick[3][16];
  for (int v = 0; v < 3; ++v) {
    for (int i = 0; i < 8; ++i) {
      // Sample i of the channel is sample 3i + component of the 24 in a block.
      const int at = 3 * i + component;
      const bool here = at / 8 == v;
      pick[v][2 * i] = static_cast<int8_t>(here ? 2 * (at % 8) + 1 : -1);
      pick[v][2 * i + 1] = static_cast<int8_t>(here ? 2 * (at % 8) : -1);
    }
  }
  const __m128i pick0 = _mm_load_si128(reinterpret_cast<const __m128i*>(pick[0]));
  const __m128i pick1 = _mm_load_si128(reinterpret_cast<const __m128i*>(pick[1]));
  const __m128i pick2 = _mm_load_si128(reinterpret_cast<const __m128i*>(pick[2]));
  for (size_t i = 0; i < count; i += 8) {
    const auto* src = reinterpret_cast<const __m128i*>(rgb + i);
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(src), pick0);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(src + 1), pick1);
    const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(src + 2), pick2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(channel + i), _mm_or_si128(_mm_or_si128(a, b), c));
  }
}
#endif

// One component of count pixels, in big-endian order. The component is a
// template argument so the loop carries no indirection and vectorises.
template <uint16_t TRgb16::*component>
void fill_channel(const TRgb16* rgb, uint16_t* channel, size_t count) {
  for (size_t i = 0; i < count; ++i) channel[i] = swap16(rgb[i].*component);
}

using TFillChannel = void (*)(const TRgb16*, uint16_t*, size_t);

// Channel order of the file: red, green, blue.
constexpr TFillChannel channel_fills[] = {fill_channel<&TRgb16::r>, fill_channel<&TRgb16::g>,
                                          fill_channel<&TRgb16::b>};

}  // namespace

void psd_channel(const TRgb16* rgb, uint16_t* channel, size_t count, int component) {
  assert(component >= 0 && component < 3);
  size_t done = 0;
#if CMYG_HAVE_AVX2_PATH
  if (vector_paths()) {
    done = count - count % 8;
    fill_channel_avx2(rgb, channel, done, component);
  }
#endif
  channel_fills[component](rgb + done, channel + done, count - done);
}

void psd_channel8(const TRgb16* rgb, uint8_t* channel, size_t count, int component) {
  assert(component >= 0 && component < 3);
  for (size_t i = 0; i < count; ++i)
    channel[i] = static_cast<uint8_t>(component == 0 ? rgb[i].r : component == 1 ? rgb[i].g : rgb[i].b);
}

uint64_t psd_size(int32_t width, int32_t height, const std::vector<uint8_t>& profile, int depth, int channels,
                  const std::string& xmp) {
  TFrameSizes sizes;
  if (!frame_sizes(width, height, sizes)) return 0;
  const uint64_t planes = sizes.pixels * static_cast<uint64_t>(channels) * (depth == 8 ? 1 : 2);
  return psd_prefix(width, height, profile, depth, channels, xmp).size() + planes;
}

namespace {

// An image resource: signature, ID, an empty name padded to two bytes,
// the data's length, the data padded to an even length.
void add_resource(std::vector<uint8_t>& resources, uint16_t id, const uint8_t* data, size_t count) {
  const size_t at = resources.size();
  resources.resize(at + 12);
  std::memcpy(resources.data() + at, "8BIM", 4);
  put16(resources.data() + at + 4, id);
  put32(resources.data() + at + 8, static_cast<uint32_t>(count));
  resources.insert(resources.end(), data, data + count);
  if (resources.size() % 2) resources.push_back(0);
}

}  // namespace

std::vector<uint8_t> psd_prefix(int32_t width, int32_t height, const std::vector<uint8_t>& profile, int depth,
                                int channels, const std::string& xmp) {
  // The ICC profile, then the XMP packet.
  std::vector<uint8_t> resources;
  if (!profile.empty()) add_resource(resources, 1039, profile.data(), profile.size());
  if (!xmp.empty()) add_resource(resources, 1060, reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size());
  // Version 1, 3 channels of 16 (or 8) bits, RGB (or 1 channel, colour
  // mode 1, grayscale), no colour mode data, no layers, raw data. Every
  // other byte stays zero.
  std::vector<uint8_t> prefix(26 + 4 + 4 + resources.size() + 4 + 2, 0);
  uint8_t* p = prefix.data();
  std::memcpy(p, "8BPS", 4);
  put16(p + 4, 1);
  put16(p + 12, static_cast<uint16_t>(channels));
  put32(p + 14, static_cast<uint32_t>(height));
  put32(p + 18, static_cast<uint32_t>(width));
  put16(p + 22, static_cast<uint16_t>(depth));
  put16(p + 24, channels == 1 ? 1 : 3);
  put32(p + 30, static_cast<uint32_t>(resources.size()));
  if (!resources.empty()) std::memcpy(p + 34, resources.data(), resources.size());
  return prefix;
}

namespace {

// The whole picture through put(bytes, count), which reports success.
template <typename TPut>
bool write_psd_with(TPut put, const TRgb16* rgb, int32_t width, int32_t height, const std::vector<uint8_t>& profile) {
  TFrameSizes sizes;
  if (!frame_sizes(width, height, sizes)) return false;

  const std::vector<uint8_t> prefix = psd_prefix(width, height, profile);
  if (!put(prefix.data(), prefix.size())) return false;
  if (sizes.pixels == 0) return true;

  // frame_sizes keeps pixels below 2^32 / 6, so the count fits size_t.
  const auto count = static_cast<size_t>(sizes.pixels);
  const size_t buffer_samples = count < chunk_samples ? count : chunk_samples;
  TBuff<uint16_t> channel;
  if (!channel.allocate(buffer_samples, false)) return false;
  for (int component = 0; component < 3; ++component) {
    for (size_t start = 0; start < count; start += buffer_samples) {
      const size_t n = count - start < buffer_samples ? count - start : buffer_samples;
      psd_channel(rgb + start, channel.data, n, component);
      if (!put(channel.data, n * sizeof(uint16_t))) return false;
    }
  }
  return true;
}

}  // namespace

bool write_psd(FILE* output, const TRgb16* rgb, int32_t width, int32_t height, const std::vector<uint8_t>& profile) {
  const auto put = [output](const void* bytes, size_t count) {
    return std::fwrite(bytes, 1, count, output) == count;
  };
  return write_psd_with(put, rgb, width, height, profile);
}

bool write_psd_fd(int fd, const TRgb16* rgb, int32_t width, int32_t height, const std::vector<uint8_t>& profile) {
  const auto put = [fd](const void* bytes, size_t count) { return write_all(fd, bytes, count); };
  return write_psd_with(put, rgb, width, height, profile);
}

}  // namespace cmyg2psd
