#pragma once

// Checks shared by the tests that read pictures back.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace test {

// Compares a reader's dump with the stored samples and names the first
// differing pixel.
inline void expect_same_samples(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& stored, int width) {
  ASSERT_EQ(decoded.size(), stored.size());
  const auto mismatch = std::mismatch(decoded.begin(), decoded.end(), stored.begin());
  if (mismatch.first == decoded.end()) return;
  const size_t i = static_cast<size_t>(mismatch.first - decoded.begin()) & ~size_t{1};
  const size_t pixel = i / 6;
  FAIL() << "first difference at pixel (" << pixel / static_cast<size_t>(width) << ", "
         << pixel % static_cast<size_t>(width) << ") channel " << "RGB"[i / 2 % 3] << ": read "
         << (decoded[i] << 8 | decoded[i + 1]) << ", stored " << (stored[i] << 8 | stored[i + 1]);
}

// The ICC profile a TIFF carries, through libtiff.
inline std::vector<uint8_t> tiff_profile(const std::string& path) {
  std::vector<uint8_t> bytes;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return bytes;
  uint32_t size = 0;
  void* data = nullptr;
  if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &size, &data) && data)
    bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  TIFFClose(t);
  return bytes;
}

}  // namespace test
