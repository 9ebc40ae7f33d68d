#include "app/pipeline.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/cli.h"
#include "app/messages.h"
#include "app/signals.h"
#include "convert/bands.h"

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

// One conversion's names and where its messages go: the command line's
// stream, or in a batch the frame's own until the frames before it are out.
struct TRun {
  const TCommandLine& cl;
  FILE* out;
  const char* input_name;
  const std::string& output_name;
  unsigned lane;            // the cleanup name this conversion sets
  bool lane_thread = false;  // on a batch's lane, whose naming the handler waits for
};

// The progress lines of -v, as each step is reached, and the name a signal
// must remove.
void on_step(void* context, TStep step, const TFileConversion& conversion) {
  const TRun& run = *static_cast<TRun*>(context);
  const bool verbose = run.cl.verbose != 0;
  FILE* const out = run.out;
  switch (step) {
    case TStep::input_measured:
      if (verbose)
        std::fprintf(out, msg::input_line, run.input_name, static_cast<unsigned long long>(conversion.input_size));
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
      if (!conversion.temp_name.empty()) set_cleanup_name(run.lane, conversion.temp_name.c_str());
      if (verbose) std::fprintf(out, msg::writing, run.output_name.c_str());
      break;
    case TStep::committing:
      if (run.lane_thread) begin_naming(run.lane);
      break;
    case TStep::temp_name_gone: clear_cleanup_name(run.lane); break;
  }
}

// The one message of a failed conversion; in a batch after the input's name.
void print_failure(TResult result, const TRun& run, const TFileConversion& conversion) {
  TMessageValues values;
  values.input = run.input_name;
  values.output = run.output_name.c_str();
  values.width = conversion.pars.width;
  values.height = conversion.pars.height;
  values.failed_allocation = conversion.failed_allocation;
  values.format = run.cl.format;
  values.master = conversion.master.c_str();
  values.reason = conversion.master_reason.c_str();
  const std::string text = format_result(result, values);
  if (run.cl.batch)
    std::fprintf(run.out, msg::batch_failure, run.input_name, text.c_str());
  else
    std::fwrite(text.data(), 1, text.size(), run.out);
}

// Converts one input and prints its messages; true when its picture was
// written.
bool convert_one(const TRun& run, const TConvertOptions& options) {
  TFileConversion conversion;
  TRun context = run;
  const TResult result = convert_file(run.input_name, run.output_name.c_str(), options, conversion,
                                      TObserver{on_step, &context});
  if (run.lane_thread) end_naming(run.lane);
  if (result != TResult::ok) {
    print_failure(result, run, conversion);
    return false;
  }
  if (run.cl.verbose) std::fputs(msg::ok, run.out);
  return true;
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

// A frame of a batch once it is done: whether its picture was written, and
// its messages, held until the frames before it have printed theirs.
struct TFrameDone {
  bool done = false;
  bool written = false;
  std::string text;
};

// The frames of a batch, converted on lanes of their own: pictures are
// written while the next frames are converted, each into its own file,
// since the writes into one file follow one another in the kernel, and the
// writer was a single run's limit. A lane takes one of the threads a single
// run would use: several frames on one thread each convert faster than one
// frame on them all (and faster than fewer lanes of more threads), at about
// 4 MiB a lane.
struct TLanes {
  const std::vector<std::string>& names;
  const std::vector<std::string>& outputs;
  const TCommandLine& cl;
  TConvertOptions options;  // with the threads of one lane
  unsigned count = 1;
  std::mutex lock;
  std::condition_variable frame_done;
  size_t next = 0;               // the first frame no lane has taken
  std::vector<TFrameDone> done;  // per frame
  std::vector<std::thread> threads;

  TLanes(const std::vector<std::string>& names_, const std::vector<std::string>& outputs_, const TCommandLine& cl_,
         const TConvertOptions& options_)
      : names(names_), outputs(outputs_), cl(cl_), options(options_), done(names_.size()) {
    const unsigned all = options_.threads == 0 ? useful_threads() : std::min(options_.threads, useful_threads());
    count = static_cast<unsigned>(std::min<size_t>({batch_lanes, all, names_.size()}));
    options.threads = std::max(1u, all / count);
  }
  TLanes(const TLanes&) = delete;
  TLanes& operator=(const TLanes&) = delete;
  ~TLanes() {
    for (std::thread& t : threads) t.join();
  }

  // Starts the lanes, born blocking the signals that end a run so that the
  // handler runs on the calling thread; without a thread of its own the
  // batch runs on the calling thread, as one lane.
  void start() {
    {
      const TEndingSignalsBlocked blocked;
      threads.reserve(count);
      for (unsigned lane = 0; lane < count; ++lane) {
        try {
          threads.emplace_back([this, lane] { convert_frames(lane, true); });
        } catch (const std::system_error&) {
          break;
        }
      }
    }
    if (threads.empty()) convert_frames(0, false);
  }

  // Waits until frame i is done.
  const TFrameDone& wait_for(size_t i) {
    std::unique_lock<std::mutex> held(lock);
    frame_done.wait(held, [&] { return done[i].done; });
    return done[i];
  }

  void convert_frames(unsigned lane, bool lane_thread) {
    for (;;) {
      size_t i;
      {
        const std::lock_guard<std::mutex> held(lock);
        if (next >= names.size()) return;
        i = next++;
      }
      // The frame this lane is likely to take next.
      if (i + count < names.size()) read_ahead(names[i + count]);
      TFrameDone frame;
      try {
        frame = convert_frame(i, lane, lane_thread);
      } catch (const std::bad_alloc&) {
        frame = out_of_memory(i);
      }
      const std::lock_guard<std::mutex> held(lock);
      done[i] = std::move(frame);
      frame_done.notify_all();
    }
  }

  // Frame i, with its messages in a stream of its own.
  TFrameDone convert_frame(size_t i, unsigned lane, bool lane_thread) {
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (!out) return out_of_memory(i);
    TFrameDone frame;
    frame.done = true;
    frame.written = convert_one(TRun{cl, out, names[i].c_str(), outputs[i], lane, lane_thread}, options);
    std::fclose(out);
    try {
      frame.text.assign(text, length);
    } catch (const std::bad_alloc&) {
      std::free(text);
      return out_of_memory(i);
    }
    std::free(text);
    return frame;
  }

  // A frame whose messages found no memory: the one message there is, as
  // far as memory allows.
  TFrameDone out_of_memory(size_t i) const {
    TFrameDone frame;
    frame.done = true;
    try {
      frame.text = names[i] + ": " + format_result(TResult::no_memory, TMessageValues{});
    } catch (const std::bad_alloc&) {
      frame.text.clear();
    }
    return frame;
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
  TLanes lanes(names, outputs, cl, options);
  lanes.start();
  size_t written = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const TFrameDone& frame = lanes.wait_for(i);
    if (!frame.text.empty()) progress.hide();
    std::fwrite(frame.text.data(), 1, frame.text.size(), cl.messages);
    if (frame.written) ++written;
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
  options.metadata = cl.metadata;
  options.render = cl.render;
  options.mosaic = cl.mosaic;
  options.deflate = cl.deflate;
  options.calibration = cl.calibration;
  // A batch reads its masters once, not once a frame.
  if (cl.batch) options.calibration.cache = make_calibration_cache();
  if (cl.batch) return run_batch(cl, options, written_status, failed_status);
  const TRun run{cl, cl.messages, cl.input_name, cl.output_name, 0};
  return convert_one(run, options) ? written_status : failed_status;
}

}  // namespace cmyg2psd
