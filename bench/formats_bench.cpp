// Settings of the TIFF and PNG writers, timed on converted pictures: TIFF
// strip heights, PNG zlib levels, filters and strategies. Plain wall-clock
// timing of interleaved rounds (the order rotates every round), medians.
//
//   formats_bench OUTPUT_DIR [--rounds N] [--only PREFIX] PICTURE.psd ...
//
// Each PICTURE is a 16-bit RGB PSD as cmyg2psd writes it (its three planes
// follow a 40-byte header); each setting writes it to OUTPUT_DIR, a regular
// file overwritten every time, which is removed at the end. --only times the
// settings whose name starts with PREFIX ("tiff", "png level 1"). Pictures for the
// figures in tiff/writer.cpp and png/writer.cpp (2288 x 1708):
//   build/cmyg-simulate -g:1 chart chart.raw && build/cmyg2psd -i:1 chart.raw chart.psd
//   build/cmyg-simulate -g:1 gradient gradient.raw && build/cmyg2psd -i:1 gradient.raw gradient.psd
//   /usr/bin/python3 bench/noisy_raw.py chart.raw noisy.raw && build/cmyg2psd -i:1 noisy.raw noisy.psd
// The "png bands" lines time the PNG sink's bands (png/bands.cpp) on one
// thread; medians of 5 rounds, ms and size against the samples:
//                                   chart          gradient        noisy chart
//   level 1 rle, first row sub    38 ms 0.8 %     40 ms 1.7 %    243 ms 80.6 %
//   level 1 rle, first row none   39 ms 2.4 %     40 ms 2.9 %    243 ms 80.7 %
//   level 1 huffman, row sub     112 ms 13.1 %   113 ms 13.4 %   223 ms 80.5 %
//   level 1, first row sub        37 ms 0.6 %     42 ms 1.6 %    529 ms 84.2 %
//   level 2, first row sub        36 ms 0.6 %     40 ms 1.5 %    583 ms 84.1 %
//   level 3, first row sub        36 ms 0.6 %     41 ms 1.4 %    691 ms 84.0 %
// Run-length with a Sub first row is chosen: a noisy picture, a camera's,
// costs the most, and there it is twice as fast as the default strategy and
// smaller; on smooth pictures it is about as fast and within a percent.

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "png/bands.h"
#include "png/writer.h"
#include "tiff/writer.h"

using namespace cmyg2psd;

namespace {

struct TPicture {
  std::string name;
  int32_t width = 0, height = 0;
  std::vector<TRgb16> rgb;
};

unsigned be16(const std::vector<uint8_t>& b, size_t at) { return unsigned{b[at]} << 8 | b[at + 1]; }
uint32_t be32(const std::vector<uint8_t>& b, size_t at) { return uint32_t{be16(b, at)} << 16 | be16(b, at + 2); }

bool load_psd(const char* path, TPicture& picture) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::vector<uint8_t> bytes;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  if (bytes.size() < 40 || std::memcmp(bytes.data(), "8BPS", 4) != 0 || be16(bytes, 12) != 3 || be16(bytes, 22) != 16)
    return false;
  picture.height = static_cast<int32_t>(be32(bytes, 14));
  picture.width = static_cast<int32_t>(be32(bytes, 18));
  const size_t pixels = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height);
  if (bytes.size() != 40 + 6 * pixels) return false;
  picture.rgb.resize(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    TRgb16& p = picture.rgb[i];
    p.r = static_cast<uint16_t>(be16(bytes, 40 + 2 * i));
    p.g = static_cast<uint16_t>(be16(bytes, 40 + 2 * (pixels + i)));
    p.b = static_cast<uint16_t>(be16(bytes, 40 + 2 * (2 * pixels + i)));
  }
  const char* slash = std::strrchr(path, '/');
  picture.name = slash ? slash + 1 : path;
  return true;
}

struct TSetting {
  std::string name;
  bool tiff;
  uint32_t rows_per_strip;
  TPngCompression png;
  bool bands = false;  // the PNG sink's bands, on this one thread
  TPngBandCompression band{};
};

std::vector<TSetting> settings() {
  std::vector<TSetting> all;
  for (uint32_t rows : {1u, 4u, 16u, 32u, 64u, 128u, 256u, 100000u})
    all.push_back({"tiff rows/strip " + (rows == 100000u ? std::string("all") : std::to_string(rows)), true, rows, {}});
  const struct {
    const char* name;
    int flags;
  } filters[] = {{"none", PNG_FILTER_NONE},
                 {"sub", PNG_FILTER_SUB},
                 {"up", PNG_FILTER_UP},
                 {"none|sub|up", PNG_FAST_FILTERS},
                 {"all", PNG_ALL_FILTERS}};
  for (int level = 0; level <= 3; ++level)
    for (const auto& f : filters) {
      if (level == 0 && f.flags != PNG_FILTER_NONE) continue;  // stored: filters only cost
      all.push_back({"png level " + std::to_string(level) + " filter " + f.name, false, 0,
                     {level, f.flags, Z_DEFAULT_STRATEGY}});
    }
  for (const auto& f : filters) {
    if (f.flags != PNG_FILTER_NONE && f.flags != PNG_FILTER_SUB && f.flags != PNG_FILTER_UP) continue;
    all.push_back({std::string("png level 1 filter ") + f.name + " rle", false, 0, {1, f.flags, Z_RLE}});
    all.push_back({std::string("png level 1 filter ") + f.name + " huffman", false, 0, {1, f.flags, Z_HUFFMAN_ONLY}});
  }
  // The sink's bands of 28 rows, each deflated on its own: the time is one
  // thread's, the sink shares it among the workers.
  const struct {
    const char* name;
    TPngBandCompression c;
  } bands[] = {{"level 1 rle, first row sub", {1, Z_RLE, 1}},
               {"level 1 rle, first row none", {1, Z_RLE, 0}},
               {"level 1 huffman, first row sub", {1, Z_HUFFMAN_ONLY, 1}},
               {"level 1, first row sub", {1, Z_DEFAULT_STRATEGY, 1}},
               {"level 2, first row sub", {2, Z_DEFAULT_STRATEGY, 1}},
               {"level 3, first row sub", {3, Z_DEFAULT_STRATEGY, 1}}};
  for (const auto& b : bands) {
    TSetting s{std::string("png bands ") + b.name, false, 0, {}};
    s.bands = true;
    s.band = b.c;
    all.push_back(s);
  }
  return all;
}

