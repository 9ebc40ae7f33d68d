#include "common/sizes.h"

namespace cmyg2psd {

bool frame_sizes(int32_t width, int32_t height, TFrameSizes& sizes) {
  if (width < 0 || height < 0) return false;
  // Both factors are below 2^31, so the product stays below 2^62 and the
  // times-6 below 2^65 is avoided by the division-free test that follows.
  const uint64_t pixels = plane_elements(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
  if (pixels > max_rgb_bytes / 6) return false;
  sizes.pixels = pixels;
  sizes.sample_bytes = plane_bytes(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
  sizes.rgb_bytes = rgb_bytes(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
  return true;
}

}  // namespace cmyg2psd
