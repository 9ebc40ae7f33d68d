#pragma once

#include <cstdint>
#include <vector>

#include "cmyg2psd/cmyg2psd.h"

struct png_struct_def;  // libpng's handles, as png.h declares png_struct
struct png_info_def;    // and png_info

namespace cmyg2psd {

// How the samples are deflated: a zlib level, png_set_filter's filter flags
// and a zlib strategy.
struct TPngCompression {
  int level;
  int filters;
  int strategy;
};

// The compression png_begin uses.
TPngCompression png_default_compression();

// One PNG being written: 16-bit RGB, not interlaced, with an iCCP chunk of
// the profile when there is one and gAMA 1.0. The bytes go to fd in order
// (a pipe will do) through the buffer out. libpng holds its address: it
// stays in place from png_begin to png_end or png_discard.
struct TPngWriter {
  png_struct_def* png = nullptr;
  png_info_def* info = nullptr;
  int fd = -1;
  bool failed = false;        // a step went wrong: nothing more reaches fd
  int32_t width = 0;
  int32_t height = 0;
  uint32_t rows_written = 0;
  int depth = 16;             // bits a sample
  bool display = false;       // the sRGB curve: gAMA 1/2.2, the profile named sRGB
  int channels = 3;           // 1: grey, the pixels' r
  std::vector<uint8_t> out;   // bytes not yet written to fd
  size_t out_used = 0;
  bool no_memory = false;     // what failed was memory, failed_bytes of it
  uint64_t failed_bytes = 0;

  TPngWriter() = default;
  TPngWriter(const TPngWriter&) = delete;
  TPngWriter& operator=(const TPngWriter&) = delete;
  ~TPngWriter();
};

// Starts a picture on the open descriptor fd, which the writer never closes,
// with the ICC profile embedded unless it is empty. False for a size below 1,
// or when libpng, memory or a write fails.
bool png_begin(TPngWriter& writer, int fd, int32_t width, int32_t height, const std::vector<uint8_t>& profile);

// png_begin with 8 or 16 bits a sample (8: the pixels hold 0..255) and,
// for a display rendering, gAMA 1/2.2 beside the profile instead of 1.0;
// one channel makes a grey picture of the pixels' r. Rows then go in as
// chunks the caller made.
bool png_begin_form(TPngWriter& writer, int fd, int32_t width, int32_t height, const std::vector<uint8_t>& profile,
                    int depth, bool display, int channels = 3);

// png_begin with this compression, for measuring.
bool png_begin_compressed(TPngWriter& writer, int fd, int32_t width, int32_t height,
                          const std::vector<uint8_t>& profile, const TPngCompression& compression);

// The next count rows, top to bottom, in any number of calls. False after a
// failure or beyond height rows.
bool png_rows(TPngWriter& writer, const TRgb16* rows, uint32_t count);

// Finishes the file and frees everything. True only when exactly height rows
// were given and every byte reached fd.
bool png_end(TPngWriter& writer);

// Frees everything after a failure; any number of times. Keeps no_memory
// and failed_bytes for the caller's message.
void png_discard(TPngWriter& writer);

// After png_begin, instead of rows: chunks the caller made itself (the
// image data), as they are. False after a failure.
bool png_chunk_bytes(TPngWriter& writer, const uint8_t* data, size_t count);

// Ends such a picture with IEND and frees everything. True when every byte
// reached fd.
bool png_end_chunks(TPngWriter& writer);

// The whole plane, begin to end.
bool write_png(int fd, const TRgb16* rgb, int32_t width, int32_t height, const std::vector<uint8_t>& profile);

}  // namespace cmyg2psd
