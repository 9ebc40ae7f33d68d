#include "app/pipeline.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "app/cli.h"
#include "app/messages.h"
#include "app/params.h"
#include "color/interpolate.h"
#include "common/buff.h"
#include "common/file.h"
#include "common/sizes.h"
#include "psd/writer.h"
#include "raw/reader.h"

namespace {

// Opens a regular file for reading and measures it. A directory, pipe or
// device is refused; O_NONBLOCK keeps a FIFO without a writer from hanging
// the open itself.
bool open_input(const char* name, TFile& input, uint64_t& size, struct stat& info) {
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return false;
  }
  input.stream = fdopen(fd, "rb");
  if (!input.stream) {
    ::close(fd);
    return false;
  }
  if (fseeko(input.stream, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(input.stream);
  if (end < 0) return false;
  size = static_cast<uint64_t>(end);
  return true;
}

// Readies a large plane before its first use. Huge pages, where the system
// offers them on request, and prefaulting the rest in one call let a frame's
// planes take a few dozen page faults instead of thousands. Every page of the
// plane is written by the stage that fills it anyway, so the resident size
// does not grow. Either request may be refused; that only costs speed.
void prepare_plane(void* data, uint64_t bytes) {
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  if (bytes < huge) return;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t end = begin + static_cast<uintptr_t>(bytes);
#ifdef MADV_HUGEPAGE
  // Only whole huge pages inside the plane.
  const uintptr_t first_huge = (begin + huge - 1) & ~(huge - 1);
  const uintptr_t end_huge = end & ~(huge - 1);
  if (end_huge > first_huge) madvise(reinterpret_cast<void*>(first_huge), end_huge - first_huge, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (page > 0 && (page & (page - 1)) == 0) {
    const uintptr_t first_page = begin & ~(page - 1);
    madvise(reinterpret_cast<void*>(first_page), end - first_page, MADV_POPULATE_WRITE);
  }
#endif
  (void)end;
}

// Whether name already is the input file, under any name or link.
bool is_same_file(const char* name, const struct stat& input_info) {
  struct stat info;
  return stat(name, &info) == 0 && info.st_dev == input_info.st_dev && info.st_ino == input_info.st_ino;
}

}  // namespace

int run_conversion(int argc, const char* const* argv) {
  TCommandLine cl;
  if (scan_command_line(argc, argv, cl) != TScanResult::run) return 0;

  TFile input;
  uint64_t input_size = 0;
  struct stat input_info {};
  if (!open_input(cl.input_name, input, input_size, input_info)) {
    std::printf(msg::cannot_open, cl.input_name);
    return 0;
  }
  if (cl.verbose) std::printf(msg::input_line, cl.input_name, static_cast<unsigned long long>(input_size));

  TFramePars pars;
  if (!settle_frame_pars(input_size, cl.option_pars, cl.verbose, pars)) return 0;
  settle_matrix();
  if (cl.verbose) print_report(pars);

  TFrameSizes sizes;
  if (!frame_sizes(pars.width, pars.height, sizes)) {
    std::printf(msg::invalid_frame_size, pars.width, pars.height);
    return 0;
  }

  // Zeroed, so rows that neither field reaches read as 0.
  TBuff<uint16_t> samples;
  if (!samples.allocate(sizes.pixels, true)) {
    std::printf(msg::allocation_fault, static_cast<unsigned>(sizes.sample_bytes));
    return 0;
  }
  prepare_plane(samples.data, sizes.sample_bytes);
  if (cl.verbose) std::fputs(msg::reading, stdout);
  if (!read_ccd_data(input.stream, samples.data, pars)) {
    std::fputs(msg::cannot_read, stdout);
    return 0;
  }
  input.close();

  TBuff<TRgb16> rgb;
  if (!rgb.allocate(sizes.pixels, false)) {
    std::printf(msg::allocation_fault, static_cast<unsigned>(sizes.rgb_bytes));
    return 0;
  }
  prepare_plane(rgb.data, sizes.rgb_bytes);
  if (cl.verbose) std::fputs(msg::interpolating, stdout);
  if (!interpolation_mode(cl.mode)(samples.data, rgb.data, pars)) {
    std::fputs(msg::invalid_pattern, stdout);
    return 0;
  }
  samples.release();

  const char* output_name = cl.output_name.c_str();
  if (is_same_file(output_name, input_info)) {
    std::printf(msg::overwrite_input, output_name);
    return 0;
  }
  TFile output;
  if (!output.open(output_name, "wb")) {
    std::printf(msg::cannot_open, output_name);
    return 0;
  }
  if (cl.verbose) std::printf(msg::writing, output_name);
  bool written = write_psd(output.stream, rgb.data, pars.width, pars.height);
  // Only a clean flush and close proves the picture reached the file.
  written = output.close() && written;
  if (!written) {
    std::fputs(msg::cannot_write, stdout);
    return 0;
  }
  if (cl.verbose) std::fputs(msg::ok, stdout);
  return 1;
}
