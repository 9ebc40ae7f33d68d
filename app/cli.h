#pragma once

#include <cstdint>
#include <string>

#include "common/frame_pars.h"

// What the command line settles for one run. use_lsq_matrix, the other
// setting, is global (color/matrix.h).
struct TCommandLine {
  TFramePars option_pars;  // every byte 0xFF until a switch sets a member
  uint8_t verbose = 0;
  int mode = 0;
  const char* input_name = nullptr;
  // The last file name after the input, or the name derived from the input.
  // A string of its own, so a copy of the record never points into another.
  std::string output_name;
};

enum class TScanResult { run, help, input_missing };

// Scans the arguments after the program's name, printing the switch
// warnings, the help text for -? and the missing-input error. With run, the
// output name is set (derived from the input name when none was given).
TScanResult scan_command_line(int argc, const char* const* argv, TCommandLine& cl);

void print_usage();

// The input name with its extension replaced by ".PSD".
std::string derive_output_name(const char* input_name);

// Reads an integer in "%i" notation (decimal, 0x hex, 0 octal) keeping the
// low 32 bits. False when no digit can be read.
bool parse_integer(const char* text, int32_t& value);
// Reads decimal digits after an optional sign; no digit reads as 0.
int32_t parse_decimal(const char* text);
