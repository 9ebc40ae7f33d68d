/*
 * Turns the program's arguments into a filled TCommandLine and a TScanResult that tells the caller
 * whether to go on. scan_command_line walks the arguments once: file names are collected,
 * arguments starting with "--" go to scan_long, which writes straight into the record, and the
 * other switches go to scan_geometry_switch first and then to a switch on their letter. Choices
 * that depend on several arguments wait until the walk is over, so their order does not matter.
 * Short switches are lenient, a bad value being skipped or warned about, while a bad value of a
 * long option ends the scan. cl.messages has to be settled beforehand, and message_stream finds it
 * from the same arguments.
 */
#include "app/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "app/messages.h"
#include "cmyg2psd/version.h"

namespace cmyg2psd {

namespace {

// A fixed set, independent of the locale, that takes a plain char of any sign without the cast
// std::isspace needs.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// 99 lies above every base in use, so the one test "value < base" rejects foreign characters,
// digits too large for the base and the terminator alike.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The text from 1-based character position on, or "" when the argument
// ends before it: nothing past the terminator is ever looked at.
const char* value_at(const char* arg, size_t position) {
  // Position 4 of "-w:1616" is arg + 3, "1616". For "-w:" it is the terminator itself, and for
  // "-w", whose length 2 is less than 3, the result is "". The character in the separator's place
  // is not looked at.
  return std::strlen(arg) >= position - 1 ? arg + position - 1 : "";
}

}  // namespace

// The prefix picks the base, then digits are taken until the first character that is none in that
// base; what follows is ignored. "0x650" gives 6, then 6 * 16 + 5 = 101, then 101 * 16 + 0 = 1616.
bool parse_integer(const char* text, int32_t& value) {
  const char* p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int base = 10;
  bool any_digit = false;
  if (*p == '0') {
    // A lone "0" (or "0x" without a hex digit) still reads as zero.
    any_digit = true;
    ++p;
    // The look at p[1] comes before 'x' is consumed: p is on the 'x' here, so p[1] is at worst the
    // terminator. With no hex digit there, the base becomes 8 and the loop below stops at the 'x'
    // with 0.
    if ((*p == 'x' || *p == 'X') && digit_value(p[1]) < 16) {
      base = 16;
      ++p;
    } else {
      base = 8;
    }
  }
  // Arithmetic modulo 2^32: an over-long number keeps its low 32 bits.
  uint32_t result = 0;
  // Unsigned arithmetic, because overflow wraps there while it is undefined for signed integers:
  // "4294967297" ends as 1.
  for (; digit_value(*p) < base; ++p) {
    result = result * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit_value(*p));
    any_digit = true;
  }
  // value is left untouched on failure, which lets a switch without a number keep the earlier
  // setting.
  if (!any_digit) return false;
  if (negative) result = 0u - result;
  value = static_cast<int32_t>(result);
  return true;
}

// Unlike parse_integer, a leading zero means nothing here: "010" is 10, not 8, and "0x10" stops at
// the 'x' with 0. A caller can not tell a missing number from a zero.
int32_t parse_decimal(const char* text) {
  const char* p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t result = 0;
  for (; *p >= '0' && *p <= '9'; ++p) result = result * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) result = 0u - result;
  return static_cast<int32_t>(result);
}

void print_usage(FILE* out) {
  static const char* const lines[] = {
      "args: [options] input_file [output_file]\n",
      "options: frame pars (for hex use 0x notation)\n",
      "   -w:1616 - raw width\n",
      "   -h:1204 - raw height\n",
      "   -c:YCGM - CFA pattern\n",
      "   -b0:0 - begin of field 0\n",
      "   -n0:602 - lines in field 0\n",
      "   -b1:167000 - begin of field 1\n",
      "   -n1:602 - lines in field 1\n",
      "options: processing\n",
      "   -v - verbose\n",
      "   -i:# - interpolation mode (0 - is default)\n",
      "      0 - no interpolation\n",
      "      1 - simple interpolation\n",
      "      2 - ccd.pdf interpolation\n",
      "   -m:# - conversion matrix from CMYG to RGB\n",
      "      0 - LSQ matrix\n",
      "      1 - Orvel's matrix\n",
  };
  for (const char* line : lines) std::fputs(line, out);
}

