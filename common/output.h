#pragma once

// Safe replacement of an output file. A picture is written into a new file
// in the output's own directory and moved over the output name with one
// rename only once it is whole, so a failed, killed or concurrent run never
// leaves a partial picture or loses the earlier file. Outputs that are not
// regular files (devices, FIFOs) are written directly.
//
// An existing picture in a directory that takes no new file is written in
// place, under an exclusive lock held until commit or discard, so runs into
// the same name follow one another. Its room is reserved before a byte is
// written, so a full disk or a file-size limit fails while the old picture
// is still whole.

#include <sys/stat.h>

#include <string>

#include "common/frame_pars.h"

namespace cmyg2psd {

struct TOutput {
  int fd = -1;
  bool seekable = false;  // a regular file: bands may go to their offsets
  bool direct = false;    // written under its own name, no replacement
  bool unnamed = false;   // an O_TMPFILE, given a name only when it is whole
  bool in_place = false;  // an earlier picture, written over and cut at commit
  bool no_room = false;   // open_output failed as the room could not be reserved
  uint64_t reserved = 0;  // the reserve_bytes of open_output
  uint64_t earlier_size = 0;  // in_place: the earlier picture's length
  std::string target;     // where the picture ends: the output name, links followed
  std::string temp_name;  // the named new file while it exists
  TOutput() = default;
  TOutput(const TOutput&) = delete;
  TOutput& operator=(const TOutput&) = delete;
  ~TOutput();
};

// Whether the first bytes of a file mark a picture that may be replaced: a
// PSD, TIFF (BigTIFF too), PNG, JPEG or FITS.
bool is_picture_signature(const uint8_t* bytes, size_t count);  // by the format table

// The bytes of a file's start to read for that: the longest signature
// (FITS's 9) and room to spare.
constexpr size_t signature_bytes = 16;

// Before any work: ok when name may receive the picture; overwrite_input
// when it is the input file (input: fstat of the open input, or null);
// not_a_picture for an existing regular file that is neither empty nor a
// picture.
TResult check_output(const char* name, const struct stat* input);

// Opens the new file that will become name. False when nothing can be
// created or written there, with no_room set when a picture written in
// place could not get reserve_bytes: a write failure rather than an open
// one. reserve_bytes is the picture's exact size for a writer that puts its
// bytes at offsets (a PSD), or 0 when it is not known; nothing is reserved
// then.
bool open_output(const char* name, const struct stat* input, uint64_t reserve_bytes, TOutput& out);

// Moves the whole picture into place (or closes a direct output). A picture
// written in place ends where the writes in order left the file offset, or
// at reserve_bytes for a writer that left it at 0 (pwrite alone). False,
// with the new file removed, when that fails.
bool commit_output(TOutput& out);

// Removes the new file after a failure; idempotent.
void discard_output(TOutput& out);

}  // namespace cmyg2psd
