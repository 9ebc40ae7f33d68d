#include "png/writer.h"

#include <unistd.h>

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>

namespace cmyg2psd {

// png_set_swap turns the host's little-endian samples into PNG's big-endian
// ones; a big-endian host would need no swap.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "png/writer.cpp assumes a little-endian host"
#endif

namespace {

// Bytes gathered before one write to fd: libpng hands over each chunk's
// length, data and CRC separately.
constexpr size_t out_bytes = 256 * 1024;

// Bytes of one IDAT chunk (libpng's default is 8 KiB).
constexpr size_t idat_bytes = 256 * 1024;

TPngWriter& of(png_structp png) { return *static_cast<TPngWriter*>(png_get_io_ptr(png)); }

bool write_all(int fd, const uint8_t* data, size_t count) {
  while (count) {
    const ssize_t n = write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool flush_out(TPngWriter& w) {
  if (w.failed) return false;
  if (w.out_used && !write_all(w.fd, w.out.data(), w.out_used)) w.failed = true;
  w.out_used = 0;
  return !w.failed;
}

// libpng's callbacks jump out through png_error; nothing here or in the
// frames they leave owns anything to destroy.
void write_data(png_structp png, png_bytep data, size_t length) {
  TPngWriter& w = of(png);
  while (length) {
    if (w.out_used == w.out.size() && !flush_out(w)) png_error(png, "write failed");
    const size_t room = w.out.size() - w.out_used;
    const size_t n = length < room ? length : room;
    std::memcpy(w.out.data() + w.out_used, data, n);
    w.out_used += n;
    data += n;
    length -= n;
  }
}

void flush_data(png_structp png) {
  if (!flush_out(of(png))) png_error(png, "write failed");
}

// libpng says "Out of memory" (or names an allocation) when one fails;
// that is the one failure worth telling apart.
void silent_error(png_structp png, png_const_charp text) {
  auto* w = static_cast<TPngWriter*>(png_get_error_ptr(png));
  if (w && text && std::strstr(text, "emory")) w->no_memory = true;
  png_longjmp(png, 1);
}

void silent_warning(png_structp, png_const_charp) {}

// libpng's allocations, which note the bytes of one that fails.
png_voidp noted_malloc(png_structp png, png_alloc_size_t bytes) {
  void* p = std::malloc(bytes);
  auto* w = static_cast<TPngWriter*>(png_get_mem_ptr(png));
  if (!p && w) {
    w->no_memory = true;
    w->failed_bytes = bytes;
  }
  return p;
}

void plain_free(png_structp, png_voidp p) { std::free(p); }

// Each of these runs under libpng's error jump and gives false when libpng
// gave up. They hold only plain values, so the jump skips no destructor.
bool begin_steps(TPngWriter& w, const std::vector<uint8_t>& profile, const TPngCompression& c) {
  png_structp png = w.png;
  png_infop info = w.info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &w, write_data, flush_data);
  // libpng's default limit of a million pixels a side is a reading safeguard;
  // PNG itself allows 2^31 - 1.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_compression_level(png, c.level);
  png_set_compression_strategy(png, c.strategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, c.filters);
  png_set_compression_buffer_size(png, idat_bytes);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w.width), static_cast<png_uint_32>(w.height), w.depth,
               w.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  // For readers without colour management: linear light, or about the
  // sRGB curve (an sRGB chunk may not stand beside iCCP).
  png_set_gAMA_fixed(png, info, w.display ? 45455 : PNG_FP_1);
  if (!profile.empty())
    png_set_iCCP(png, info, w.display ? "sRGB" : "Linear sRGB", PNG_COMPRESSION_TYPE_BASE, profile.data(),
                 static_cast<png_uint_32>(profile.size()));
  png_write_info(png, info);
  png_set_swap(png);
  return true;
}

bool row_steps(TPngWriter& w, const TRgb16* rows, uint32_t count) {
  png_structp png = w.png;
  if (setjmp(png_jmpbuf(png))) return false;
  const auto width = static_cast<size_t>(w.width);
  // libpng copies each row before swapping it; ours stay untouched.
  for (uint32_t i = 0; i < count; ++i) png_write_row(png, reinterpret_cast<png_const_bytep>(rows + i * width));
  return true;
}

bool end_steps(TPngWriter& w) {
  png_structp png = w.png;
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, w.info);
  return true;
}

}  // namespace

// The up filter with zlib's run-length strategy. Writing 2288 x 1708
// pictures converted with -i:1 (bench/formats_bench.cpp, medians of 11
// interleaved rounds; ms and size against the 23.4 MB of samples) from the
// chart, the gradient, and the chart with sensor noise (bench/noisy_raw.py):
//                          chart          gradient        noisy chart
//   level 0 (stored)     42 ms 100 %     41 ms 100 %      43 ms 100 %
//   level 1, none        52 ms 0.7 %     77 ms 4.7 %     616 ms 83.9 %
//   level 1, up          52 ms 0.5 %     55 ms 0.9 %     643 ms 84.2 %
//   level 1, sub         58 ms 0.7 %    131 ms 12.2 %    638 ms 84.2 %
//   level 1, adaptive   112 ms 0.5 %    112 ms 0.6 %     694 ms 83.4 %
//   level 3, none        42 ms 0.7 %     67 ms 3.3 %     813 ms 84.1 %
//   level 3, up          51 ms 0.5 %     55 ms 0.9 %     847 ms 84.0 %
//   up, Z_RLE            56 ms 0.8 %     56 ms 0.6 %     352 ms 80.6 %
//   up, Z_HUFFMAN_ONLY  229 ms 13.1 %   228 ms 13.0 %    344 ms 80.5 %
//   none, Z_RLE         220 ms 40.5 %   275 ms 61.5 %    333 ms 82.7 %
// (adaptive: none, sub and up per row; all five filters were slower still
// and no smaller.) Up with Z_RLE is the fastest that compresses: near the
// best on smooth pictures, and on noisy ones, the pictures a camera gives,
// both faster and smaller than any level of the default strategy. Z_RLE
// ignores the level beyond 0.
TPngCompression png_default_compression() { return {1, PNG_FILTER_UP, Z_RLE}; }

