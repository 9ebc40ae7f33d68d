// cmyg-master: combines raw frames of one geometry (or FITS images of its
// size), sample by sample, into a FITS master frame of 32-bit floats, band
// by band, so that any number of frames takes a few bands of memory each.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/signals.h"
#include "cmyg2psd/version.h"
#include "color/pattern.h"
#include "common/buff.h"
#include "common/frame_pars.h"
#include "common/output.h"
#include "common/sizes.h"
#include "common/write_all.h"
#include "fits/image_reader.h"
#include "fits/master.h"
#include "fits/writer.h"
#include "master/combine.h"
#include "raw/reader.h"

using namespace cmyg2psd;

namespace {

// Every text the program prints, in one place.
namespace text {
constexpr const char* error = "cmyg-master: error: ";
constexpr const char* see_help = " (see cmyg-master --help)";
constexpr const char* unknown_switch = "unknown switch: %s\n";
constexpr const char* invalid_switch = "invalid switch: %s";
constexpr const char* no_kind = "--kind=bias|dark|flat is needed";
constexpr const char* no_output = "--output=FILE is needed";
constexpr const char* no_inputs = "no input frames";
constexpr const char* cannot_open = "%s: can not open";
constexpr const char* too_many_open = "%s: too many inputs open at once, the limit is %llu files (ulimit -n)";
constexpr const char* not_regular = "%s: not a regular file";
constexpr const char* geometry = "%s: %s";
constexpr const char* bad_size = "%s: invalid frame size %dx%d";
constexpr const char* bad_pattern = "%s: invalid cfa_pattern";
constexpr const char* cannot_read = "%s: can not read ccd data";
constexpr const char* mismatch = "%s: %dx%d %.4s, not the %dx%d %.4s of %s";
constexpr const char* fits_pattern = "FITS";  // in place of a pattern, which a FITS image has not
constexpr const char* fits_fault = "%s %s";
constexpr const char* not_flat = "%s: its median is %g, not above 0: not a flat";
constexpr const char* output_is_input = "%s is one of the inputs";
constexpr const char* not_a_picture = "%s: can not overwrite a file that is neither empty nor a picture";
constexpr const char* cannot_write = "can not write %s";
constexpr const char* no_memory = "out of memory";
constexpr const char* no_fitsio = "can not load CFITSIO";
constexpr const char* written = "%s: %s master of %zu frames by %s, %dx%d\n";
}  // namespace text

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// The memory a band may take, the rows of all frames and the master's
// together; a band is at least one row.
constexpr uint64_t band_budget = uint64_t{12} << 20;

void print_usage() {
  std::fputs(
      "usage: cmyg-master [geometry switches] --kind=bias|dark|flat --output=FILE\n"
      "                   [--combine=median|mean|sigma-clip] [--sigma=K] [--iterations=N]\n"
      "                   [--clip-centre=median|mean] [--clip-spread=std|mad-std] INPUT...\n"
      "Combines raw frames of one geometry, or FITS images of its width and height\n"
      "(16-bit or 32-bit float), sample by sample, into a FITS master frame of\n"
      "32-bit floats.\n"
      "geometry switches, as for cmyg2psd (each file's size selects a built-in\n"
      "geometry as there):\n"
      "  -w:N -h:N -c:PPPP -b0:N -n0:N -b1:N -n1:N\n"
      "options:\n"
      "  --kind=bias|dark|flat  what the frames are; each flat is first scaled to\n"
      "              the mean of all the frames' medians\n"
      "  --combine=median|mean|sigma-clip  per sample (median - is default); the\n"
      "              median of an even count is the mean of the two middle values\n"
      "  --sigma=K   sigma-clip keeps the values within centre +- K standard\n"
      "              deviations (3 - is default)\n"
      "  --iterations=N  rounds of clipping at most, 1..100 (5 - is default)\n"
      "  --clip-centre=median|mean  the centre of the clipping (median - is default)\n"
      "  --clip-spread=std|mad-std  its standard deviation: about the mean (std - is\n"
      "              default), or 1.4826 times the median absolute deviation\n"
      "  --output=FILE  the FITS master, replaced only once it is whole\n"
      "  --help      print this help\n"
      "  --version   print the version\n"
      "exit status: 0 when the master was written, 1 when an input or the output\n"
      "failed, 2 for a bad command line.\n",
      stdout);
}

[[noreturn]] void fail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fail(int status, const char* format, ...) {
  std::fputs(text::error, stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  if (status == exit_usage) std::fputs(text::see_help, stderr);
  std::fputc('\n', stderr);
  std::exit(status);
}

struct TOptions {
  TFramePars option_pars = no_frame_pars();
  TMasterOptions master;
  bool kind_given = false;
  const char* output = nullptr;
  std::vector<const char*> inputs;
};

// The value of --name=VALUE, or null when arg is not that option.
const char* long_value(const char* arg, const char* name) {
  const size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

// One of names, by its index.
template <typename T, size_t N>
bool pick(const char* value, const char* const (&names)[N], T& out) {
  for (size_t k = 0; k < N; ++k)
    if (std::strcmp(value, names[k]) == 0) {
      out = static_cast<T>(k);
      return true;
    }
  return false;
}

bool scan_long(const char* arg, TOptions& opt) {
  static const char* const kinds[] = {"bias", "dark", "flat"};
  static const char* const combines[] = {"median", "mean", "sigma-clip"};
  static const char* const centres[] = {"median", "mean"};
  static const char* const spreads[] = {"std", "mad-std"};
  TMasterOptions& m = opt.master;
  if (const char* v = long_value(arg, "--kind")) {
    opt.kind_given = pick(v, kinds, m.kind);
    return opt.kind_given;
  }
  if (const char* v = long_value(arg, "--combine")) return pick(v, combines, m.combine);
  if (const char* v = long_value(arg, "--clip-centre")) return pick(v, centres, m.centre);
  if (const char* v = long_value(arg, "--clip-spread")) return pick(v, spreads, m.spread);
  if (const char* v = long_value(arg, "--sigma")) {
    char* end = nullptr;
    const double k = std::strtod(v, &end);
    if (*v == '\0' || *end != '\0' || !std::isfinite(k) || !(k > 0) || k > 1e6) return false;
    m.sigma = k;
    return true;
  }
  if (const char* v = long_value(arg, "--iterations")) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*v < '0' || *v > '9' || *end != '\0' || n < 1 || n > 100) return false;
    m.iterations = static_cast<int>(n);
    return true;
  }
  if (const char* v = long_value(arg, "--output")) {
    if (*v == '\0') return false;
    opt.output = v;
    return true;
  }
  return false;
}

bool is_long_known(const char* arg) {
  for (const char* name : {"--kind", "--combine", "--clip-centre", "--clip-spread", "--sigma", "--iterations", "--output"}) {
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) == 0 && (arg[n] == '=' || arg[n] == '\0')) return true;
  }
  return false;
}

