#include "app/pipeline.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/cli.h"
#include "app/messages.h"
#include "app/signals.h"

namespace cmyg2psd {

void print_report(FILE* out, const TFramePars& pars, const TCmygMatrix& matrix) {
  std::fputs(msg::report_header, out);
  std::fprintf(out, msg::report_width, static_cast<unsigned>(pars.width));
  std::fprintf(out, msg::report_height, static_cast<unsigned>(pars.height));
  std::fprintf(out, msg::report_pattern, pars.cfa_pattern);
  std::fprintf(out, msg::report_field0, static_cast<unsigned>(pars.field[0].offset),
               static_cast<unsigned>(pars.field[0].rows));
  std::fprintf(out, msg::report_field1, static_cast<unsigned>(pars.field[1].offset),
               static_cast<unsigned>(pars.field[1].rows));
  const char* const formats[3] = {msg::report_row_r, msg::report_row_g, msg::report_row_b};
  for (int c = 0; c < 3; ++c) {
    const auto& k = matrix[c];
    std::fprintf(out, formats[c], static_cast<double>(k[0]), static_cast<double>(k[1]), static_cast<double>(k[2]),
                static_cast<double>(k[3]));
  }
}

namespace {

struct TRun {
  const TCommandLine& cl;
};

// The progress lines of -v, as each step is reached, and the name a signal
// must remove.
void on_step(void* context, TStep step, const TFileConversion& conversion) {
  const TCommandLine& cl = static_cast<TRun*>(context)->cl;
  const bool verbose = cl.verbose != 0;
  FILE* const out = cl.messages;
  switch (step) {
    case TStep::input_measured:
      if (verbose)
        std::fprintf(out, msg::input_line, cl.input_name, static_cast<unsigned long long>(conversion.input_size));
      break;
    case TStep::looked_up:
      if (verbose)
        std::fprintf(out, conversion.found_default ? msg::found_defaults : msg::not_found_defaults,
                    static_cast<unsigned long long>(conversion.input_size));
      break;
    case TStep::settled:
      if (verbose) print_report(out, conversion.pars, conversion.matrix);
      break;
    case TStep::reading:
      if (verbose) std::fputs(msg::reading, out);
      break;
    case TStep::interpolating:
      if (verbose) std::fputs(msg::interpolating, out);
      break;
    case TStep::writing:
      if (!conversion.temp_name.empty()) set_cleanup_name(conversion.temp_name.c_str());
      if (verbose) std::fprintf(out, msg::writing, cl.output_name.c_str());
      break;
    case TStep::temp_name_gone: clear_cleanup_name(); break;
  }
}

// The one message of a failed conversion; in a batch after the input's name.
void print_failure(TResult result, const TCommandLine& cl, const TFileConversion& conversion) {
  TMessageValues values;
  values.input = cl.input_name;
  values.output = cl.output_name.c_str();
  values.width = conversion.pars.width;
  values.height = conversion.pars.height;
  values.failed_allocation = conversion.failed_allocation;
  values.format = cl.format;
  values.master = conversion.master.c_str();
  values.reason = conversion.master_reason.c_str();
  const std::string text = format_result(result, values);
  if (cl.batch)
    std::fprintf(cl.messages, msg::batch_failure, cl.input_name, text.c_str());
  else
    std::fwrite(text.data(), 1, text.size(), cl.messages);
}

// The name two outputs share when they are one file: the directory as the
// system resolves it, where it exists, and the base name.
std::string output_key(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved)) return std::string(resolved) + "/" + base;
  return name;
}

// Starts the system reading a frame into its cache, so the next frame's
// read overlaps the conversion and the write of this one.
void read_ahead(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  ::close(fd);
}

// The line on a terminal's standard error that tells how far a batch is.
struct TProgress {
  bool on = false;
  bool shown = false;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  void show(size_t done, size_t total) {
    if (!on) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0.0;
    const unsigned whole = left < 1e9 ? static_cast<unsigned>(left + 0.5) : 999999999u;
    std::fputs("\r", stderr);
    std::fprintf(stderr, msg::progress, static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), rate,
                 whole / 60, whole % 60);
    std::fputs("\033[K", stderr);
    std::fflush(stderr);
    shown = true;
  }
  // Before any message, so none lands after the line's text.
  void hide() {
    if (!shown) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown = false;
  }
};