bool png_begin(TPngWriter& writer, int fd, int32_t width, int32_t height, const std::vector<uint8_t>& profile) {
  return png_begin_compressed(writer, fd, width, height, profile, png_default_compression());
}

bool png_begin_shaped(TPngWriter& writer, int fd, int32_t width, int32_t height, const std::vector<uint8_t>& profile,
                      const TPngCompression& compression, int depth, bool display, int channels = 3);

bool png_begin_form(TPngWriter& writer, int fd, int32_t width, int32_t height, const std::vector<uint8_t>& profile,
                    int depth, bool display, int channels) {
  return png_begin_shaped(writer, fd, width, height, profile, png_default_compression(), depth, display, channels);
}

bool png_begin_compressed(TPngWriter& writer, int fd, int32_t width, int32_t height,
                          const std::vector<uint8_t>& profile, const TPngCompression& compression) {
  return png_begin_shaped(writer, fd, width, height, profile, compression, 16, false);
}

bool png_begin_shaped(TPngWriter& writer, int fd, int32_t width, int32_t height, const std::vector<uint8_t>& profile,
                      const TPngCompression& compression, int depth, bool display, int channels) {
  png_discard(writer);
  if ((depth != 8 && depth != 16) || (channels != 1 && channels != 3)) return false;
  writer.channels = channels;
  writer.no_memory = false;
  writer.failed_bytes = 0;
  if (width < 1 || height < 1 || profile.size() > 0x7FFFFFFF) return false;
  writer.fd = fd;
  writer.width = width;
  writer.depth = depth;
  writer.display = display;
  writer.height = height;
  try {
    writer.out.resize(out_bytes);
  } catch (const std::bad_alloc&) {
    writer.no_memory = true;
    writer.failed_bytes = out_bytes;
    png_discard(writer);
    return false;
  }
  writer.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &writer, silent_error, silent_warning, &writer,
                                         noted_malloc, plain_free);
  if (writer.png) writer.info = png_create_info_struct(writer.png);
  if (!writer.info) writer.no_memory = true;
  if (!writer.info || !begin_steps(writer, profile, compression) || writer.failed) {
    png_discard(writer);
    return false;
  }
  return true;
}

bool png_rows(TPngWriter& writer, const TRgb16* rows, uint32_t count) {
  // libpng's own rows take 16-bit samples; 8-bit pictures go in bands.
  if (!writer.png || writer.failed || writer.depth != 16 || writer.channels != 3) return false;
  if (count > static_cast<uint32_t>(writer.height) - writer.rows_written) return false;
  if (!row_steps(writer, rows, count)) {
    // libpng's state is unknown after a jump; only discarding remains.
    writer.failed = true;
    return false;
  }
  writer.rows_written += count;
  return true;
}

bool png_end(TPngWriter& writer) {
  bool ok = writer.png && !writer.failed && writer.rows_written == static_cast<uint32_t>(writer.height);
  ok = ok && end_steps(writer) && flush_out(writer);
  png_discard(writer);
  return ok;
}

bool png_chunk_bytes(TPngWriter& writer, const uint8_t* data, size_t count) {
  if (!writer.png || writer.failed || !flush_out(writer)) return false;
  if (!write_all(writer.fd, data, count)) writer.failed = true;
  return !writer.failed;
}

bool png_end_chunks(TPngWriter& writer) {
  static const uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  const bool ok = png_chunk_bytes(writer, iend, sizeof iend);
  png_discard(writer);
  return ok;
}

void png_discard(TPngWriter& writer) {
  if (writer.png) png_destroy_write_struct(&writer.png, writer.info ? &writer.info : nullptr);
  writer.png = nullptr;
  writer.info = nullptr;
  writer.fd = -1;
  writer.failed = false;
  writer.width = writer.height = 0;
  writer.depth = 16;
  writer.display = false;
  writer.channels = 3;
  writer.rows_written = 0;
  std::vector<uint8_t>().swap(writer.out);
  writer.out_used = 0;
}

TPngWriter::~TPngWriter() { png_discard(*this); }

bool write_png(int fd, const TRgb16* rgb, int32_t width, int32_t height, const std::vector<uint8_t>& profile) {
  TPngWriter writer;
  if (!png_begin(writer, fd, width, height, profile)) return false;
  if (!png_rows(writer, rgb, static_cast<uint32_t>(height))) {
    png_discard(writer);
    return false;
  }
  return png_end(writer);
}

}  // namespace cmyg2psd
