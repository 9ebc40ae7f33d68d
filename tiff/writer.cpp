#include "tiff/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <stdexcept>

namespace cmyg2psd {

// Rows go to the file as they are held: little-endian samples, which the
// file declares by its "II" header.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "tiff/writer.cpp assumes a little-endian host"
#endif

namespace {

TTiffWriter& of(thandle_t handle) { return *static_cast<TTiffWriter*>(handle); }

void out_of_memory(TTiffWriter& w, uint64_t bytes) {
  w.failed = true;
  w.no_memory = true;
  w.failed_bytes = bytes;
}

// The file in memory grows by this much at least, beyond the size reserved
// for the samples at the start.
constexpr size_t memory_step = 64 * 1024;

tmsize_t read_proc(thandle_t handle, void* data, tmsize_t size) {
  TTiffWriter& w = of(handle);
  if (size < 0) return -1;
  auto* out = static_cast<uint8_t*>(data);
  size_t done = 0;
  const auto wanted = static_cast<size_t>(size);
  if (w.in_memory) {
    const uint64_t left = w.position < w.memory.size() ? w.memory.size() - w.position : 0;
    done = left < wanted ? static_cast<size_t>(left) : wanted;
    if (done) std::memcpy(out, w.memory.data() + w.position, done);
  } else {
    while (done < wanted) {
      const ssize_t n = pread(w.fd, out + done, wanted - done, static_cast<off_t>(w.base + w.position + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        w.failed = true;
        return -1;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
  }
  w.position += done;
  return static_cast<tmsize_t>(done);
}

tmsize_t write_proc(thandle_t handle, void* data, tmsize_t size) {
  TTiffWriter& w = of(handle);
  if (size < 0 || w.failed) return -1;
  const auto* in = static_cast<const uint8_t*>(data);
  const auto count = static_cast<size_t>(size);
  if (w.in_memory) {
    const uint64_t stop = w.position + count;
    if (stop > w.memory.size()) {
      // An exception must not cross libtiff's C frames.
      try {
        if (stop > w.memory.capacity()) w.memory.reserve(static_cast<size_t>(stop) + memory_step);
        w.memory.resize(static_cast<size_t>(stop));
      } catch (const std::bad_alloc&) {
        out_of_memory(w, stop + memory_step);
        return -1;
      }
    }
    if (count) std::memcpy(w.memory.data() + w.position, in, count);
  } else {
    // libtiff seeks over the padding before a word-aligned directory; a
    // file that held something before must get zeros there as well.
    static const uint8_t zeros[16] = {};
    while (w.end < w.position) {
      const uint64_t gap = w.position - w.end;
      const size_t n = gap < sizeof zeros ? static_cast<size_t>(gap) : sizeof zeros;
      const ssize_t put = pwrite(w.fd, zeros, n, static_cast<off_t>(w.base + w.end));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        w.failed = true;
        return -1;
      }
      w.end += static_cast<uint64_t>(put);
    }
    size_t done = 0;
    while (done < count) {
      const ssize_t n = pwrite(w.fd, in + done, count - done, static_cast<off_t>(w.base + w.position + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        w.failed = true;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
  }
  w.position += count;
  if (w.position > w.end) w.end = w.position;
  return size;
}

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  TTiffWriter& w = of(handle);
  uint64_t from = 0;
  if (whence == SEEK_CUR) from = w.position;
  else if (whence == SEEK_END) from = w.end;
  else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
  // offset is unsigned; a move backwards from SEEK_CUR or SEEK_END wraps.
  w.position = from + offset;
  return w.position;
}

toff_t size_proc(thandle_t handle) { return of(handle).end; }

int close_proc(thandle_t) { return 0; }

int map_proc(thandle_t, tdata_t*, toff_t*) { return 0; }

void unmap_proc(thandle_t, tdata_t, toff_t) {}

// Handled, so libtiff's global handlers (stderr) never run for our files.
int silent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff names an allocation it could not make in its message; that is
// the one failure worth telling apart.
int silent_error(TIFF*, void* user_data, const char*, const char* format, va_list) {
  if (user_data && format && (std::strstr(format, "memory") || std::strstr(format, "No space")))
    static_cast<TTiffWriter*>(user_data)->no_memory = true;
  return 1;
}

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

// Rows rows of the picture as strip number strip, straight from the caller's
// or our buffer: uncompressed in the host's order, the rows are the strip.
bool put_strip(TTiffWriter& w, const TRgb16* rows, uint32_t rows_in_strip) {
  const uint32_t strip = w.rows_written / w.rows_per_strip;
  const uint64_t pixels = uint64_t{rows_in_strip} * static_cast<uint32_t>(w.width);
  auto bytes = static_cast<tmsize_t>(pixels * sizeof(TRgb16));
  // libtiff takes a mutable pointer but only writes the bytes out.
  void* data = const_cast<TRgb16*>(rows);
  if (w.bits == 8) {
    // The pixels hold 0..255: one byte a sample.
    try {
      w.narrow.resize(static_cast<size_t>(pixels) * 3);
    } catch (const std::bad_alloc&) {
      out_of_memory(w, pixels * 3);
      return false;
    }
    for (uint64_t i = 0; i < pixels; ++i) {
      w.narrow[3 * i] = static_cast<uint8_t>(rows[i].r);
      w.narrow[3 * i + 1] = static_cast<uint8_t>(rows[i].g);
      w.narrow[3 * i + 2] = static_cast<uint8_t>(rows[i].b);
    }
    data = w.narrow.data();
    bytes = static_cast<tmsize_t>(pixels * 3);
  }
  if (TIFFWriteRawStrip(w.handle, strip, data, bytes) != bytes) {
    w.failed = true;
    return false;
  }
  w.rows_written += rows_in_strip;
  return true;
}

// Rows in the strip that starts at row start.
uint32_t strip_height(const TTiffWriter& w, uint32_t start) {
  const uint32_t left = static_cast<uint32_t>(w.height) - start;
  return left < w.rows_per_strip ? left : w.rows_per_strip;
}

// Bytes at offset from the file's start, in memory or in fd.
bool read_at(TTiffWriter& w, uint64_t offset, void* data, size_t count) {
  w.position = offset;
  return read_proc(&w, data, static_cast<tmsize_t>(count)) == static_cast<tmsize_t>(count);
}

// The packet written over the one libtiff put down with the directory:
// where its data lies is in the directory's entry for tag 700, and the
// file's one directory is where its header says.
bool rewrite_xmp(TTiffWriter& w) {
  const bool big = TIFFIsBigTIFF(w.handle) != 0;
  uint64_t directory = 0, entries = 0;
  uint32_t directory32 = 0;
  uint16_t entries16 = 0;
  if (big ? !read_at(w, 8, &directory, 8) : !read_at(w, 4, &directory32, 4)) return false;
  if (!big) directory = directory32;
  if (big ? !read_at(w, directory, &entries, 8) : !read_at(w, directory, &entries16, 2)) return false;
  if (!big) entries = entries16;
  const uint64_t entry_bytes = big ? 20 : 12;
  // A directory of ours holds a few dozen entries.
  if (entries > 4096) return false;
  for (uint64_t i = 0; i < entries; ++i) {
    uint8_t entry[20];
    if (!read_at(w, directory + (big ? 8 : 2) + i * entry_bytes, entry, entry_bytes)) return false;
    uint16_t tag;
    std::memcpy(&tag, entry, 2);
    if (tag != TIFFTAG_XMLPACKET) continue;
    uint64_t count = 0, offset = 0;
    if (big) {
      std::memcpy(&count, entry + 4, 8);
      std::memcpy(&offset, entry + 12, 8);
    } else {
      uint32_t c, o;
      std::memcpy(&c, entry + 4, 4);
      std::memcpy(&o, entry + 8, 4);
      count = c;
      offset = o;
    }
    if (count != w.final_xmp.size() || count <= (big ? 8u : 4u)) return false;
    w.position = offset;
    return write_proc(&w, const_cast<char*>(w.final_xmp.data()), static_cast<tmsize_t>(count)) ==
           static_cast<tmsize_t>(count);
  }
  return false;
}

}  // namespace

// Strips of 64 rows, at most 1 MiB. Writing a 2288 x 1708 picture to a
// regular file (bench/formats_bench.cpp, medians of 11 and twice 31
// interleaved rounds, in ms) by rows per strip:
//   1: 24.1 39.3 76.5    4: 47.5 41.7 72.8    16: 28.6 32.4 60.3
//   32:  -  27.2 64.5   64: 20.0 25.6 39.6   128:   -  26.1 39.4
//   256: 19.2 25.5 57.5  one strip: 30.0 27.6 60.4
// 64 to 128 rows (0.9 to 1.8 MB) are as fast as any; the cap keeps the
// buffer of a partial strip small for very wide pictures.
uint32_t tiff_rows_per_strip(int32_t width) {
  constexpr uint64_t max_strip_bytes = 1 << 20;
  const uint64_t row_bytes = uint64_t{width > 0 ? static_cast<uint32_t>(width) : 1u} * sizeof(TRgb16);
  const uint64_t rows = max_strip_bytes / row_bytes;
  return rows >= 64 ? 64 : rows < 1 ? 1 : static_cast<uint32_t>(rows);
}

bool tiff_begin(TTiffWriter& writer, int fd, int32_t width, int32_t height, const std::vector<uint8_t>& profile) {
  return tiff_begin_strips(writer, fd, width, height, profile, tiff_rows_per_strip(width));
}

bool tiff_begin_bits(TTiffWriter& writer, int fd, int32_t width, int32_t height, const std::vector<uint8_t>& profile,
                     int bits) {
  return tiff_begin_strips(writer, fd, width, height, profile, tiff_rows_per_strip(width), bits);
}

bool tiff_begin_strips(TTiffWriter& writer, int fd, int32_t width, int32_t height,
                       const std::vector<uint8_t>& profile, uint32_t rows_per_strip, int bits) {
  return tiff_begin_shaped(writer, fd, width, height, profile, rows_per_strip, bits, 3, false);
}

bool tiff_begin_shaped(TTiffWriter& writer, int fd, int32_t width, int32_t height,
                       const std::vector<uint8_t>& profile, uint32_t rows_per_strip, int bits, int channels,
                       bool deflate) {
  tiff_discard(writer);
  if ((bits != 8 && bits != 16) || (channels != 1 && channels != 3)) return false;
  writer.bits = bits;
  writer.channels = channels;
  writer.no_memory = false;
  writer.failed_bytes = 0;
  if (width < 1 || height < 1 || rows_per_strip < 1 || profile.size() > UINT32_MAX) return false;
  const uint64_t row_bytes = uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(channels) * (bits / 8);
  const uint64_t plain_bytes = row_bytes * static_cast<uint32_t>(height);
  // Deflate's worst case stays below a thousandth more, and a few bytes a
  // strip, which a row's bytes cover.
  const uint64_t sample_bytes = deflate ? plain_bytes + plain_bytes / 1000 + row_bytes : plain_bytes;
  // libtiff counts a strip in tmsize_t.
  if (row_bytes > static_cast<uint64_t>(PTRDIFF_MAX)) return false;
  auto fail = [&writer] {
    tiff_discard(writer);
    return false;
  };

  writer.fd = fd;
  writer.width = width;
  writer.height = height;
  writer.rows_per_strip = rows_per_strip < static_cast<uint32_t>(height) ? rows_per_strip : static_cast<uint32_t>(height);

  struct stat st;
  if (fstat(fd, &st) != 0) return fail();
  writer.in_memory = !S_ISREG(st.st_mode);
  if (!writer.in_memory) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return fail();
    writer.base = static_cast<uint64_t>(at);
  }

  // Classic TIFF addresses 4 GiB; the samples with the profile and a
  // directory of strip offsets may go beyond, and BigTIFF does not.
  const uint64_t strips = (static_cast<uint32_t>(height) + writer.rows_per_strip - 1) / writer.rows_per_strip;
  const uint64_t estimate = sample_bytes + profile.size() + 2 * writer.xmp.size() + 16 * strips + 4096;
  const char* mode = estimate < UINT32_MAX ? "wl" : "wl8";

  // A file's room is reserved up front, as a PSD's is: a full disk fails
  // here, and the writes go faster into blocks already there. The room
  // past the picture goes again when the writer ends.
  if (!writer.in_memory && fallocate(fd, 0, static_cast<off_t>(writer.base), static_cast<off_t>(estimate)) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
    return fail();
  writer.reserved = !writer.in_memory;
  writer.size_before = writer.in_memory ? 0 : static_cast<uint64_t>(st.st_size);

  try {
    if (writer.in_memory) writer.memory.reserve(static_cast<size_t>(estimate));
  } catch (const std::bad_alloc&) {
    out_of_memory(writer, estimate);
    return fail();
  } catch (const std::length_error&) {
    out_of_memory(writer, estimate);
    return fail();
  }

  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) {
    out_of_memory(writer, sizeof(void*));
    return fail();
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, silent_error, &writer);
  TIFFOpenOptionsSetWarningHandlerExtR(options, silent, nullptr);
  writer.handle = TIFFClientOpenExt("output", mode, &writer, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                    map_proc, unmap_proc, options);
  TIFFOpenOptionsFree(options);
  if (!writer.handle) return fail();

  TIFF* t = writer.handle;
  bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) &&
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) &&
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, writer.bits) &&
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels) &&
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(t, TIFFTAG_COMPRESSION, deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE) &&
            TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, writer.rows_per_strip) &&
            TIFFSetField(t, TIFFTAG_SOFTWARE, "cmyg2psd");
  if (ok && !profile.empty())
    ok = TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
  // libtiff takes the packet only before the first strip.
  if (ok && !writer.xmp.empty())
    ok = TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<uint32_t>(writer.xmp.size()), writer.xmp.data());
  if (!ok || writer.failed) return fail();
  return true;
}