// The texts are kept by hand, apart from the names scan_long compares with, so a new or changed
// option has to be entered in both places.
void print_long_usage(FILE* out) {
  static const char* const lines[] = {
      "options: long\n",
      "   --interpolation=none|simple|ccd.pdf|fine - as -i:0, -i:1, -i:2, or fine:\n",
      "      luminance kept to the pixel, colour from the 2x2 cell's carriers\n",
      "   --format=psd|tiff|png|jpeg|fits - picture format (default: by the\n",
      "      output name's ending .tif, .tiff, .png, .jpg, .jpeg, .fit, .fits or\n",
      "      .fts, else psd)\n",
      "   --render=linear|display - linear light (the default) or a picture for the\n",
      "      screen: white balance, exposure, clean highlights, sRGB\n",
      "   --white-balance=auto|none|R,G,B - with display (auto - is default)\n",
      "   --exposure=auto|EV - with display: auto, or 2^EV times the samples\n",
      "   --depth=8|16 - bits a sample (16 - is default; 8 with display only)\n",
      "   --quality=N - JPEG quality 1..100 (92 - is default)\n",
      "   --bias=FILE, --dark=FILE, --flat=FILE - calibrate the mosaic with these\n",
      "      masters (raw frames of the input's geometry, or FITS images)\n",
      "   --dark-scale=K - the dark less the bias times K (1 - is default)\n",
      "   --hot-pixels=auto|none|FILE - fill hot pixels found in the dark, none\n",
      "      (the default), or those listed in FILE, one \"x y\" a line\n",
      "   --profile - embed the picture's ICC profile in a PSD too\n",
      "   --mosaic - the sample plane itself, one 16-bit grey channel, not RGB\n",
      "      (TIFF, PNG, PSD, FITS; not with JPEG, display or --depth=8)\n",
      "   --compress=none|deflate - lossless compression of a TIFF or FITS\n",
      "      (none - is default)\n",
      "   --metadata - record where the picture came from in a PSD too\n",
      "   --no-metadata - leave that record out of every format\n",
      "   --threads=N - threads to convert with (0 - as many as help, 1 - one;\n",
      "      never more than help)\n",
      "   --common-status - exit status 0 when a picture was written, 1 otherwise\n",
      "   --batch - every file name is an input, each output name derived\n",
      "   --batch=- - the input names from standard input too, one a line\n",
      "   --output-dir=DIR - derived output names in DIR instead of beside the input\n",
      "   --quiet - no progress line on a terminal with --batch\n",
      "   --help - print this help\n",
      "   --version - print the version\n",
  };
  for (const char* line : lines) std::fputs(line, out);
}

namespace {

// What scan_long made of an argument. After unknown the scan warns and goes on, after acted it
// goes on silently; invalid, help and version end it.
enum class TLong { unknown, invalid, acted, help, version };

// The value of "--name=value" when arg is that option, else null. The bare
// name, or the name with anything other than '=' after it, is the option
// without its value.
const char* long_value(const char* arg, const char* name, bool& named) {
  const size_t n = std::strlen(name);
  // The character after the name has to be checked too: without it "--dark-scale=2" would pass for
  // "--dark". named with a null result means the bare name, which lets --batch work without a
  // value and the others refuse it.
  named = std::strncmp(arg, name, n) == 0 && (arg[n] == '=' || arg[n] == '\0');
  return named && arg[n] == '=' ? arg + n + 1 : nullptr;
}

// A decimal number: the threads asked for. Anything beyond what any
// machine has reads as the largest count; the engine caps it anyway.
bool parse_count(const char* text, unsigned& value) {
  if (*text == '\0') return false;
  unsigned n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const unsigned digit = static_cast<unsigned>(*p - '0');
    // Tests before multiplying, so the product never wraps. With a 32-bit unsigned, 429496729
    // followed by 5 still fits as 4294967295, while followed by 6 it becomes UINT_MAX and stays
    // there for any further digits.
    n = n > (UINT_MAX - digit) / 10 ? UINT_MAX : n * 10 + digit;
  }
  value = n;
  return true;
}