TOptions scan(int argc, char** argv) {
  TOptions opt;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-?") == 0) {
      print_usage();
      std::exit(std::fflush(stdout) == 0 ? exit_ok : exit_failed);
    }
    if (std::strcmp(arg, "--version") == 0) {
      std::printf("cmyg-master %s\n", CMYG2PSD_VERSION);
      std::exit(std::fflush(stdout) == 0 ? exit_ok : exit_failed);
    }
    if (arg[0] != '-') {
      opt.inputs.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      if (scan_long(arg, opt)) continue;
      if (is_long_known(arg)) fail(exit_usage, text::invalid_switch, arg);
    } else if (scan_geometry_switch(arg, opt.option_pars, stderr)) {
      continue;
    }
    // An option this program does not know might change what the master
    // is: the run ends before anything is read.
    std::fprintf(stderr, text::unknown_switch, arg);
    std::exit(exit_usage);
  }
  if (!opt.kind_given) fail(exit_usage, "%s", text::no_kind);
  if (!opt.output) fail(exit_usage, "%s", text::no_output);
  if (opt.inputs.empty()) fail(exit_usage, "%s", text::no_inputs);
  return opt;
}

// Many inputs need many descriptors: the soft limit goes up to the hard one.
void raise_descriptor_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

unsigned long long descriptor_limit() {
  struct rlimit limit;
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<unsigned long long>(limit.rlim_cur) : 0;
}

