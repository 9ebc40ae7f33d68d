#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/frame_pars.h"

namespace cmyg2psd {

// What the command line settles for one run.
struct TCommandLine {
  TFramePars option_pars;  // every byte 0xFF until a switch sets a member
  uint8_t verbose = 0;
  int mode = 0;
  uint8_t use_lsq_matrix = 0;  // -m:0 sets it, -m:1 clears it
  unsigned threads = 0;        // --threads=N; 0: as many as help
  TFormat format = TFormat::psd;
  bool format_given = false;   // --format: the output name's ending does not choose
  bool profile = false;        // --profile
  TMetadata metadata = TMetadata::by_format;  // --metadata, --no-metadata
  bool common_status = false;  // --common-status: 0 written, 1 any error
  TRenderOptions render;       // --render, --white-balance, --exposure, --depth, --quality
  bool batch = false;          // --batch: every file name is an input
  bool batch_stdin = false;    // --batch=-: the input names come from standard input too
  bool quiet = false;          // --quiet: no progress line
  bool mosaic = false;         // --mosaic: the sample plane, one grey channel
  bool deflate = false;        // --compress=deflate
  std::string output_dir;      // --output-dir=DIR: derived names go there
  TCalibrationOptions calibration;  // --bias, --dark, --dark-scale, --flat, --hot-pixels
  // With --batch, the file names of the arguments, in order.
  std::vector<const char*> inputs;
  const char* input_name = nullptr;
  // The last file name after the input, or the name derived from the input.
  // A string of its own, so a copy of the record never points into another.
  std::string output_name;
  // Where every message goes: standard output, or standard error when the
  // picture itself goes to standard output.
  FILE* messages = stdout;
};

enum class TScanResult { run, help, version, input_missing, bad_option };

// Scans the arguments after the program's name, printing to cl.messages the
// switch warnings, the help text for -? and --help, the version, the
// missing-input error and the error of a long option with a bad value,
// which ends the scan. With run, the output name is set (derived from the
// input name when none was given) and the format settled: --format, else
// the output name's ending, else PSD. With --batch every file name goes to
// inputs and neither input_name nor output_name is set.
TScanResult scan_command_line(int argc, const char* const* argv, TCommandLine& cl);

// Whether the arguments hold --common-status anywhere, for the exit status
// of a scan that ended early.
bool asks_common_status(int argc, const char* const* argv);

// The output name derived from an input: beside it, or in output_dir (the
// input's base name) when that is set.
std::string batch_output_name(const char* input_name, const TCommandLine& cl);

// The stream for the messages of this command line: standard error when its
// output name is the file standard output writes to, else standard output.
FILE* message_stream(int argc, const char* const* argv);

// The 18 lines of -?.
void print_usage(FILE* out = stdout);
// The lines of the long options, which --help prints after those of -?.
void print_long_usage(FILE* out = stdout);

// One of the geometry switches -w, -h, -c, -bK and -nK into opt, as the
// scan reads them, "invalid switch: %s\n" to out for a K other than 0 or 1.
// False when arg (a '-' and a letter at least) is none of them.
bool scan_geometry_switch(const char* arg, TFramePars& opt, FILE* out);

// Reads an integer in "%i" notation (decimal, 0x hex, 0 octal) keeping the
// low 32 bits. False when no digit can be read.
bool parse_integer(const char* text, int32_t& value);
// Reads decimal digits after an optional sign; no digit reads as 0.
int32_t parse_decimal(const char* text);

}  // namespace cmyg2psd