// count finite decimal numbers separated by commas, the whole text.
bool parse_numbers(const char* text, double* out, int count) {
  const char* p = text;
  for (int i = 0; i < count; ++i) {
    // strtod would skip leading white space by itself, so "1, 2,3" has to be refused here.
    if (*p == '\0' || std::isspace(static_cast<unsigned char>(*p))) return false;
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    // strtod also reads "inf" and "nan" and turns an overflow into infinity; none of them gets
    // through. Numbers read before a failure are already in out.
    if (end == p || !std::isfinite(v)) return false;
    out[i] = v;
    p = end;
    // A comma is needed between numbers but not after the last, so for a count of 3 both "1,2" and
    // "1,2,3," fail, the second at the final test.
    if (i + 1 < count && *p++ != ',') return false;
  }
  return *p == '\0';
}

// A switch that takes no value.
TLong flag(const char* arg, const char* name, bool& flag_value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return TLong::unknown;
  if (arg[n] == '\0') {
    flag_value = true;
    return TLong::acted;
  }
  // "--quiet=1" is a known switch used wrongly, which ends the run; "--quieter" is merely some
  // other name.
  return arg[n] == '=' ? TLong::invalid : TLong::unknown;
}

TLong scan_long(const char* arg, TCommandLine& cl) {
  // The options are tried one after another, and the first whose name matches decides the result.
  // seen and metadata below only satisfy flag's signature; the result is what counts.
  bool named = false;
  bool seen = false;
  TLong known = flag(arg, "--help", seen);
  if (known != TLong::unknown) return known == TLong::acted ? TLong::help : known;
  known = flag(arg, "--version", seen);
  if (known != TLong::unknown) return known == TLong::acted ? TLong::version : known;
  known = flag(arg, "--profile", cl.profile);
  if (known != TLong::unknown) return known;
  bool metadata = false;
  known = flag(arg, "--metadata", metadata);
  if (known == TLong::acted) cl.metadata = TMetadata::always;
  if (known != TLong::unknown) return known;
  known = flag(arg, "--no-metadata", metadata);
  if (known == TLong::acted) cl.metadata = TMetadata::never;
  if (known != TLong::unknown) return known;
  known = flag(arg, "--common-status", cl.common_status);
  if (known != TLong::unknown) return known;
  known = flag(arg, "--quiet", cl.quiet);
  if (known != TLong::unknown) return known;
  known = flag(arg, "--mosaic", cl.mosaic);
  if (known != TLong::unknown) return known;
  const char* value = long_value(arg, "--batch", named);
  if (named) {
    // The only value --batch takes is "-". A plain --batch after --batch=- does not take standard
    // input back.
    if (value && std::strcmp(value, "-") != 0) return TLong::invalid;
    cl.batch = true;
    if (value) cl.batch_stdin = true;
    return TLong::acted;
  }
  value = long_value(arg, "--output-dir", named);
  if (named) {
    if (!value || *value == '\0') return TLong::invalid;
    cl.output_dir = value;
    return TLong::acted;
  }
  value = long_value(arg, "--compress", named);
  if (named) {
    if (!value || (std::strcmp(value, "none") != 0 && std::strcmp(value, "deflate") != 0)) return TLong::invalid;
    // Only "none" and "deflate" get this far, so the first letter is enough.
    cl.deflate = value[0] == 'd';
    return TLong::acted;
  }
  value = long_value(arg, "--threads", named);
  if (named) return value && parse_count(value, cl.threads) ? TLong::acted : TLong::invalid;
  value = long_value(arg, "--format", named);
  if (named) {
    if (!value || !format_named(value, cl.format)) return TLong::invalid;
    cl.format_given = true;
    return TLong::acted;
  }
  value = long_value(arg, "--interpolation", named);
  if (named) {
    static const char* const names[] = {"none", "simple", "ccd.pdf", "fine"};
    // The index in names is the mode number, so the order of the names must stay. A null value
    // skips the loop and ends as invalid. "fine", mode 3, can be chosen only here, as -i stops at
    // 2.
    for (int mode = 0; value && mode < 4; ++mode) {
      if (std::strcmp(value, names[mode]) != 0) continue;
      cl.mode = mode;
      return TLong::acted;
    }
    return TLong::invalid;
  }
  TCalibrationOptions& c = cl.calibration;
  // masters and master_names run in parallel: entry k of one belongs to entry k of the other.
  std::string* const masters[] = {&c.bias, &c.dark, &c.flat};
  const char* const master_names[] = {"--bias", "--dark", "--flat"};
  for (int k = 0; k < 3; ++k) {
    value = long_value(arg, master_names[k], named);
    if (!named) continue;
    if (!value || *value == '\0') return TLong::invalid;
    *masters[k] = value;
    return TLong::acted;
  }
  value = long_value(arg, "--dark-scale", named);
  // The number is stored before its sign is checked, but a negative one returns invalid and so
  // ends the scan.
  if (named) return value && parse_numbers(value, &c.dark_scale, 1) && c.dark_scale >= 0 ? TLong::acted : TLong::invalid;
  value = long_value(arg, "--hot-pixels", named);
  if (named) {
    if (!value || *value == '\0') return TLong::invalid;
    // Any text other than the two words is a file name; a file really called "auto" has to be
    // given as "./auto".
    c.hot_pixels = std::strcmp(value, "auto") == 0   ? THotPixels::automatic
                   : std::strcmp(value, "none") == 0 ? THotPixels::none
                                                     : THotPixels::listed;
    // Cleared for the two words, so that a later --hot-pixels=none leaves no file of an earlier
    // option behind.
    c.hot_file = c.hot_pixels == THotPixels::listed ? value : "";
    return TLong::acted;
  }
  TRenderOptions& r = cl.render;
  value = long_value(arg, "--render", named);
  if (named) {
    if (!value) return TLong::invalid;
    if (std::strcmp(value, "linear") == 0)
      r.rendering = TRendering::linear;
    else if (std::strcmp(value, "display") == 0)
      r.rendering = TRendering::display;
    else
      return TLong::invalid;
    return TLong::acted;
  }
  value = long_value(arg, "--white-balance", named);
  if (named) {
    if (!value) return TLong::invalid;
    if (std::strcmp(value, "auto") == 0) {
      r.auto_balance = true;
    } else if (std::strcmp(value, "none") == 0) {
      r.auto_balance = false;
      r.balance = {1.0, 1.0, 1.0};
    } else {
      // Read into a local array first, so r.balance changes only when all three factors are there
      // and above 0.
      std::array<double, 3> m{};
      if (!parse_numbers(value, m.data(), 3)) return TLong::invalid;
      for (const double v : m)
        if (!(v > 0)) return TLong::invalid;
      r.auto_balance = false;
      r.balance = m;
    }
    return TLong::acted;
  }
  value = long_value(arg, "--exposure", named);
  if (named) {
    if (!value) return TLong::invalid;
    if (std::strcmp(value, "auto") == 0) {
      r.auto_exposure = true;
      return TLong::acted;
    }
    double ev = 0;
    // With the factor 2^EV, the bounds keep it between 2^-64 and 2^64.
    if (!parse_numbers(value, &ev, 1) || ev < -64 || ev > 64) return TLong::invalid;
    r.auto_exposure = false;
    r.exposure_ev = ev;
    return TLong::acted;
  }
  value = long_value(arg, "--depth", named);
  if (named) {
    if (!value || (std::strcmp(value, "8") != 0 && std::strcmp(value, "16") != 0)) return TLong::invalid;
    r.depth = value[0] == '8' ? 8 : 16;
    return TLong::acted;
  }
  value = long_value(arg, "--quality", named);
  if (named) {
    unsigned q = 0;
    // An over-long number saturates in parse_count instead of wrapping, so it can not slip into
    // 1..100.
    if (!value || !parse_count(value, q) || q < 1 || q > 100) return TLong::invalid;
    r.quality = static_cast<int>(q);
    return TLong::acted;
  }
  return TLong::unknown;
}

}  // namespace

