#pragma once

// Safe replacement of an output file. A picture is written into a new file
// in the output's own directory and moved over the output name with one
// rename only once it is whole, so a failed, killed or concurrent run never
// leaves a partial picture or loses the earlier file. Outputs that are not
// regular files (devices, FIFOs) are written directly.

#include <sys/stat.h>

#include <string>

#include "common/frame_pars.h"

struct TOutput {
  int fd = -1;
  bool seekable = false;  // a regular file: bands may go to their offsets
  bool direct = false;    // written under its own name, no replacement
  bool unnamed = false;   // an O_TMPFILE, given a name only when it is whole
  std::string target;     // where the picture ends: the output name, links followed
  std::string temp_name;  // the named new file while it exists
  TOutput() = default;
  TOutput(const TOutput&) = delete;
  TOutput& operator=(const TOutput&) = delete;
  ~TOutput();
};

// Whether the first bytes of a file mark a picture that may be replaced: a
// PSD, TIFF (BigTIFF too) or PNG.
bool is_picture_signature(const uint8_t* bytes, size_t count);

// Before any work: ok when name may receive the picture; overwrite_input
// when it is the input file (input: fstat of the open input, or null);
// not_a_picture for an existing regular file that is neither empty nor a
// picture.
TResult check_output(const char* name, const struct stat* input);

// Opens the new file that will become name. False when nothing can be
// created or written there.
bool open_output(const char* name, const struct stat* input, TOutput& out);

// Moves the whole picture into place (or closes a direct output). False,
// with the new file removed, when that fails.
bool commit_output(TOutput& out);

// Removes the new file after a failure; idempotent.
void discard_output(TOutput& out);
