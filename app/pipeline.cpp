#include "app/pipeline.h"

#include <cstdio>
#include <string>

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

// The one message of a failed conversion.
void print_failure(TResult result, const TCommandLine& cl, const TFileConversion& conversion) {
  TMessageValues values;
  values.input = cl.input_name;
  values.output = cl.output_name.c_str();
  values.width = conversion.pars.width;
  values.height = conversion.pars.height;
  values.failed_allocation = conversion.failed_allocation;
  values.format = cl.format;
  const std::string text = format_result(result, values);
  std::fwrite(text.data(), 1, text.size(), cl.messages);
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
