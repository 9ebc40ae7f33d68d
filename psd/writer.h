#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/frame_pars.h"

namespace cmyg2psd {

// write_psd, which writes a whole plane to a stream, is declared in the
// public header.

// The four bytes of value in reverse order.
uint32_t swap32(uint32_t value);

// Everything before the channel planes: the 40-byte prefix of a picture
// without image resources, or longer with the profile as resource 1039
// and an XMP packet as resource 1060. One channel makes a grayscale
// picture (colour mode 1), three an RGB one.
std::vector<uint8_t> psd_prefix(int32_t width, int32_t height, const std::vector<uint8_t>& profile,
                                int depth = 16, int channels = 3, const std::string& xmp = std::string());

// The bytes of the whole picture: the prefix and the channels' planes.
// 0 for a size frame_sizes refuses.
uint64_t psd_size(int32_t width, int32_t height, const std::vector<uint8_t>& profile, int depth = 16,
                  int channels = 3, const std::string& xmp = std::string());

// Component (0 r, 1 g, 2 b) of count pixels as big-endian samples, the
// order of the file's channel planes.
void psd_channel(const TRgb16* rgb, uint16_t* channel, size_t count, int component);

// The same of pixels that hold 0..255, one byte a sample.
void psd_channel8(const TRgb16* rgb, uint8_t* channel, size_t count, int component);

// write_psd to a descriptor, in order from its current position: for
// outputs that cannot seek. False at the first failed write.
bool write_psd_fd(int fd, const TRgb16* rgb, int32_t width, int32_t height, const std::vector<uint8_t>& profile);

}  // namespace cmyg2psd