// The picture as the PNG sink writes it, every band on this thread.
bool write_bands(const TSetting& s, const TPicture& p, int fd) {
  TPngWriter w;
  if (!png_begin(w, fd, p.width, p.height, {})) return false;
  const int32_t band_rows = std::max<int32_t>(1, 384 * 1024 / (p.width * 6));
  const uint64_t room_bytes = png_band_head_bytes + static_cast<uint64_t>(band_rows) * png_band_row_room(p.width) +
                              png_band_extra_room;
  std::vector<uint8_t> room(room_bytes);
  TPngDeflater d;
  uint32_t adler = 1;
  for (int32_t y0 = 0; y0 < p.height; y0 += band_rows) {
    const int32_t rows = std::min(band_rows, p.height - y0);
    const bool last = y0 + rows == p.height;
    if (!png_band_begin(d, s.band, p.width, 16, y0 == 0, last, room.data(), room_bytes)) return false;
    png_band_rows(d, p.rgb.data() + static_cast<size_t>(y0) * static_cast<size_t>(p.width), rows);
    png_band_end(d);
    const TPngBandHead head = png_band_head(room.data());
    if (head.failed) return false;
    adler = static_cast<uint32_t>(adler32_combine(adler, head.adler, static_cast<z_off_t>(head.raw_bytes)));
    if (last) png_band_close(room.data(), adler);
    if (!png_chunk_bytes(w, png_band_chunk(room.data()), static_cast<size_t>(head.chunk_bytes))) return false;
  }
  return png_end_chunks(w);
}

// One write of the picture with the setting; the file's size, or -1.
long write_once(const TSetting& s, const TPicture& p, const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  bool ok;
  const auto rows = static_cast<uint32_t>(p.height);
  if (s.tiff) {
    TTiffWriter w;
    ok = tiff_begin_strips(w, fd, p.width, p.height, {}, s.rows_per_strip) && tiff_rows(w, p.rgb.data(), rows) &&
         tiff_end(w);
    tiff_discard(w);
  } else if (s.bands) {
    ok = write_bands(s, p, fd);
  } else {
    TPngWriter w;
    ok = png_begin_compressed(w, fd, p.width, p.height, {}, s.png) && png_rows(w, p.rgb.data(), rows) && png_end(w);
    png_discard(w);
  }
  const off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  return ok ? static_cast<long>(size) : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: formats_bench OUTPUT_DIR [--rounds N] [--only PREFIX] PICTURE.psd ...\n");
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/formats_bench.out";
  int first = 2, rounds = 7;
  std::string only;
  while (first + 1 < argc && (std::strcmp(argv[first], "--rounds") == 0 || std::strcmp(argv[first], "--only") == 0)) {
    if (argv[first][2] == 'r') rounds = std::atoi(argv[first + 1]);
    else only = argv[first + 1];
    first += 2;
  }
  if (rounds < 1 || first >= argc) return 2;
  std::vector<TPicture> pictures;
  for (int i = first; i < argc; ++i) {
    TPicture p;
    if (!load_psd(argv[i], p)) {
      std::fprintf(stderr, "formats_bench: %s is not a 16-bit RGB PSD of cmyg2psd\n", argv[i]);
      return 1;
    }
    pictures.push_back(std::move(p));
  }
  std::vector<TSetting> all;
  for (const TSetting& s : settings())
    if (s.name.compare(0, only.size(), only) == 0) all.push_back(s);
  if (all.empty()) return 2;
  for (const TPicture& p : pictures) {
    std::printf("%s: %d x %d, %zu bytes of samples, %d rounds\n", p.name.c_str(), p.width, p.height,
                p.rgb.size() * 6, rounds);
    std::vector<std::vector<double>> times(all.size());
    std::vector<long> sizes(all.size(), 0);
    write_once(all[0], p, path);  // warm the page cache and the allocator
    for (int round = 0; round < rounds; ++round)
      for (size_t k = 0; k < all.size(); ++k) {
        const size_t i = (k + static_cast<size_t>(round)) % all.size();
        const auto start = std::chrono::steady_clock::now();
        sizes[i] = write_once(all[i], p, path);
        times[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (sizes[i] < 0) {
          std::fprintf(stderr, "formats_bench: %s failed\n", all[i].name.c_str());
          return 1;
        }
      }
    for (size_t i = 0; i < all.size(); ++i)
      std::printf("  %-34s %8.1f ms %10ld bytes %6.1f %%\n", all[i].name.c_str(), median(times[i]), sizes[i],
                  100.0 * static_cast<double>(sizes[i]) / static_cast<double>(p.rgb.size() * 6));
  }
  std::remove(path.c_str());
  return 0;
}
