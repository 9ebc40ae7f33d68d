#pragma once

// JPEG through libjpeg-turbo: 8-bit RGB (a display rendering), baseline,
// one band of a picture into memory at a time (jpeg/sink.cpp joins them).

#include <cstdint>
#include <memory>
#include <vector>

#include "common/frame_pars.h"

namespace cmyg2psd {

struct TJpegParts;  // libjpeg's records, kept out of this header

struct TJpegWriter {
  std::unique_ptr<TJpegParts> parts;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t rows_written = 0;
  bool failed = false;
  bool no_memory = false;  // what failed was memory, failed_bytes of it
  uint64_t failed_bytes = 0;

  TJpegWriter();
  TJpegWriter(const TJpegWriter&) = delete;
  TJpegWriter& operator=(const TJpegWriter&) = delete;
  ~TJpegWriter();
};

// Starts a picture whose bytes are appended to memory, with the ICC profile
// embedded unless it is empty and this quality (1..100). False for a size
// JPEG cannot hold (above 65500 a side) or when libjpeg fails.
bool jpeg_begin(TJpegWriter& writer, std::vector<uint8_t>* memory, int32_t width, int32_t height,
                const std::vector<uint8_t>& profile, int quality);

// The next count rows, whose pixels hold 0..255.
bool jpeg_rows(TJpegWriter& writer, const TRgb16* rows, uint32_t count);

// Finishes the file; true only when every row was given and written.
bool jpeg_end(TJpegWriter& writer);

// Frees everything after a failure; any number of times.
void jpeg_discard(TJpegWriter& writer);

// The largest side a JPEG holds.
constexpr int32_t max_jpeg_side = 65500;

}  // namespace cmyg2psd