bool asks_common_status(int argc, const char* const* argv) {
  // Looks at the arguments afresh instead of at a TCommandLine, since a scan that stopped early
  // may not have reached the switch. Only the exact spelling counts.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--common-status") == 0) return true;
  return false;
}

// Runs on the bare arguments, so the stream can be known before the scan prints its first warning.
FILE* message_stream(int argc, const char* const* argv) {
  // The output name is the last file name after the first; a derived name
  // never names standard output.
  const char* output = nullptr;
  bool input_seen = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    if (input_seen) output = argv[i];
    input_seen = true;
  }
  if (!output) return stdout;
  struct stat named, standard;
  // An output that does not exist yet can not be what standard output writes to, so a failed stat
  // means standard output is free for messages.
  if (stat(output, &named) != 0 || fstat(STDOUT_FILENO, &standard) != 0) return stdout;
  // Comparing the files and not the names also catches "/dev/stdout" or a file the shell
  // redirected to. The device is needed as well, since inode numbers are unique only within one
  // file system.
  return named.st_dev == standard.st_dev && named.st_ino == standard.st_ino ? stderr : stdout;
}

// True means the letter was recognised, not that opt changed: a switch without a readable number
// leaves its member as it was.
bool scan_geometry_switch(const char* arg, TFramePars& opt, FILE* out) {
  int32_t n = 0;
  switch (arg[1]) {
    case 'w':
      if (parse_integer(value_at(arg, 4), n)) opt.width = n;
      return true;
    case 'h':
      if (parse_integer(value_at(arg, 4), n)) opt.height = n;
      return true;
    case 'c': {
      // Letters the argument does not reach become '?', which no mode accepts.
      const char* letters = value_at(arg, 4);
      const size_t have = std::strlen(letters);
      for (size_t k = 0; k < 4; ++k) opt.cfa_pattern[k] = k < have ? letters[k] : '?';
      return true;
    }
    case 'b':
    case 'n': {
      // In "-b1:167000" position 3 starts "1:167000", where the reading stops at the colon with 1,
      // and position 5 starts "167000".
      const int32_t k = parse_decimal(value_at(arg, 3));
      // k indexes opt.field below, so nothing but 0 and 1 may pass.
      if (k != 0 && k != 1) {
        std::fprintf(out, msg::invalid_switch, arg);
        return true;
      }
      if (parse_integer(value_at(arg, 5), n)) (arg[1] == 'b' ? opt.field[k].offset : opt.field[k].rows) = n;
      return true;
    }
    default: return false;
  }
}

