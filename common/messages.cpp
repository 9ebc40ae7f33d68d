/*
 * Turns a TResult into the error text a user reads. result_message picks a text by the result,
 * taking the one for a write failure from the format table, and format_result fills in its
 * placeholders from the TMessageValues. The two switches depend on each other: the arguments
 * passed in the second must match, in number and type, the placeholders of the text chosen in the
 * first.
 */
#include <cstdio>
#include <string>

#include "cmyg2psd/cmyg2psd.h"
#include "common/formats.h"

namespace cmyg2psd {

namespace {

// The texts the command line prints for a failed result, each once; the
// Python module raises the same words.
constexpr const char* cannot_open = "error: \"%s\" - can not open\n";
// The write failure names the format: its table row holds the text.
const char* cannot_write(TFormat format) {
  const TFormatInfo* info = format_info(format);
  // A format without a table row falls back to the PSD text, so the caller gets a message rather
  // than null.
  return info ? info->cannot_write : format_info(TFormat::psd)->cannot_write;
}

template <typename... Args>
std::string filled(const char* format, Args... args) {
  // With no buffer and size 0, snprintf only measures: the frame size text with 640 and 480 gives
  // 34, the ending null not counted.
  const int length = std::snprintf(nullptr, 0, format, args...);
  if (length <= 0) return {};
  // One byte more than the length, as snprintf would otherwise drop the last character to fit its
  // null; the resize below removes that byte again.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(&text[0], text.size(), format, args...);
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

// Null for ok and for a value outside the enumeration. The texts are static, so the caller frees
// nothing, but some still hold unfilled placeholders.
const char* result_message(TResult result, TFormat format) {
  switch (result) {
    case TResult::ok: return nullptr;
    case TResult::cannot_open_input: return cannot_open;
    case TResult::unknown_width: return "error: unknown raw width\n";
    case TResult::unknown_height: return "error: unknown raw height\n";
    case TResult::unknown_pattern: return "error: unknown cfa_pattern\n";
    case TResult::unknown_offset0: return "error: unknown field 0 offset\n";
    case TResult::unknown_rows0: return "error: unknown field 0 rows\n";
    case TResult::unknown_offset1: return "error: unknown field 1 offset\n";
    case TResult::unknown_rows1: return "error: unknown field 1 rows\n";
    case TResult::invalid_frame_size: return "error: invalid frame size %dx%d\n";
    case TResult::overwrite_input: return "error: \"%s\" - can not overwrite the input file\n";
    case TResult::not_a_picture: return "error: \"%s\" - can not overwrite a file that is not a picture\n";
    case TResult::no_memory: return "error: memory allocation fault (%u)\n";
    case TResult::cannot_read: return "error: can not read ccd data\n";
    case TResult::invalid_pattern: return "error: invalid cfa_pattern\n";
    case TResult::cannot_open_output: return cannot_open;
    // A file conversion gives bad_argument only for a picture it cannot
    // write, so it reads the same.
    case TResult::cannot_write:
    case TResult::bad_argument: return cannot_write(format);
    case TResult::linear_8_bit: return "error: 8 bits of linear light would band: use the display rendering\n";
    case TResult::bad_depth: return "error: a JPEG holds 8-bit display renderings only\n";
    case TResult::bad_master: return "error: \"%s\" - %s\n";
    case TResult::mosaic_refused:
      return "error: --mosaic writes one 16-bit linear channel: not as JPEG, with --render=display or --depth=8\n";
    case TResult::compress_refused: return "error: --compress=deflate is for TIFF and FITS only\n";
  }
  return nullptr;
}

std::string format_result(TResult result, const TMessageValues& values) {
  const char* const format = result_message(result, values.format);
  if (!format) return {};
  // A null given to %s is undefined behaviour, so a name that was not set prints as empty.
  const char* const input = values.input ? values.input : "";
  const char* const output = values.output ? values.output : "";
  switch (result) {
    case TResult::cannot_open_input: return filled(format, input);
    case TResult::overwrite_input:
    case TResult::not_a_picture:
    case TResult::cannot_open_output: return filled(format, output);
    case TResult::bad_master: return filled(format, values.master ? values.master : "", values.reason ? values.reason : "");
    case TResult::invalid_frame_size: return filled(format, static_cast<int>(values.width), static_cast<int>(values.height));
    // The count as the program has always printed it, in 32 bits.
    case TResult::no_memory: return filled(format, static_cast<unsigned>(values.failed_allocation));
    // These texts have no placeholders and go out unchanged; a new text with one needs its own
    // case above, or the user sees the raw %s.
    default: return format;
  }
}

}  // namespace cmyg2psd
