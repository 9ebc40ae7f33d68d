#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmyg2psd/cmyg2psd.h"

struct tiff;  // libtiff's handle, as tiffio.h declares TIFF

namespace cmyg2psd {

// One TIFF being written: 16-bit RGB, interleaved, uncompressed, little-endian
// (the host's order, so rows go out as they are), in strips of
// rows_per_strip rows. A regular file is written in place; anything else (a
// pipe, a device) gets the file built in memory and written out in order at
// the end, since libtiff must seek back to finish a file. libtiff holds its
// address: it stays in place from tiff_begin to tiff_end or tiff_discard.
struct TTiffWriter {
  tiff* handle = nullptr;
  int fd = -1;
  bool in_memory = false;
  bool reserved = false;           // room was reserved in fd: cut back at the end
  uint64_t size_before = 0;        // fd's size when the picture began
  bool failed = false;             // a step went wrong: nothing more reaches fd
  uint64_t base = 0;               // fd's position at the start: offset 0 of the file
  uint64_t position = 0;           // where libtiff reads or writes next, from base
  uint64_t end = 0;                // one past the last byte written, from base
  std::vector<uint8_t> memory;     // the whole file, when in_memory
  int32_t width = 0;
  int32_t height = 0;
  uint32_t rows_per_strip = 0;
  uint32_t rows_written = 0;       // rows passed to libtiff or held in strip
  uint32_t strip_rows = 0;         // rows waiting in strip
  std::vector<TRgb16> strip;       // a partial strip, rows_per_strip x width, once needed
  int bits = 16;                   // a sample's: 8 takes pixels of 0..255
  int channels = 3;                // 1: grey (MINISBLACK), strips made by the caller
  std::vector<uint8_t> narrow;     // a strip of 8-bit samples on its way out
  bool no_memory = false;          // what failed was memory, failed_bytes of it
  uint64_t failed_bytes = 0;
  // Provenance, none when empty: an XMP packet (tag 700) given before
  // tiff_begin; an ImageDescription and a packet of xmp's length to write
  // over it, given before tiff_end.
  std::string xmp;
  std::string description;
  std::string final_xmp;

  TTiffWriter() = default;
  TTiffWriter(const TTiffWriter&) = delete;
  TTiffWriter& operator=(const TTiffWriter&) = delete;
  ~TTiffWriter();
};

// The strip height tiff_begin picks for a picture this wide. Rows given in
// whole strips go to libtiff without a copy.
uint32_t tiff_rows_per_strip(int32_t width);

// Starts a picture on the open descriptor fd, which the writer never closes,
// with the ICC profile embedded unless it is empty. False for a size below 1
// or one TIFF cannot hold, or when libtiff or memory fails.
bool tiff_begin(TTiffWriter& writer, int fd, int32_t width, int32_t height, const std::vector<uint8_t>& profile);

// tiff_begin with strips of rows_per_strip rows (at least 1), for measuring,
// and 8 or 16 bits a sample (8: the pixels hold 0..255).
bool tiff_begin_strips(TTiffWriter& writer, int fd, int32_t width, int32_t height,
                       const std::vector<uint8_t>& profile, uint32_t rows_per_strip, int bits = 16);

// tiff_begin_strips with channels 1 (grey) or 3 and Adobe Deflate or no
// compression; the strips then come from the caller, made already, through
// tiff_raw_strip.
bool tiff_begin_shaped(TTiffWriter& writer, int fd, int32_t width, int32_t height,
                       const std::vector<uint8_t>& profile, uint32_t rows_per_strip, int bits, int channels,
                       bool deflate);

// The next strip as it goes into the file: rows rows (a whole strip, or
// what is left of the picture) in bytes bytes. False after a failure.
bool tiff_raw_strip(TTiffWriter& writer, const uint8_t* data, uint64_t bytes, uint32_t rows);

// tiff_begin with 8 or 16 bits a sample.
bool tiff_begin_bits(TTiffWriter& writer, int fd, int32_t width, int32_t height, const std::vector<uint8_t>& profile,
                     int bits);

// The next count rows, top to bottom, in any number of calls. False after a
// failure or beyond height rows.
bool tiff_rows(TTiffWriter& writer, const TRgb16* rows, uint32_t count);

// Finishes the file and frees everything. True only when exactly height rows
// were given and every byte reached fd.
bool tiff_end(TTiffWriter& writer);

// Frees everything after a failure; any number of times. Keeps no_memory
// and failed_bytes for the caller's message.
void tiff_discard(TTiffWriter& writer);

// The whole plane, begin to end.
bool write_tiff(int fd, const TRgb16* rgb, int32_t width, int32_t height, const std::vector<uint8_t>& profile);

}  // namespace cmyg2psd