struct TInput {
  const char* name = nullptr;
  int fd = -1;
  uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  TFramePars pars{};
  bool fits = false;  // a FITS image, read through fits_image
  TFitsImageFile fits_image;
};

// Closes every input however the run ends.
struct TInputs {
  std::vector<TInput> list;
  TInputs() = default;
  TInputs(const TInputs&) = delete;
  TInputs& operator=(const TInputs&) = delete;
  ~TInputs() { close_all(); }
  void close_all() {
    for (TInput& in : list) {
      if (in.fd >= 0) ::close(in.fd);
      if (in.fits) close_fits_image(in.fits_image);
      in.fd = -1;
      in.fits = false;
    }
  }
};

// The text of a library result's message, without "error: " and the line end.
std::string result_text(TResult result) {
  std::string t = format_result(result, {});
  if (t.compare(0, 7, "error: ") == 0) t.erase(0, 7);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

bool is_fits(int fd) {
  uint8_t head[80];
  ssize_t n = 0;
  do {
    n = pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && looks_like_fits(head, static_cast<uint64_t>(n));
}

// A FITS image: its own width and height, no pattern.
void open_fits_input(TInput& in) {
  // The image is read by name; the descriptor was only to know the file.
  ::close(in.fd);
  in.fd = -1;
  std::string reason;
  if (!open_fits_image(in.name, in.fits_image, reason)) fail(exit_failed, text::fits_fault, in.name, reason.c_str());
  in.fits = true;
  in.pars = no_frame_pars();
  in.pars.width = in.fits_image.width;
  in.pars.height = in.fits_image.height;
  std::memcpy(in.pars.cfa_pattern, text::fits_pattern, 4);
}

// Opens and checks one input: a FITS image, or a regular raw file whose
// fields fit it, in a geometry settled from its size and the switches as
// cmyg2psd settles it.
// False when no descriptor is left for it, which the caller reports once it
// has closed the others.
bool open_input(const char* name, const TFramePars& option_pars, TInput& in) {
  in.name = name;
  in.fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in.fd < 0) {
    if (errno == EMFILE || errno == ENFILE) return false;
    fail(exit_failed, text::cannot_open, name);
  }
  struct stat info;
  if (fstat(in.fd, &info) != 0) fail(exit_failed, text::cannot_open, name);
  if (!S_ISREG(info.st_mode)) fail(exit_failed, text::not_regular, name);
  in.size = static_cast<uint64_t>(info.st_size);
  in.dev = info.st_dev;
  in.ino = info.st_ino;
  if (is_fits(in.fd)) {
    open_fits_input(in);
    return true;
  }
  const TResult settled = settle_frame_pars(in.size, option_pars, in.pars);
  if (settled != TResult::ok) fail(exit_failed, text::geometry, name, result_text(settled).c_str());
  TFrameSizes sizes;
  if (in.pars.width <= 0 || in.pars.height <= 0 || !frame_sizes(in.pars.width, in.pars.height, sizes))
    fail(exit_failed, text::bad_size, name, in.pars.width, in.pars.height);
  int filters[4];
  if (!decode_pattern(in.pars.cfa_pattern, filters)) fail(exit_failed, text::bad_pattern, name);
  if (!fields_fit(in.pars, in.size)) fail(exit_failed, text::cannot_read, name);
  return true;
}

// The band's rows of one frame as floats.
struct TBandReader {
  TBuff<uint16_t> samples;
  TBuff<uint8_t> scratch;

  // Rows r0 .. r1 - 1 of the frame into out; a short or changed raw file,
  // or a FITS image that cannot be read, ends the run with its message,
  // the new output removed first.
  void read(TInput& in, int32_t r0, int32_t r1, float* out, TOutput* output = nullptr) {
    std::string reason;
    bool ok = true;
    if (in.fits) {
      ok = read_fits_rows(in.fits_image, r0, r1 - r0, out, reason);
    } else {
      const TRawSource source{in.fd, nullptr, in.size};
      ok = read_plane_rows(source, in.pars, r0, r1, samples.data, scratch);
      const size_t n = static_cast<size_t>(plane_elements(static_cast<uint64_t>(in.pars.width),
                                                          static_cast<uint64_t>(r1 - r0)));
      for (size_t i = 0; ok && i < n; ++i) out[i] = samples.data[i];
    }
    if (ok) return;
    if (output) discard_output(*output);
    if (in.fits) fail(exit_failed, text::fits_fault, in.name, reason.c_str());
    fail(exit_failed, text::cannot_read, in.name);
  }
};

// Each frame's exact median, each in two passes over its bands.
std::vector<double> medians(std::vector<TInput>& inputs, int32_t band_rows, TBandReader& reader, float* rows) {
  const TFramePars pars = inputs.front().pars;
  std::vector<double> result;
  for (TInput& in : inputs) {
    TMedianFinder finder;
    for (int pass = 1; pass <= 2; ++pass) {
      for (int32_t r0 = 0; r0 < pars.height; r0 += band_rows) {
        const int32_t r1 = std::min(pars.height, r0 + band_rows);
        reader.read(in, r0, r1, rows);
        finder.add(rows, static_cast<size_t>(plane_elements(static_cast<uint64_t>(pars.width),
                                                            static_cast<uint64_t>(r1 - r0))));
      }
      if (pass == 1 && !finder.next_pass()) fail(exit_failed, text::cannot_read, in.name);
    }
    result.push_back(finder.median());
  }
  return result;
}

const char* kind_word(TMasterFrameKind kind) {
  return kind == TMasterFrameKind::bias ? "bias" : kind == TMasterFrameKind::dark ? "dark" : "flat";
}

const char* combine_word(TCombine combine) {
  return combine == TCombine::median ? "median" : combine == TCombine::mean ? "mean" : "sigma-clip";
}

}  // namespace