// inputs and input_name keep pointers into argv, so argv has to outlive cl. Only option_pars is
// reset here; the other members start from what the caller passes in.
TScanResult scan_command_line(int argc, const char* const* argv, TCommandLine& cl) {
  FILE* const out = cl.messages;
  // The fill marks members no switch has set, so it has to come before the first switch is read.
  std::memset(&cl.option_pars, 0xFF, sizeof cl.option_pars);
  TFramePars& opt = cl.option_pars;
  std::vector<const char*> names;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" is not a file name here: it falls through to the unknown switch warning. An empty
    // argument does count as a name.
    if (arg[0] != '-') {
      names.push_back(arg);
      continue;
    }
    // A bare "--" gets no special meaning: scan_long does not know it, so it is warned about and
    // later arguments are still read as switches.
    if (arg[1] == '-') {
      // Long options: the known ones act; any other is an unknown switch.
      switch (scan_long(arg, cl)) {
        case TLong::unknown: std::fprintf(out, msg::unknown_switch, arg); break;
        case TLong::invalid:
          // The program's own options: a wrong one ends the run before
          // anything is read or written.
          std::fprintf(out, msg::invalid_long_option, arg);
          return TScanResult::bad_option;
        case TLong::acted: break;
        case TLong::help:
          print_usage(out);
          print_long_usage(out);
          return TScanResult::help;
        case TLong::version: std::fprintf(out, msg::version, CMYG2PSD_VERSION); return TScanResult::version;
      }
      continue;
    }
    // Also true for a field number already reported as invalid, which spares the argument a second
    // warning below.
    if (scan_geometry_switch(arg, opt, out)) continue;
    switch (arg[1]) {
      case 'i': {
        // A value outside 0..2 leaves the mode alone without a message, while a missing one reads
        // as 0 and selects mode 0.
        const int32_t d = parse_decimal(value_at(arg, 4));
        if (d >= 0 && d <= 2) cl.mode = d;
        break;
      }
      case 'm': {
        const int32_t d = parse_decimal(value_at(arg, 4));
        if (d == 0) cl.use_lsq_matrix = 1;
        if (d == 1) cl.use_lsq_matrix = 0;
        break;
      }
      case 'v':
        cl.verbose = 1;
        break;
      case '?':
        print_usage(out);
        return TScanResult::help;
      default:
        std::fprintf(out, msg::unknown_switch, arg);
        break;
    }
  }
  // Checked only after the loop, because --dark may stand after --hot-pixels=auto.
  if (cl.calibration.hot_pixels == THotPixels::automatic && cl.calibration.dark.empty()) {
    std::fputs(msg::hot_auto_needs_dark, out);
    return TScanResult::bad_option;
  }
  if (cl.batch) {
    cl.inputs = names;
    // With --batch=- an empty list is no error, as the names are still to come from standard
    // input.
    if (cl.inputs.empty() && !cl.batch_stdin) {
      std::fputs(msg::input_missing, out);
      return TScanResult::input_missing;
    }
    return TScanResult::run;
  }
  // The first file name is the input, the last after it the output.
  if (!names.empty()) cl.input_name = names.front();
  // With three or more names, those between the first and the last are not used.
  const char* output_arg = names.size() > 1 ? names.back() : nullptr;
  if (!cl.input_name) {
    std::fputs(msg::input_missing, out);
    return TScanResult::input_missing;
  }
  // Without --format a named output's ending may choose the format; a
  // derived name follows the format.
  if (output_arg && !cl.format_given) format_of_output_name(output_arg, cl.format);
  // batch_output_name reads cl.format and cl.output_dir, so both must be final by now. A name
  // given outright is taken as it stands, without output_dir.
  cl.output_name = output_arg ? std::string(output_arg) : batch_output_name(cl.input_name, cl);
  return TScanResult::run;
}

// The name is derived in full first and its directory then swapped: a derived "in/a.psd" with
// output_dir "out" or "out/" becomes "out/a.psd".
std::string batch_output_name(const char* input_name, const TCommandLine& cl) {
  if (cl.output_dir.empty()) return derive_output_name(input_name, cl.format);
  const std::string derived = derive_output_name(input_name, cl.format);
  // Both slash and backslash end a directory part here; without either, the whole derived name is
  // the base name.
  size_t base = derived.find_last_of("/\\");
  base = base == std::string::npos ? 0 : base + 1;
  std::string name = cl.output_dir;
  // back() needs a non-empty string, which the early return above ensures.
  if (name.back() != '/') name += '/';
  return name + derived.substr(base);
}

}  // namespace cmyg2psd
