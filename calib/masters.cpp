#include "calib/masters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "common/buff.h"
#include "common/sizes.h"
#include "convert/bands.h"
#include "fits/image_reader.h"
#include "raw/reader.h"

namespace cmyg2psd {

namespace {

// Rows read from a master at a time.
constexpr int32_t master_chunk_rows = 64;

// Owns a descriptor.
struct TFd {
  int fd = -1;
  TFd() = default;
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading, as the input is opened.
bool open_regular(const char* path, TFd& file, uint64_t& size, std::string& reason) {
  file.fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info;
  if (file.fd < 0 || fstat(file.fd, &info) != 0) {
    reason = std::string("can not open: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode) || fcntl(file.fd, F_SETFL, 0) != 0) {
    reason = "is not a regular file";
    return false;
  }
  size = static_cast<uint64_t>(info.st_size);
  return true;
}

std::string size_text(int32_t width, int32_t height) { return std::to_string(width) + " x " + std::to_string(height); }

bool read_fits_master(const char* path, const TFramePars& pars, TPlane& plane, std::string& reason) {
  TFitsImageFile image;
  if (!open_fits_image(path, image, reason)) return false;
  if (image.width != pars.width || image.height != pars.height) {
    reason = "is an image of " + size_text(image.width, image.height) + ", not the frame's " +
             size_text(pars.width, pars.height);
    close_fits_image(image);
    return false;
  }
  const auto width = static_cast<size_t>(pars.width);
  plane.resize(width * static_cast<size_t>(pars.height));
  if (!fits_reads_in_parallel()) {
    const bool ok = read_fits_rows(image, 0, image.height, plane.data(), reason);
    close_fits_image(image);
    return ok;
  }
  // Each thread reads its stretch of rows through a handle of its own; the
  // first stretch through the one open already.
  std::vector<std::string> reasons(useful_threads());
  std::atomic<bool> ok{true};
  for_row_stretches(pars.height, [&](unsigned k, int32_t y0, int32_t y1) {
    TFitsImageFile mine;
    if (k > 0 && !open_fits_image(path, mine, reasons[k])) {
      ok = false;
      return;
    }
    TFitsImageFile& use = k > 0 ? mine : image;
    if (use.width != pars.width || use.height != pars.height) {
      reasons[k] = "changed while it was read";
      ok = false;
    } else if (!read_fits_rows(use, y0, y1 - y0, plane.data() + static_cast<size_t>(y0) * width, reasons[k])) {
      ok = false;
    }
    if (k > 0) close_fits_image(mine);
  });
  close_fits_image(image);
  if (ok) return true;
  for (const std::string& r : reasons)
    if (!r.empty()) {
      reason = r;
      break;
    }
  return false;
}

bool read_raw_master(int fd, uint64_t size, const TFramePars& pars, TPlane& plane, std::string& reason) {
  if (!fields_fit(pars, size)) {
    reason = "is a raw frame of " + std::to_string(size) + " bytes, which does not hold the frame's fields";
    return false;
  }
  const auto width = static_cast<size_t>(pars.width);
  plane.resize(width * static_cast<size_t>(pars.height));
  // On every thread that helps, each its own stretch of rows and buffers.
  const TRawSource source{fd, nullptr, size};
  std::atomic<bool> read_all{true}, memory{true};
  for_row_stretches(pars.height, [&](unsigned, int32_t y0, int32_t y1) {
    TBuff<uint16_t> rows;
    TBuff<uint8_t> scratch;
    const int32_t chunk = std::min(master_chunk_rows, std::max(1, y1 - y0));
    if (!rows.allocate(plane_elements(width, static_cast<uint64_t>(chunk)), false) ||
        !scratch.allocate(plane_rows_scratch_bytes(pars, chunk), false)) {
      memory = false;
      return;
    }
    for (int32_t y = y0; y < y1 && read_all; y += chunk) {
      const int32_t end = std::min(y1, y + chunk);
      if (!read_plane_rows(source, pars, y, end, rows.data, scratch)) {
        read_all = false;
        return;
      }
      std::copy(rows.data, rows.data + static_cast<size_t>(end - y) * width,
                plane.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * width));
    }
  });
  if (!memory) {
    reason = "can not be read: out of memory";
    return false;
  }
  if (!read_all) {
    reason = "can not be read: it changed while it was read";
    return false;
  }
  return true;
}

// A master as the settling pass reads it: a FITS image (each thread its own
// handle, the calling thread the one opened first) or a raw frame.
struct TMasterSource {
  const std::string* name = nullptr;  // null: not given
  bool fits = false;
  TFitsImageFile image;  // fits: opened, its size checked
  TRawSource raw{};
};

// Planes allocated and every page touched on a thread of their own while
// CFITSIO loads, so the settling pass writes them without waiting on page
// faults.
struct TReadyPlanes {
  TPlane planes[3];  // offset, flat', dark: each empty when not wanted
  std::thread maker;
  std::exception_ptr thrown;
  TReadyPlanes() = default;
  TReadyPlanes(const TReadyPlanes&) = delete;
  TReadyPlanes& operator=(const TReadyPlanes&) = delete;
  ~TReadyPlanes() {
    if (maker.joinable()) maker.join();
  }
  // On a thread when there is something to overlap (touch), else here,
  // left for the pass to touch on all threads.
  void start(size_t n, const bool (&wanted)[3], bool touch) {
    const bool want[3] = {wanted[0], wanted[1], wanted[2]};
    const auto make = [this, n, want, touch] {
      try {
        for (int k = 0; k < 3; ++k) {
          if (!want[k]) continue;
          planes[k].resize(n);
          for (size_t i = 0; touch && i < n; i += 1024) planes[k][i] = 0;
        }
      } catch (...) {
        thrown = std::current_exception();
      }
    };
    if (!touch) return make();
    try {
      maker = std::thread(make);
    } catch (const std::system_error&) {
      make();
    }
  }
  // Waits for them; throws what making them met.
  void finish() {
    if (maker.joinable()) maker.join();
    if (thrown) std::rethrow_exception(std::exchange(thrown, nullptr));
  }
};

// Reads, checks and settles the masters in one pass on every thread that
// helps, a chunk of rows at a time, straight into offset and flat' (and the
// dark, for auto): no plane of a master as read. False with the master at
// fault as reading them one after another would find it: the first master
// (bias, dark, flat) with a fault, and its first fault.
bool settle_streamed(TMasterSource (&sources)[3], const TFramePars& pars, const int (&filters)[4],
                     const TCalibrationOptions& options, std::vector<uint32_t> listed, TReadyPlanes& ready,
                     TCalibration& c, TMasterKind& which, int& failed, std::string& reason) {
  c = TCalibration{};
  c.width = pars.width;
  c.height = pars.height;
  std::copy(filters, filters + 4, c.filters);
  c.dark_scale = options.dark_scale;
  const auto w = static_cast<size_t>(pars.width);
  const size_t n = w * static_cast<size_t>(pars.height);
  const bool given[3] = {sources[0].name != nullptr, sources[1].name != nullptr, sources[2].name != nullptr};
  const bool automatic = options.hot_pixels == THotPixels::automatic;
  ready.finish();
  c.offset = std::move(ready.planes[0]);
  c.flat = std::move(ready.planes[1]);
  TPlane dark = std::move(ready.planes[2]);
  assert(c.offset.size() == (given[0] || given[1] ? n : 0) && c.flat.size() == (given[2] ? n : 0) &&
         dark.size() == (automatic ? n : 0));
  (void)n;
  std::vector<TFlatRow> sums(static_cast<size_t>(pars.height));
  const int32_t settle_chunk_rows = calibration_chunk_rows(pars.width);
  TRowChunks chunks(pars.height, settle_chunk_rows);
  const auto chunk_count = static_cast<size_t>((pars.height + settle_chunk_rows - 1) / settle_chunk_rows);
  // The best fault so far, master * 2^32 + chunk: a read that cannot beat
  // it is not made. Each chunk's reason is written by its thread alone.
  std::atomic<uint64_t> best{UINT64_MAX};
  std::vector<std::string> reasons(chunk_count);
  const auto beats = [&](int m, size_t k) { return (static_cast<uint64_t>(m) << 32 | k) < best.load(); };
  const auto fault = [&](int m, size_t k, std::string why) {
    reasons[k] = std::move(why);
    const uint64_t mine = static_cast<uint64_t>(m) << 32 | k;
    for (uint64_t was = best; mine < was && !best.compare_exchange_weak(was, mine);) {
    }
  };
  on_all_threads([&](unsigned thread) {
    // This thread's own handles, opened when first needed; the calling
    // thread uses the ones opened already.
    TFitsImageFile mine[3];
    bool tried[3] = {false, false, false};
    struct TClose {
      TFitsImageFile (&files)[3];
      ~TClose() {
        for (TFitsImageFile& f : files)
          if (f.handle) close_fits_image(f);
      }
    } closing{mine};
    TBuff<float> rows[3];
    TBuff<uint16_t> counts;
    TBuff<uint8_t> scratch;
    const uint64_t chunk = plane_elements(w, static_cast<uint64_t>(settle_chunk_rows));
    for (int m = 0; m < 3; ++m)
      if (given[m] && !rows[m].allocate(chunk, false)) throw std::bad_alloc();
    if (!counts.allocate(chunk, false) || !scratch.allocate(plane_rows_scratch_bytes(pars, settle_chunk_rows), false))
      throw std::bad_alloc();
    for (int32_t y0, y1; chunks.take(y0, y1);) {
      const auto k = static_cast<size_t>(y0 / settle_chunk_rows);
      const int32_t count = y1 - y0;
      bool whole = true;
      for (int m = 0; m < 3 && whole; ++m) {
        if (!given[m]) continue;
        if (!beats(m, k)) {
          whole = false;
          break;
        }
        std::string why;
        bool ok = true;
        if (sources[m].fits) {
          TFitsImageFile* use = thread == 0 ? &sources[m].image : &mine[m];
          if (thread != 0 && !tried[m]) {
            tried[m] = true;
            if (open_fits_image(sources[m].name->c_str(), mine[m], why) &&
                (mine[m].width != pars.width || mine[m].height != pars.height)) {
              close_fits_image(mine[m]);
              why = "changed while it was read";
            }
          }
          ok = use->handle && read_fits_rows(*use, y0, count, rows[m].data, why);
          if (!ok && why.empty()) why = "changed while it was read";
        } else if (read_plane_rows(sources[m].raw, pars, y0, y1, counts.data, scratch)) {
          std::copy(counts.data, counts.data + static_cast<size_t>(count) * w, rows[m].data);
        } else {
          why = "can not be read: it changed while it was read";
          ok = false;
        }
        if (!ok) {
          fault(m, k, std::move(why));
          whole = false;
        }
      }
      if (!whole || best != UINT64_MAX) continue;
      const size_t at = static_cast<size_t>(y0) * w;
      if (automatic) std::copy(rows[1].data, rows[1].data + static_cast<size_t>(count) * w, dark.data() + at);
      settle_rows(c, given[0] ? rows[0].data : nullptr, given[1] ? rows[1].data : nullptr,
                  given[2] ? rows[2].data : nullptr, c.offset.empty() ? nullptr : c.offset.data() + at,
                  given[2] ? c.flat.data() + at : nullptr, y0, count, sums.data());
    }
  });
  if (best != UINT64_MAX) {
    failed = static_cast<int>(best >> 32);
    reason = reasons[static_cast<size_t>(best & 0xffffffffu)];
    return false;
  }
  if (given[2] && !settle_means(c, sums, given[0], which, reason)) return false;
  settle_hot(c, options.hot_pixels, &dark, std::move(listed));
  return true;
}

bool read_hot_file(const char* path, int32_t width, int32_t height, std::vector<uint32_t>& sites, std::string& reason) {
  TFd file;
  uint64_t size = 0;
  if (!open_regular(path, file, size, reason)) return false;
  if (size > max_hot_file_bytes) {
    reason = "is a list of " + std::to_string(size) + " bytes, more than " + std::to_string(max_hot_file_bytes);
    return false;
  }
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return parse_hot_pixels(text, width, height, sites, reason);
}

// The number at p (decimal digits, below 2^31), p moved past it.
bool parse_count(const char*& p, const char* end, int64_t& value) {
  if (p == end || *p < '0' || *p > '9') return false;
  value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

bool parse_hot_pixels(const std::string& text, int32_t width, int32_t height, std::vector<uint32_t>& sites,
                      std::string& reason) {
  sites.clear();
  const char* p = text.data();
  const char* const end = p + text.size();
  for (uint64_t line = 1; p < end; ++line) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    const char* hash = static_cast<const char*>(std::memchr(p, '#', static_cast<size_t>(eol - p)));
    const char* stop = hash ? hash : eol;
    while (p < stop && is_blank(*p)) ++p;
    if (p < stop) {
      int64_t x = 0, y = 0;
      bool ok = parse_count(p, stop, x) && p < stop && is_blank(*p);
      while (ok && p < stop && is_blank(*p)) ++p;
      ok = ok && parse_count(p, stop, y);
      while (ok && p < stop && is_blank(*p)) ++p;
      if (!ok || p != stop) {
        reason = "line " + std::to_string(line) + ": not a pixel \"x y\" (column, row, from 0)";
        return false;
      }
      if (x >= width || y >= height) {
        reason = "line " + std::to_string(line) + ": pixel " + std::to_string(x) + " " + std::to_string(y) +
                 " lies outside the frame of " + size_text(width, height);
        return false;
      }
      sites.push_back(static_cast<uint32_t>(static_cast<uint64_t>(y) * static_cast<uint64_t>(width) +
                                            static_cast<uint64_t>(x)));
    }
    // No pointer past the text's end: the last line may have no newline.
    p = eol < end ? eol + 1 : end;
  }
  return true;
}

bool read_master(const char* path, const TFramePars& pars, TPlane& plane, std::string& reason) {
  TFd file;
  uint64_t size = 0;
  if (!open_regular(path, file, size, reason)) return false;
  uint8_t start[9] = {};
  const bool fits = ::pread(file.fd, start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
                    looks_like_fits(start, sizeof start);
  if (fits) return read_fits_master(path, pars, plane, reason);
  return read_raw_master(file.fd, size, pars, plane, reason);
}

std::shared_ptr<TCalibrationCache> make_calibration_cache() { return std::make_shared<TCalibrationCache>(); }

bool shared_calibration(const TCalibrationOptions& options, const TFramePars& pars, const int (&filters)[4],
                        std::shared_ptr<const TCalibration>& calibration, std::string& file, std::string& reason) {
  TCalibrationCache* const cache = options.cache.get();
  std::unique_lock<std::mutex> held;
  if (cache) {
    held = std::unique_lock<std::mutex>(cache->lock);
    // The geometry decides what the masters are read as; the pattern, what
    // their sites' filters are.
    if (cache->calibration && std::memcmp(&cache->pars, &pars, sizeof pars) == 0) {
      calibration = cache->calibration;
      return true;
    }
  }
  auto loaded = std::make_shared<TCalibration>();
  if (!load_calibration(options, pars, filters, *loaded, file, reason)) return false;
  calibration = loaded;
  if (cache) {
    cache->pars = pars;
    cache->calibration = calibration;
  }
  return true;
}

bool calibrating(const TCalibrationOptions& options) {
  return !options.bias.empty() || !options.dark.empty() || !options.flat.empty() ||
         options.hot_pixels != THotPixels::none;
}

namespace {

// The file name of the master at fault.
std::string name_of(const TCalibrationOptions& options, TMasterKind which) {
  switch (which) {
    case TMasterKind::bias: return options.bias;
    case TMasterKind::dark: return options.dark;
    case TMasterKind::flat: return options.flat;
    case TMasterKind::hot_pixels: break;
  }
  return options.hot_pixels == THotPixels::listed ? options.hot_file : std::string("--hot-pixels=auto");
}

// The masters read whole one after another, and settled: the plain way,
// whose refusal is the first fault of the first master at fault.
bool load_one_by_one(const TCalibrationOptions& options, const TFramePars& pars, const int (&filters)[4],
                     std::vector<uint32_t> listed, TCalibration& calibration, std::string& file, std::string& reason) {
  const std::string* const names[3] = {&options.bias, &options.dark, &options.flat};
  TMasters masters;
  TPlane* const planes[3] = {&masters.bias, &masters.dark, &masters.flat};
  for (int k = 0; k < 3; ++k) {
    if (names[k]->empty()) continue;
    if (!read_master(names[k]->c_str(), pars, *planes[k], reason)) {
      file = *names[k];
      return false;
    }
  }
  TMasterKind which = TMasterKind::bias;
  if (settle_calibration(masters, pars.width, pars.height, filters, options.dark_scale, options.hot_pixels,
                         std::move(listed), calibration, which, reason))
    return true;
  file = name_of(options, which);
  return false;
}

}  // namespace

bool master_fault(const TCalibrationOptions& options, const TCalibration& calibration, std::string& file,
                  std::string& reason) {
  TCalibrationOptions plain = options;
  plain.hot_pixels = THotPixels::none;
  TCalibration whole;
  return !load_one_by_one(plain, calibration.masters.pars, calibration.filters, {}, whole, file, reason);
}

bool calibration_refusal(const TCalibrationOptions& options, const TCalibration& calibration, std::string& file,
                         std::string& reason) {
  TMasterKind which = TMasterKind::flat;
  if (!calibration_refused(calibration, which, reason)) return false;
  file = name_of(options, which);
  if (!calibration.masters.any_fits()) return true;
  // The bands met some fault, not always the one told when the masters are
  // read in order: that one is found so, if it is still there.
  std::string first_file, first_reason;
  if (master_fault(options, calibration, first_file, first_reason)) {
    file = first_file;
    reason = first_reason;
  }
  return true;
}

bool load_calibration(const TCalibrationOptions& options, const TFramePars& pars, const int (&filters)[4],
                      TCalibration& calibration, std::string& file, std::string& reason) {
  if (!std::isfinite(options.dark_scale)) {
    file = options.dark;
    reason = "the dark scale is not a finite number";
    return false;
  }
  const std::string* const names[3] = {&options.bias, &options.dark, &options.flat};
  // Every master opened and looked at first: they are read band by band,
  // unless the dark must be searched for hot pixels.
  TMasterFiles opened;
  uint64_t sizes[3] = {0, 0, 0};
  const bool band_masters = options.hot_pixels != THotPixels::automatic;
  bool any_fits = false;
  for (int k = 0; k < 3; ++k) {
    if (names[k]->empty()) continue;
    TFd fd;
    if (!open_regular(names[k]->c_str(), fd, sizes[k], reason)) {
      file = *names[k];
      return false;
    }
    uint8_t start[9] = {};
    if (::pread(fd.fd, start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
        looks_like_fits(start, sizeof start))
      any_fits = true;
    opened.fds[k] = fd.fd;
    fd.fd = -1;
  }
  std::vector<uint32_t> listed;
  if (options.hot_pixels == THotPixels::listed &&
      !read_hot_file(options.hot_file.c_str(), pars.width, pars.height, listed, reason)) {
    file = options.hot_file;
    return false;
  }
  TMasterKind which = TMasterKind::bias;
  // FITS masters are read band by band too where each thread may have its
  // own CFITSIO handles; else as planes, below.
  bool by_bands = band_masters && (!any_fits || fits_reads_in_parallel());
  TBandMasters band;
  band.pars = pars;
  TRawSource* const sources[3] = {&band.bias, &band.dark, &band.flat};
  for (int k = 0; k < 3 && by_bands; ++k) {
    if (opened.fds[k] < 0) continue;
    uint8_t start[9] = {};
    band.fits[k] = ::pread(opened.fds[k], start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
                   looks_like_fits(start, sizeof start);
    if (band.fits[k]) {
      // Opened, and its size checked, by the bands, each with a handle of
      // its own: a fault is told as reading the masters in order tells it.
      band.paths[k] = *names[k];
    } else if (!fields_fit(pars, sizes[k])) {
      // Beside FITS masters the fault told is the first one reading them
      // in order meets, below.
      by_bands = false;
      if (any_fits) break;
      file = *names[k];
      reason = "is a raw frame of " + std::to_string(sizes[k]) + " bytes, which does not hold the frame's fields";
      return false;
    }
    *sources[k] = TRawSource{opened.fds[k], nullptr, sizes[k]};
  }
  if (by_bands) {
    settle_band_calibration(band, filters, options.dark_scale, std::move(listed), calibration);
    calibration.files = std::move(opened);
    // CFITSIO sets up its own lock at its first open, unguarded: that open
    // is made here, before the bands' threads, and its handle is the first
    // band's when the image has the frame's size. A fault is left to the
    // bands to tell.
    for (int k = 0; k < 3; ++k) {
      if (!band.fits[k]) continue;
      TFitsImageFile image;
      std::string ignored;
      if (!open_fits_image(names[k]->c_str(), image, ignored)) break;
      TChunkBuffers* first = image.width == pars.width && image.height == pars.height ? calibration.pool->take()
                                                                                       : nullptr;
      if (!first) {
        close_fits_image(image);
        break;
      }
      first->handles[k] = image;
      calibration.pool->give_back(first);
      break;
    }
    return true;
  }
  // Masters for auto (or FITS ones when they cannot be read band by band)
  // as planes, in one pass on all threads, when each thread may have its
  // own CFITSIO handles and every master opens right.
  const bool streams = options.hot_pixels != THotPixels::automatic || !options.dark.empty();
  TReadyPlanes ready;
  if (streams) {
    const bool wanted[3] = {!options.bias.empty() || !options.dark.empty(), !options.flat.empty(),
                            options.hot_pixels == THotPixels::automatic};
    ready.start(static_cast<size_t>(pars.width) * static_cast<size_t>(pars.height), wanted, any_fits);
  }
  if (streams && (!any_fits || fits_reads_in_parallel())) {
    TMasterSource sources[3];
    bool opened_all = true;
    for (int k = 0; k < 3 && opened_all; ++k) {
      if (names[k]->empty()) continue;
      TMasterSource& s = sources[k];
      uint8_t start[9] = {};
      s.fits = ::pread(opened.fds[k], start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
               looks_like_fits(start, sizeof start);
      std::string ignored;
      if (s.fits)
        opened_all = open_fits_image(names[k]->c_str(), s.image, ignored) && s.image.width == pars.width &&
                     s.image.height == pars.height;
      else
        opened_all = fields_fit(pars, sizes[k]);
      s.raw = TRawSource{opened.fds[k], nullptr, sizes[k]};
      s.name = names[k];
    }
    bool settled = false;
    int failed = -1;
    if (opened_all)
      settled = settle_streamed(sources, pars, filters, options, listed, ready, calibration, which, failed, reason);
    for (TMasterSource& s : sources)
      if (s.image.handle) close_fits_image(s.image);
    if (settled) return true;
    if (opened_all) {
      file = failed >= 0 ? *names[failed] : name_of(options, which);
      return false;
    }
    // A master that does not open right is told as reading them one by one
    // tells it, below.
  }
  opened = TMasterFiles{};
  return load_one_by_one(options, pars, filters, std::move(listed), calibration, file, reason);
}

}  // namespace cmyg2psd