bool tiff_rows(TTiffWriter& writer, const TRgb16* rows, uint32_t count) {
  if (!writer.handle || writer.failed) return false;
  const auto height = static_cast<uint32_t>(writer.height);
  const uint32_t taken = writer.rows_written + writer.strip_rows;
  if (count > height - taken) return false;
  const auto width = static_cast<size_t>(writer.width);
  while (count) {
    const uint32_t start = writer.rows_written;
    const uint32_t want = strip_height(writer, start);
    if (writer.strip_rows == 0 && count >= want) {
      // A whole strip in the caller's rows: no copy.
      if (!put_strip(writer, rows, want)) return false;
      rows += static_cast<size_t>(want) * width;
      count -= want;
      continue;
    }
    // The buffer only for rows that do not come as whole strips.
    if (writer.strip.empty()) {
      try {
        writer.strip.resize(static_cast<size_t>(writer.rows_per_strip) * width);
      } catch (const std::bad_alloc&) {
        out_of_memory(writer, uint64_t{writer.rows_per_strip} * width * sizeof(TRgb16));
        return false;
      }
    }
    const uint32_t take = want - writer.strip_rows < count ? want - writer.strip_rows : count;
    std::memcpy(writer.strip.data() + writer.strip_rows * width, rows, take * width * sizeof(TRgb16));
    writer.strip_rows += take;
    rows += static_cast<size_t>(take) * width;
    count -= take;
    if (writer.strip_rows == want) {
      if (!put_strip(writer, writer.strip.data(), want)) return false;
      writer.strip_rows = 0;
    }
  }
  return !writer.failed;
}

