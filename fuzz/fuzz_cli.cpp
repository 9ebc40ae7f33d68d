// libFuzzer target: the command-line scan and the parameter step.
//
// The input is split at every NUL byte into argument texts (at most 64),
// which follow the program's name. Each argument gets a heap block of
// exactly its length plus the terminator, so AddressSanitizer catches any
// read past its end. After a scan that asks for a run, the parameters are
// settled for three fixed measured sizes (both built-in sizes and one that
// matches no row), the matrix is settled and the verbose report printed;
// then the frame sizes are checked.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/pipeline.h"
#include "common/frame_pars.h"
#include "common/sizes.h"

using namespace cmyg2psd;

namespace {

constexpr size_t max_args = 64;
constexpr uint64_t measured_sizes[] = {2940928, 5865472, 60};

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_cli: contract broken: %s\n", what);
  std::abort();
}

// One exact-size heap copy per argument, freed with the owner.
struct TArgs {
  std::vector<char*> argv;
  ~TArgs() {
    for (char* a : argv) delete[] a;
  }
  void add(const char* text, size_t length) {
    char* a = new char[length + 1];
    std::memcpy(a, text, length);
    a[length] = '\0';
    argv.push_back(a);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The scan prints warnings, the help text and the report; keep the
  // fuzzer's output readable.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TArgs args;
  args.add("cmyg2psd", 8);
  const char* text = reinterpret_cast<const char*>(data);
  size_t start = 0;
  for (size_t i = 0; i <= size && args.argv.size() <= max_args; ++i) {
    if (i == size || data[i] == 0) {
      args.add(text + start, i - start);
      start = i + 1;
    }
  }

  TCommandLine cl;
  const TScanResult result = scan_command_line(static_cast<int>(args.argv.size()), args.argv.data(), cl);
  check(cl.use_lsq_matrix <= 1, "use_lsq_matrix is a flag");
  check(cl.mode >= 0 && cl.mode <= 3, "mode out of range");
  check(cl.verbose <= 1, "verbose is a flag");
  if (result != TScanResult::run) return 0;
  // A batch takes its inputs from the arguments or from standard input; a
  // single run has its one input.
  if (cl.batch)
    check(!cl.inputs.empty() || cl.batch_stdin, "inputs after a batch scan");
  else
    check(cl.input_name != nullptr, "input name after a run scan");

  for (const uint64_t measured : measured_sizes) {
    TFramePars pars;
    if (settle_frame_pars(measured, cl.option_pars, pars) != TResult::ok) continue;
    if (cl.verbose) print_report(stdout, pars, settle_matrix(cl.use_lsq_matrix != 0));
    TFrameSizes sizes;
    if (frame_size_ok(pars.width, pars.height, cl.format)) {
      check(frame_sizes(pars.width, pars.height, sizes), "a size that passes fits");
      check(sizes.pixels == uint64_t(uint32_t(pars.width)) * uint32_t(pars.height), "pixel count");
      check(sizes.rgb_bytes <= max_rgb_bytes, "RGB plane limit");
    }
  }
  return 0;
}
