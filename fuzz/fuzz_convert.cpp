// libFuzzer target: one whole conversion of a fuzzer-made frame, through the
// library's file path (the one the command line takes) and its in-memory
// path, which must agree.
//
// Input: a 26-byte frame description, then the raw file's bytes.
//   0..1   width   (signed 16 bits, little-endian: up to the PSD limit and past it)
//   2      height  (signed byte: wide frames, but few rows, so each run stays
//          small enough to write and compare quickly)
//   3      picture format (byte % 4: PSD, TIFF, PNG, FITS)
//   4..7   cfa_pattern, four bytes as given
//   8..11  field 0 offset  (32 bits, little-endian, any value)
//   12..15 field 0 rows
//   16..19 field 1 offset
//   20..23 field 1 rows
//   24     interpolation mode (byte % 3)
//   25     bit 0: matrix choice, set keeps the LSQ matrix (-m:0);
//          bits 1-2: threads (1 + value); bit 3: a profile in the PSD;
//          bit 4: the mosaic (one grey channel); bit 5: a deflate TIFF
// A shorter input is ignored.
//
// Besides the sanitizers' own checks it aborts when a stage breaks its
// contract: a written picture whose size, prefix or samples are not the
// ones the frame and the in-memory conversion call for (TIFF and PNG are
// decoded by libtiff and libpng), a result that differs between the paths,
// or a new file left behind after a failure.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>
#include <tiffio.h>

#include "common/buff.h"
#include "common/frame_pars.h"
#include "common/sizes.h"
#include "psd/writer.h"

using namespace cmyg2psd;

namespace {

constexpr size_t header_bytes = 26;

int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}

int16_t le16(const uint8_t* p) { return static_cast<int16_t>(uint16_t{p[0]} | uint16_t(p[1] << 8)); }

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_convert: contract broken: %s\n", what);
  std::abort();
}

std::string work_dir;