bool tiff_raw_strip(TTiffWriter& writer, const uint8_t* data, uint64_t bytes, uint32_t rows) {
  if (!writer.handle || writer.failed || rows != strip_height(writer, writer.rows_written) ||
      bytes > static_cast<uint64_t>(PTRDIFF_MAX))
    return false;
  const uint32_t strip = writer.rows_written / writer.rows_per_strip;
  const auto n = static_cast<tmsize_t>(bytes);
  // libtiff takes a mutable pointer but only writes the bytes out.
  if (TIFFWriteRawStrip(writer.handle, strip, const_cast<uint8_t*>(data), n) != n) {
    writer.failed = true;
    return false;
  }
  writer.rows_written += rows;
  return true;
}

bool tiff_end(TTiffWriter& writer) {
  bool ok = writer.handle && !writer.failed && writer.strip_rows == 0 &&
            writer.rows_written == static_cast<uint32_t>(writer.height);
  if (ok && !writer.description.empty())
    ok = TIFFSetField(writer.handle, TIFFTAG_IMAGEDESCRIPTION, writer.description.c_str()) == 1;
  // The directory goes out here; TIFFClose cannot report a failure.
  if (ok) ok = TIFFFlush(writer.handle) == 1;
  if (ok && !writer.final_xmp.empty() && writer.final_xmp != writer.xmp) ok = rewrite_xmp(writer);
  if (writer.handle) {
    TIFFClose(writer.handle);
    writer.handle = nullptr;
  }
  ok = ok && !writer.failed;
  if (ok && writer.in_memory) ok = write_all(writer.fd, writer.memory.data(), writer.memory.size());
  // Leaves fd after the picture, as writing it in order would, and the file
  // no longer than the picture.
  if (ok && !writer.in_memory) ok = lseek(writer.fd, static_cast<off_t>(writer.base + writer.end), SEEK_SET) >= 0;
  // What the file held past the picture before stays, as after write().
  if (ok && writer.reserved) {
    const uint64_t keep = std::max(writer.size_before, writer.base + writer.end);
    struct stat now;
    ok = fstat(writer.fd, &now) == 0 &&
         (static_cast<uint64_t>(now.st_size) <= keep || ftruncate(writer.fd, static_cast<off_t>(keep)) == 0);
  }
  tiff_discard(writer);
  return ok;
}

