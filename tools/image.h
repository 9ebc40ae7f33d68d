#pragma once

// A PNG or TIFF picture as the simulator's scene: decoded into linear light
// of sRGB primaries and D65 white, and resampled to a frame's size.

#include <cstdint>
#include <string>

#include "tools/scene.h"

namespace cmyg2psd {

// Larger pictures are refused before their pixels are read: the light of
// one takes 24 bytes a pixel.
constexpr uint64_t max_image_pixels = uint64_t{1} << 25;

enum class TImageFault {
  ok,
  unusable,  // missing, unreadable, broken, too large, or of a kind not read
  no_memory
};

// Reads the PNG or TIFF at path, 8 or 16 bits, grey or RGB (palette PNGs
// too), alpha ignored. Through its embedded ICC profile when it has one; a
// PNG with gAMA 1.0 and no profile is linear; anything else has the sRGB
// curve. Negative light from a profile becomes 0. On a fault, message says
// why in a few words.
TImageFault read_linear_image(const char* path, TLinearImage& image, std::string& message);

// The standard sRGB transfer curve, from a coded value 0..1 to linear light.
double srgb_to_linear(double coded);

// in resampled to width x height by area averaging: each output pixel is
// the mean of the input area it covers, pixels cut by its edges by their share, so
// the mean light stays the same. False when out of memory.
bool resample_image(const TLinearImage& in, int32_t width, int32_t height, TLinearImage& out);

}  // namespace cmyg2psd