// The entries of the work directory besides . and ..
int entries() {
  DIR* dir = opendir(work_dir.c_str());
  check(dir != nullptr, "work directory");
  int n = 0;
  while (const dirent* e = readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  closedir(dir);
  return n;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  check(f != nullptr, "written picture");
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

// The samples of a TIFF as the program writes it: 16-bit RGB, interleaved
// (or grey: channels 1), in strips, uncompressed or deflated; empty when
// libtiff cannot read them all.
std::vector<uint16_t> tiff_samples(const std::string& path, uint64_t pixels, uint64_t channels) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  std::vector<uint16_t> samples;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return samples;
  samples.resize(pixels * channels);
  auto* at = reinterpret_cast<uint8_t*>(samples.data());
  const auto total = static_cast<tmsize_t>(samples.size() * 2);
  tmsize_t done = 0;
  for (uint32_t strip = 0; strip < TIFFNumberOfStrips(t) && done < total; ++strip) {
    const tmsize_t n = TIFFReadEncodedStrip(t, strip, at + done, total - done);
    if (n < 0) break;
    done += n;
  }
  TIFFClose(t);
  if (done != total) samples.clear();
  return samples;
}

// The samples of a 16-bit RGB (or grey: channels 1) PNG in the host's
// order; empty on a failure.
std::vector<uint16_t> png_samples(const std::string& path, uint64_t pixels, int32_t width, uint64_t channels) {
  std::vector<uint16_t> samples;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return samples;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::fclose(f);
    return samples;
  }
  samples.resize(pixels * channels);
  if (setjmp(png_jmpbuf(png))) {
    samples.clear();
  } else {
    png_init_io(png, f);
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(png, info);
    check(png_get_bit_depth(png, info) == 16 &&
              png_get_color_type(png, info) == (channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB),
          "PNG type");
    png_set_swap(png);
    const uint64_t rows = pixels / static_cast<uint64_t>(width);
    for (uint64_t y = 0; y < rows; ++y)
      png_read_row(png, reinterpret_cast<png_bytep>(samples.data() + y * static_cast<uint64_t>(width) * channels),
                   nullptr);
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return samples;
}

// The samples of a FITS as the program writes it: a header of 2880-byte
// blocks ending in an END card, then the planes red, green and blue of
// big-endian values less 32768; empty when it is not that.
std::vector<uint16_t> fits_samples(const std::string& path, uint64_t pixels, uint64_t channels) {
  const std::vector<uint8_t> bytes = read_all(path);
  std::vector<uint16_t> samples;
  size_t data = 0;
  for (size_t at = 0; at + 80 <= bytes.size(); at += 80)
    if (std::memcmp(bytes.data() + at, "END     ", 8) == 0) {
      data = (at / 2880 + 1) * 2880;
      break;
    }
  if (data == 0 || bytes.size() < data + 2 * channels * pixels || (bytes.size() - data) % 2880 != 0) return samples;
  samples.resize(pixels * channels);
  for (uint64_t c = 0; c < channels; ++c)
    for (uint64_t i = 0; i < pixels; ++i) {
      const uint8_t* at = bytes.data() + data + 2 * (c * pixels + i);
      samples[channels * i + c] = static_cast<uint16_t>((at[0] << 8 | at[1]) ^ 0x8000);
    }
  return samples;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/fuzz-convert-XXXXXX";
  check(mkdtemp(pattern) != nullptr, "mkdtemp");
  work_dir = pattern;
  // Every run leaves it empty; it goes with the process.
  std::atexit([] { rmdir(work_dir.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < header_bytes) return 0;
  const uint8_t* h = data;
  TConvertOptions options;
  options.option_pars.width = le16(h);
  options.option_pars.height = static_cast<int8_t>(h[2]);
  std::memcpy(options.option_pars.cfa_pattern, h + 4, 4);
  options.option_pars.field[0] = {le32(h + 8), le32(h + 12)};
  options.option_pars.field[1] = {le32(h + 16), le32(h + 20)};
  options.mode = h[24] % 3;
  options.use_lsq_matrix = (h[25] & 1) != 0;
  options.threads = 1 + ((h[25] >> 1) & 3);
  options.profile = (h[25] & 8) != 0;
  const TFormat formats[] = {TFormat::psd, TFormat::tiff, TFormat::png, TFormat::fits};
  options.format = formats[h[3] % 4];
  options.mosaic = (h[25] & 16) != 0;
  options.deflate = (h[25] & 32) != 0 && options.format == TFormat::tiff;
  const uint64_t channels = options.mosaic ? 1 : 3;

  const uint8_t* raw = data + header_bytes;
  const size_t raw_size = size - header_bytes;

  // The raw file, as the command line would name it.
  const int fd = memfd_create("raw", MFD_CLOEXEC);
  check(fd >= 0, "memfd_create");
  check(raw_size == 0 || write(fd, raw, raw_size) == static_cast<ssize_t>(raw_size), "raw file");
  const std::string input = "/proc/self/fd/" + std::to_string(fd);
  const std::string output = work_dir + "/out.psd";

  TFileConversion conversion;
  const TResult result = convert_file(input.c_str(), output.c_str(), options, conversion);
  const TFramePars& pars = conversion.pars;

  // The same frame in memory, where the same checks must end the same way.
  TFramePars settled;
  const TResult settled_result = settle_frame_pars(raw_size, options.option_pars, settled);
  TResult memory_result = settled_result;
  TBuff<TRgb16> rgb;
  TBuff<uint16_t> plane;
  TFrameSizes sizes{};
  if (settled_result == TResult::ok) {
    check(std::memcmp(&settled, &pars, sizeof pars) == 0, "settled parameters differ");
    if (!frame_size_ok(pars.width, pars.height, options.format)) {
      memory_result = TResult::invalid_frame_size;
    } else {
      check(frame_sizes(pars.width, pars.height, sizes), "frame sizes");
      if (options.mosaic) {
        check(plane.allocate(sizes.pixels, false), "sample plane");
        memory_result = convert_mosaic(raw, raw_size, pars, plane.data, sizes.pixels, options.threads);
      } else {
        check(rgb.allocate(sizes.pixels, false), "RGB plane");
        memory_result = convert_frame(raw, raw_size, pars, options.mode, settle_matrix(options.use_lsq_matrix),
                                      rgb.data, sizes.pixels, options.threads);
      }
    }
  }
  check(result == memory_result, "file and memory conversions end differently");

  // The in-memory value of channel c of pixel i.
  auto expected = [&](uint64_t i, uint64_t c) -> uint16_t {
    if (options.mosaic) return plane.data[i];
    return c == 0 ? rgb.data[i].r : c == 1 ? rgb.data[i].g : rgb.data[i].b;
  };
  if (result == TResult::ok && options.format != TFormat::psd) {
    check(entries() == 1, "a picture and nothing else");
    const std::vector<uint16_t> samples =
        options.format == TFormat::tiff   ? tiff_samples(output, sizes.pixels, channels)
        : options.format == TFormat::fits ? fits_samples(output, sizes.pixels, channels)
                                          : png_samples(output, sizes.pixels, pars.width, channels);
    check(samples.size() == sizes.pixels * channels, "the picture decodes");
    for (uint64_t i = 0; i < sizes.pixels; ++i)
      for (uint64_t c = 0; c < channels; ++c)
        check(samples[channels * i + c] == expected(i, c), "a sample differs from the in-memory conversion");
    unlink(output.c_str());
  } else if (result == TResult::ok) {
    check(entries() == 1, "a picture and nothing else");
    const std::vector<uint8_t> psd = read_all(output);
    // A mosaic carries no profile.
    const bool profile = options.profile && !options.mosaic;
    const std::vector<uint8_t> prefix = psd_prefix(pars.width, pars.height,
                                                   profile ? linear_srgb_profile() : std::vector<uint8_t>{}, 16,
                                                   static_cast<int>(channels));
    check(psd.size() == prefix.size() + 2 * channels * sizes.pixels, "picture size");
    check(std::memcmp(psd.data(), prefix.data(), prefix.size()) == 0, "prefix");
    // Each channel plane holds the in-memory pixels, big-endian.
    const uint8_t* planes = psd.data() + prefix.size();
    for (uint64_t i = 0; i < sizes.pixels; ++i) {
      for (uint64_t c = 0; c < channels; ++c) {
        const uint8_t* at = planes + 2 * (c * sizes.pixels + i);
        check((at[0] << 8 | at[1]) == expected(i, c), "a sample differs from the in-memory conversion");
      }
    }
    unlink(output.c_str());
  }
  check(entries() == 0, "a file left behind");
  close(fd);
  return 0;
}