void tiff_discard(TTiffWriter& writer) {
  // TIFFClose writes the directory of an unfinished file; failing our writes
  // keeps that from reaching fd.
  writer.failed = true;
  if (writer.handle) TIFFClose(writer.handle);
  writer.handle = nullptr;
  writer.fd = -1;
  writer.in_memory = false;
  writer.reserved = false;
  writer.size_before = 0;
  writer.failed = false;
  writer.base = writer.position = writer.end = 0;
  std::vector<uint8_t>().swap(writer.memory);
  writer.width = writer.height = 0;
  writer.rows_per_strip = writer.rows_written = writer.strip_rows = 0;
  std::vector<TRgb16>().swap(writer.strip);
  std::vector<uint8_t>().swap(writer.narrow);
  writer.bits = 16;
  writer.channels = 3;
}

TTiffWriter::~TTiffWriter() { tiff_discard(*this); }

bool write_tiff(int fd, const TRgb16* rgb, int32_t width, int32_t height, const std::vector<uint8_t>& profile) {
  TTiffWriter writer;
  if (!tiff_begin(writer, fd, width, height, profile)) return false;
  if (!tiff_rows(writer, rgb, static_cast<uint32_t>(height))) {
    tiff_discard(writer);
    return false;
  }
  return tiff_end(writer);
}

}  // namespace cmyg2psd