int run_batch(TCommandLine& cl, const TConvertOptions& options, int written_status, int failed_status) {
  std::vector<std::string> names(cl.inputs.begin(), cl.inputs.end());
  if (cl.batch_stdin) {
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) names.push_back(line);
    }
  }
  if (names.empty()) {
    std::fputs(msg::input_missing, cl.messages);
    return failed_status;
  }
  // Two inputs whose pictures would land in one file: refused before any
  // work, since the second would silently replace the first.
  std::vector<std::string> outputs;
  outputs.reserve(names.size());
  std::unordered_map<std::string, size_t> taken;
  for (size_t i = 0; i < names.size(); ++i) {
    outputs.push_back(batch_output_name(names[i].c_str(), cl));
    const auto placed = taken.emplace(output_key(outputs.back()), i);
    if (!placed.second) {
      std::fprintf(cl.messages, msg::outputs_collide, names[placed.first->second].c_str(), names[i].c_str(),
                   outputs.back().c_str());
      return failed_status;
    }
  }
  TProgress progress;
  progress.on = !cl.quiet && ::isatty(STDERR_FILENO) == 1;
  size_t written = 0;
  TRun run{cl};
  for (size_t i = 0; i < names.size(); ++i) {
    if (i + 1 < names.size()) read_ahead(names[i + 1]);
    cl.input_name = names[i].c_str();
    cl.output_name = outputs[i];
    if (cl.verbose) progress.hide();
    TFileConversion conversion;
    const TResult result =
        convert_file(cl.input_name, cl.output_name.c_str(), options, conversion, TObserver{on_step, &run});
    if (result == TResult::ok) {
      ++written;
      if (cl.verbose) std::fputs(msg::ok, cl.messages);
    } else {
      progress.hide();
      print_failure(result, cl, conversion);
    }
    progress.show(i + 1, names.size());
  }
  progress.hide();
  std::fprintf(cl.messages, msg::batch_summary, static_cast<unsigned long long>(written),
               static_cast<unsigned long long>(names.size()));
  return written == names.size() ? written_status : failed_status;
}

}  // namespace

int run_conversion(int argc, const char* const* argv) {
  TCommandLine cl;
  cl.messages = message_stream(argc, argv);
  const TScanResult scanned = scan_command_line(argc, argv, cl);
  if (scanned == TScanResult::bad_option) return asks_common_status(argc, argv) ? 1 : 0;
  // Success is 1 and failure 0, unless --common-status asks for the usual
  // convention; help and version are 0 either way.
  const int written_status = cl.common_status ? 0 : 1;
  const int failed_status = cl.common_status ? 1 : 0;
  if (scanned == TScanResult::help || scanned == TScanResult::version) return 0;
  if (scanned != TScanResult::run) return failed_status;

  TConvertOptions options;
  options.option_pars = cl.option_pars;
  options.mode = cl.mode;
  options.use_lsq_matrix = cl.use_lsq_matrix != 0;
  options.threads = cl.threads;
  options.format = cl.format;
  options.profile = cl.profile;
  options.render = cl.render;
  options.calibration = cl.calibration;
  // A batch reads its masters once, not once a frame.
  if (cl.batch) options.calibration.cache = make_calibration_cache();
  if (cl.batch) return run_batch(cl, options, written_status, failed_status);
  TRun run{cl};
  TFileConversion conversion;
  const TResult result =
      convert_file(cl.input_name, cl.output_name.c_str(), options, conversion, TObserver{on_step, &run});
  if (result != TResult::ok) {
    print_failure(result, cl, conversion);
    return failed_status;
  }
  if (cl.verbose) std::fputs(msg::ok, cl.messages);
  return written_status;
}

}  // namespace cmyg2psd
