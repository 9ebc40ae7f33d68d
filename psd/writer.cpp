#include "psd/writer.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/buff.h"
#include "common/sizes.h"

// Byte swapping turns host numbers into the file's big-endian ones only on a
// little-endian host.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "psd/writer.cpp assumes a little-endian host"
#endif

uint32_t swap32(uint32_t value) {
  return value >> 24 | (value >> 8 & 0x0000FF00u) | (value << 8 & 0x00FF0000u) | value << 24;
}

namespace {

constexpr size_t prefix_bytes = 40;

inline uint16_t swap16(uint16_t value) { return static_cast<uint16_t>(value >> 8 | value << 8); }

void put16(uint8_t* at, uint16_t value) {
  const uint16_t big = swap16(value);
  std::memcpy(at, &big, sizeof big);
}

void put32(uint8_t* at, uint32_t value) {
  const uint32_t big = swap32(value);
  std::memcpy(at, &big, sizeof big);
}

// One component of every pixel, in big-endian order. The component is a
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

bool write_psd(FILE* output, const TRgb16* rgb, int32_t width, int32_t height) {
  TFrameSizes sizes;
  if (!frame_sizes(width, height, sizes)) return false;

  // Version 1, 3 channels of 16 bits, RGB, no colour mode data, no image
  // resources, no layers, raw data. Every other byte stays zero.
  uint8_t prefix[prefix_bytes] = {};
  std::memcpy(prefix, "8BPS", 4);
  put16(prefix + 4, 1);
  put16(prefix + 12, 3);
  put32(prefix + 14, static_cast<uint32_t>(height));
  put32(prefix + 18, static_cast<uint32_t>(width));
  put16(prefix + 22, 16);
  put16(prefix + 24, 3);
  if (std::fwrite(prefix, sizeof prefix, 1, output) != 1) return false;
  if (sizes.pixels == 0) return true;

  // frame_sizes keeps pixels below 2^32 / 6, so the count fits size_t.
  const auto count = static_cast<size_t>(sizes.pixels);
  TBuff<uint16_t> channel;
  if (!channel.allocate(count, false)) return false;
  for (TFillChannel fill : channel_fills) {
    fill(rgb, channel.data, count);
    if (std::fwrite(channel.data, sizeof(uint16_t), count, output) != count) return false;
  }
  return true;
}