int main(int argc, char** argv) {
  // A signal removes the new file before the run ends; past a file size
  // limit a write fails and the new file goes.
  install_signal_cleanup();
  raise_descriptor_limit();
  const TOptions opt = scan(argc, argv);

  TInputs inputs;
  inputs.list.resize(opt.inputs.size());
  for (size_t i = 0; i < opt.inputs.size(); ++i) {
    if (!open_input(opt.inputs[i], opt.option_pars, inputs.list[i])) {
      // Closed first, so the message and whatever runs at exit have room.
      inputs.close_all();
      fail(exit_failed, text::too_many_open, opt.inputs[i], descriptor_limit());
    }
    const TFramePars& a = inputs.list.front().pars;
    const TFramePars& b = inputs.list[i].pars;
    if (a.width != b.width || a.height != b.height ||
        (!inputs.list.front().fits && !inputs.list[i].fits && std::memcmp(a.cfa_pattern, b.cfa_pattern, 4) != 0))
      fail(exit_failed, text::mismatch, opt.inputs[i], b.width, b.height, b.cfa_pattern, a.width, a.height,
           a.cfa_pattern, opt.inputs[0]);
  }
  struct stat out_info;
  if (stat(opt.output, &out_info) == 0)
    for (const TInput& in : inputs.list)
      if (in.dev == out_info.st_dev && in.ino == out_info.st_ino) fail(exit_failed, text::output_is_input, opt.output);
  if (check_output(opt.output, nullptr) != TResult::ok) fail(exit_failed, text::not_a_picture, opt.output);

  const TFramePars pars = inputs.list.front().pars;
  const size_t count = inputs.list.size();
  const uint64_t width = static_cast<uint64_t>(pars.width);
  // A row of the band: a float of each frame, the master's float and its
  // four bytes, and the 16-bit samples a raw frame is read into.
  const uint64_t per_row = width * (4 * static_cast<uint64_t>(count) + 4 + 4 + 2);
  const int32_t band_rows = static_cast<int32_t>(
      std::clamp<uint64_t>(band_budget / per_row, 1, static_cast<uint64_t>(pars.height)));
  const size_t band_samples = static_cast<size_t>(plane_elements(width, static_cast<uint64_t>(band_rows)));

  TBandReader reader;
  std::vector<float> band, out;
  std::vector<uint8_t> bytes;
  std::vector<const float*> rows(count);
  if (!reader.samples.allocate(band_samples, false) ||
      !reader.scratch.allocate(plane_rows_scratch_bytes(pars, band_rows), false))
    fail(exit_failed, "%s", text::no_memory);
  try {
    band.resize(band_samples * count);
    out.resize(band_samples);
    bytes.resize(band_samples * 4);
  } catch (const std::bad_alloc&) {
    fail(exit_failed, "%s", text::no_memory);
  }
  for (size_t i = 0; i < count; ++i) rows[i] = band.data() + i * band_samples;

  TMasterHeader header;
  header.width = pars.width;
  header.height = pars.height;
  header.options = opt.master;
  header.frames = count;
  std::vector<double> scales;
  if (opt.master.kind == TMasterFrameKind::flat) {
    const std::vector<double> m = medians(inputs.list, band_rows, reader, band.data());
    size_t bad = 0;
    if (!flat_scales(m, scales, bad)) fail(exit_failed, text::not_flat, inputs.list[bad].name, m[bad]);
    double sum = 0;
    for (const double v : m) sum += v;
    header.flat_level = sum / static_cast<double>(count);
  }

  const std::vector<uint8_t> head = fits_master_header(header);
  if (head.empty()) fail(exit_failed, "%s", text::no_fitsio);
  const uint64_t data_bytes = plane_elements(width, static_cast<uint64_t>(pars.height)) * 4;
  const uint64_t padding = fits_master_padding(pars.width, pars.height);
  TOutput output;
  if (!open_output(opt.output, nullptr, head.size() + data_bytes + padding, output))
    fail(exit_failed, text::cannot_write, opt.output);
  if (!output.temp_name.empty()) set_cleanup_name(0, output.temp_name.c_str());
  bool ok = write_all(output.fd, head.data(), head.size());
  std::vector<double> scratch;
  for (int32_t r0 = 0; ok && r0 < pars.height; r0 += band_rows) {
    const int32_t r1 = std::min(pars.height, r0 + band_rows);
    const size_t n = static_cast<size_t>(plane_elements(width, static_cast<uint64_t>(r1 - r0)));
    for (size_t i = 0; i < count; ++i) {
      reader.read(inputs.list[i], r0, r1, band.data() + i * band_samples, &output);
    }
    combine_band(rows.data(), count, n, scales.empty() ? nullptr : scales.data(), opt.master, out.data(), scratch);
    put_fits_floats(out.data(), n, bytes.data());
    ok = write_all(output.fd, bytes.data(), n * 4);
  }
  if (ok) {
    const std::vector<uint8_t> zeros(static_cast<size_t>(padding), 0);
    ok = write_all(output.fd, zeros.data(), zeros.size());
  }
  ok = ok && commit_output(output);
  if (!ok) discard_output(output);
  clear_cleanup_name(0);
  if (!ok) fail(exit_failed, text::cannot_write, opt.output);
  std::printf(text::written, opt.output, kind_word(opt.master.kind), count, combine_word(opt.master.combine),
              pars.width, pars.height);
  return std::fflush(stdout) == 0 ? exit_ok : exit_failed;
}
