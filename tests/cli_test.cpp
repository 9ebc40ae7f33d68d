/*
 * Runs the command-line scanner on made-up argument lists and checks what comes back: the scan
 * result, the exact text printed to standard output, and the parsed fields. Every case goes
 * through one helper, which builds an argv, captures the output around the call and returns all of
 * it together with the strings the parsed result points into. The tests are mostly tables of
 * arguments beside expected values, so a new rule usually means a new row. The cases build on one
 * rule: single-letter switches are lenient and at worst warn, while a known long option with a bad
 * value ends the scan.
 */
#include <gtest/gtest.h>

#include <climits>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/cli.h"
#include "cmyg2psd/version.h"

using namespace cmyg2psd;

namespace {

// Keep the object that scan returned, or move it. Moving hands over the vector's storage, so the
// pointers in cl stay good; a copy would get new strings while its cl still pointed into the old
// ones.
struct TScan {
  // The scanned arguments: cl's file names point into them, as into argv.
  std::vector<std::string> args;
  TScanResult result;
  TCommandLine cl;
  std::string out;
};

// Scans args as if they followed the program's name, capturing what it prints.
TScan scan(std::vector<std::string> args) {
  TScan s;
  s.args = std::move(args);
  s.args.insert(s.args.begin(), "cmyg2psd");
  // The pointers are taken only after the program's name is inserted, since a later insertion
  // could move the strings and leave them dangling. No null follows the last argument, unlike in
  // main's argv, so the count is the only bound.
  std::vector<const char*> argv;
  for (const auto& a : s.args) argv.push_back(a.c_str());
  // GoogleTest allows one capture of stdout at a time, so this must be paired with
  // GetCapturedStdout before the next scan.
  testing::internal::CaptureStdout();
  s.result = scan_command_line(static_cast<int>(argv.size()), argv.data(), s.cl);
  s.out = testing::internal::GetCapturedStdout();
  return s;
}

// Compared byte for byte, spaces and line ends included. It is the whole output of -? but only the
// beginning of that of --help.
const char* const help_text =
    "args: [options] input_file [output_file]\n"
    "options: frame pars (for hex use 0x notation)\n"
    "   -w:1616 - raw width\n"
    "   -h:1204 - raw height\n"
    "   -c:YCGM - CFA pattern\n"
    "   -b0:0 - begin of field 0\n"
    "   -n0:602 - lines in field 0\n"
    "   -b1:167000 - begin of field 1\n"
    "   -n1:602 - lines in field 1\n"
    "options: processing\n"
    "   -v - verbose\n"
    "   -i:# - interpolation mode (0 - is default)\n"
    "      0 - no interpolation\n"
    "      1 - simple interpolation\n"
    "      2 - ccd.pdf interpolation\n"
    "   -m:# - conversion matrix from CMYG to RGB\n"
    "      0 - LSQ matrix\n"
    "      1 - Orvel's matrix\n";

// Not given is every byte 0xFF, which makes a signed 32-bit member -1. Comparing the raw bytes
// covers all members at once, so one stray write anywhere in the struct is caught.
bool all_not_given(const TFramePars& p) {
  TFramePars none;
  std::memset(&none, 0xFF, sizeof none);
  return std::memcmp(&p, &none, sizeof p) == 0;
}

}  // namespace

// Arguments are handled in order: -q has warned before the help appears, while in.raw and -zz come
// too late, hence the null input name and no warning for -zz.
TEST(cli, help_prints_the_eighteen_lines_and_stops_the_scan) {
  const TScan s = scan({"-q", "-?", "in.raw", "-zz"});
  EXPECT_EQ(s.result, TScanResult::help);
  EXPECT_EQ(s.out, std::string("unknown switch: -q\n") + help_text);
  EXPECT_EQ(s.cl.input_name, nullptr);
}

TEST(cli, no_file_name_is_a_missing_input) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-v", "-w:10"}}) {
    const TScan s = scan(args);
    EXPECT_EQ(s.result, TScanResult::input_missing);
    EXPECT_EQ(s.out, "error: input file is missing\n");
  }
}

// The field index is read as a whole signed number and must be 0 or 1: -b10:5 is index 10, not
// index 1 followed by a stray 0. The %s row checks that the argument is echoed as text and not
// used as a printf format.
TEST(cli, unknown_and_invalid_switches_warn_and_store_nothing) {
  const struct {
    const char* arg;
    const char* out;
  } cases[] = {
      {"-", "unknown switch: -\n"},         {"-W:10", "unknown switch: -W:10\n"},
      {"-x", "unknown switch: -x\n"},       {"-b2:0", "invalid switch: -b2:0\n"},
      {"-n-1:0", "invalid switch: -n-1:0\n"}, {"-b10:5", "invalid switch: -b10:5\n"},
      {"-n9%s:1", "invalid switch: -n9%s:1\n"},
  };
  for (const auto& c : cases) {
    const TScan s = scan({c.arg, "in.raw"});
    EXPECT_EQ(s.result, TScanResult::run) << c.arg;
    EXPECT_EQ(s.out, c.out) << c.arg;
    EXPECT_TRUE(all_not_given(s.cl.option_pars)) << c.arg;
  }
}

// The prefix chooses the base: 0x650 and octal 03120 are both 1616. Reading stops at the first
// character that does not fit, so 08 and 0x give 0. Large values keep their low 32 bits instead of
// saturating: 4294968912 is 4294967296 + 1616 and gives 1616. A width of -1, or 0xFFFFFFFF, cannot
// be told from one not given.
TEST(cli, integer_forms_of_width) {
  const struct {
    const char* arg;
    int32_t width;  // -1: not given
  } cases[] = {
      {"-w:1616", 1616},    {"-w:0x650", 1616},   {"-w:0X650", 1616},       {"-w:03120", 1616},
      {"-w=1616", 1616},    {"-w: \t1616", 1616}, {"-w:+1616", 1616},       {"-w:1616px", 1616},
      {"-w:-8", -8},        {"-w:0", 0},          {"-w:08", 0},             {"-w:0x", 0},
      {"-w:abc", -1},       {"-w:", -1},          {"-w", -1},               {"-w:-1", -1},
      {"-w:0xFFFFFFFF", -1}, {"-w:4294968912", 1616}, {"-w:-0x650", -1616}, {"-w:99999999999999999999", 1661992959},
  };
  for (const auto& c : cases) {
    const TScan s = scan({c.arg, "in.raw"});
    EXPECT_EQ(s.out, "") << c.arg;
    EXPECT_EQ(s.cl.option_pars.width, c.width) << c.arg;
  }
}

TEST(cli, frame_switches_fill_their_members) {
  const TScan s = scan({"-w:10", "-h:0x20", "-c:GMYC", "-b0:7", "-n0:3", "-b1:0x167000", "-n1:4", "in.raw"});
  const TFramePars& p = s.cl.option_pars;
  EXPECT_EQ(p.width, 10);
  EXPECT_EQ(p.height, 32);
  EXPECT_EQ(std::string(p.cfa_pattern, 4), "GMYC");
  EXPECT_EQ(p.field[0].offset, 7);
  EXPECT_EQ(p.field[0].rows, 3);
  EXPECT_EQ(p.field[1].offset, 0x167000);
  EXPECT_EQ(p.field[1].rows, 4);
  // No switch here touches the file size, so it must still hold the not-given pattern.
  EXPECT_EQ(p.file_size, 0xFFFFFFFFu);
}

TEST(cli, field_index_and_value_positions) {
  // No index digit reads as 0; a value the argument does not reach stays not given.
  TScan s = scan({"-bx:5", "in.raw"});
  EXPECT_EQ(s.cl.option_pars.field[0].offset, 5);
  s = scan({"-b0", "-n1", "-n1:", "in.raw"});
  EXPECT_EQ(s.out, "");
  EXPECT_TRUE(all_not_given(s.cl.option_pars));
  // A value without digits leaves the member alone, so the earlier 9 stands instead of going back
  // to not given.
  s = scan({"-n1:9", "-n1:abc", "in.raw"});
  EXPECT_EQ(s.cl.option_pars.field[1].rows, 9);
}

// Letters are stored as typed, without a change of case or a check against the filter names.
// Unlike the numeric switches, -c without a value does write: all four places become question
// marks.
TEST(cli, pattern_takes_four_letters_and_fills_the_rest) {
  const struct {
    const char* arg;
    const char* pattern;
  } cases[] = {
      {"-c:GMYCK", "GMYC"}, {"-c:ycgm", "ycgm"}, {"-c:GM", "GM??"}, {"-c:", "????"}, {"-c", "????"},
  };
  for (const auto& c : cases) {
    const TScan s = scan({c.arg, "in.raw"});
    EXPECT_EQ(std::string(s.cl.option_pars.cfa_pattern, 4), c.pattern) << c.arg;
  }
}

// Out-of-range choices keep the earlier one: -i:7 leaves mode 1. A bare -i puts the mode back to
// 0, but a bare -m leaves the matrix as it was. Hexadecimal is not taken here, so -i:0x1 gives 0,
// unlike -w:0x650. Choice 0 of -m sets use_lsq_matrix, and the default is choice 1.
TEST(cli, mode_and_matrix_choices) {
  const struct {
    std::vector<std::string> args;
    int mode;
    uint8_t lsq;
  } cases[] = {
      {{}, 0, 0},
      {{"-i:1", "-i:7"}, 1, 0},
      {{"-i:2"}, 2, 0},
      {{"-i:2", "-i:0x1"}, 0, 0},
      {{"-i:1", "-i"}, 0, 0},
      {{"-i:-1"}, 0, 0},
      {{"-m:0"}, 0, 1},
      {{"-m:0", "-m:5"}, 0, 1},
      {{"-m:0", "-m:1"}, 0, 0},
      {{"-m:0", "-m"}, 0, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("in.raw");
    const TScan s = scan(args);
    EXPECT_EQ(s.cl.mode, c.mode) << testing::PrintToString(c.args);
    EXPECT_EQ(s.cl.use_lsq_matrix, c.lsq) << testing::PrintToString(c.args);
  }
}

TEST(cli, verbose_switch_ignores_the_rest_of_the_argument) {
  EXPECT_EQ(scan({"in.raw"}).cl.verbose, 0);
  EXPECT_EQ(scan({"-verbose", "in.raw"}).cl.verbose, 1);
}

// The first plain name is the input and each later one overwrites the output, so c.psd wins over
// b.psd. Switches in between do not count.
TEST(cli, later_file_names_replace_the_output) {
  const TScan s = scan({"a.raw", "-v", "b.psd", "c.psd"});
  EXPECT_STREQ(s.cl.input_name, "a.raw");
  EXPECT_EQ(s.cl.output_name, "c.psd");
}

// Only what follows the last dot of the last path component is replaced, and both slash and
// backslash separate components; a dot in a directory name is left alone. A name that is all
// ending, such as .raw, becomes .PSD.
TEST(cli, derived_output_names) {
  const struct {
    const char* input;
    const char* output;
  } cases[] = {
      {"shot.raw", "shot.PSD"},         {"shot", "shot.PSD"},
      {"shot.old.raw", "shot.old.PSD"}, {"dir.d/shot", "dir.d/shot.PSD"},
      {"C:\\dir.d\\shot", "C:\\dir.d\\shot.PSD"}, {".raw", ".PSD"},
      {"shot.", "shot.PSD"},            {"a.b/c.d\\e", "a.b/c.d\\e.PSD"},
  };
  for (const auto& c : cases) {
    const TScan s = scan({c.input});
    EXPECT_EQ(s.cl.output_name, c.output) << c.input;
  }
}

// The expected name has 606 characters, so building it in a short fixed buffer would show up here.
TEST(cli, derived_output_name_is_never_truncated) {
  const std::string stem = "d/" + std::string(600, 's');
  const TScan s = scan({stem + ".raw"});
  EXPECT_EQ(s.cl.output_name, stem + ".PSD");
}

// Format names are matched in any case, option names are not: --Profile is unknown. A repeated
// option takes its last value, and 0 threads means none were asked for. Thread counts too large
// saturate at UINT_MAX, where -w would wrap. A lone -- is an unknown switch, not an end of
// options.
TEST(cli, long_options_act_and_others_are_unknown) {
  struct TCase {
    std::vector<std::string> args;
    std::string out;
    TFormat format;
    unsigned threads;
    bool profile, common_status;
    const char* output;
  };
  const TCase cases[] = {
      {{}, "", TFormat::psd, 0, false, false, "in.PSD"},
      {{"--format=tiff"}, "", TFormat::tiff, 0, false, false, "in.TIF"},
      {{"--format=png", "--format=psd"}, "", TFormat::psd, 0, false, false, "in.PSD"},
      {{"--format=png"}, "", TFormat::png, 0, false, false, "in.PNG"},
      // Names in any case, and tif for tiff: the derived name ends in .TIF.
      {{"--format=TIFF"}, "", TFormat::tiff, 0, false, false, "in.TIF"},
      {{"--format=Tif"}, "", TFormat::tiff, 0, false, false, "in.TIF"},
      {{"--format=PNG"}, "", TFormat::png, 0, false, false, "in.PNG"},
      {{"--format=PsD"}, "", TFormat::psd, 0, false, false, "in.PSD"},
      {{"--format=fits"}, "", TFormat::fits, 0, false, false, "in.FIT"},
      {{"--format=FIT"}, "", TFormat::fits, 0, false, false, "in.FIT"},
      {{"--format=fts"}, "", TFormat::fits, 0, false, false, "in.FIT"},
      {{"--threads=1", "--profile", "--common-status"}, "", TFormat::psd, 1, true, true, "in.PSD"},
      {{"--threads=16"}, "", TFormat::psd, 16, false, false, "in.PSD"},
      // Far beyond any machine: taken, and capped by the engine.
      {{"--threads=99999999999999"}, "", TFormat::psd, UINT_MAX, false, false, "in.PSD"},
      {{"--frobnicate", "--", "--Profile"},
       "unknown switch: --frobnicate\nunknown switch: --\nunknown switch: --Profile\n", TFormat::psd, 0, false, false,
       "in.PSD"},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("in.raw");
    const TScan s = scan(args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(s.result, TScanResult::run);
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(s.cl.format, c.format);
    EXPECT_EQ(s.cl.threads, c.threads);
    EXPECT_EQ(s.cl.profile, c.profile);
    EXPECT_EQ(s.cl.common_status, c.common_status);
    EXPECT_EQ(s.cl.output_name, c.output);
  }
}

TEST(cli, a_known_long_option_with_a_bad_or_missing_value_ends_the_scan) {
  // The whole value must be valid, so 2x is refused although -w takes 1616px. Options that take no
  // value refuse one, even --help.
  const std::vector<std::string> bad = {
      "--format=bmp", "--format=", "--format", "--format=tiff2", "--threads=", "--threads",
      "--threads=-1", "--threads=x", "--threads=2x", "--profile=yes", "--common-status=1", "--help=x", "--version=",
  };
  for (const std::string& arg : bad) {
    SCOPED_TRACE(arg);
    // The warnings before it stay; nothing after it is looked at.
    const TScan s = scan({"-q", arg, "--frobnicate", "in.raw"});
    EXPECT_EQ(s.result, TScanResult::bad_option);
    EXPECT_EQ(s.out, "unknown switch: -q\nerror: invalid switch: " + arg + "\n");
  }
  // A value given as the next word is no value: the word is never taken as
  // the output name.
  const TScan separate = scan({"in.raw", "--format", "tiff"});
  EXPECT_EQ(separate.result, TScanResult::bad_option);
}

// The ending is matched in any case and taken from the last path component only: dir.tif/out has
// none and out.tif.bak ends in bak. A name with nothing before its dot, such as .png, has no
// ending here, and unknown endings fall back to psd. An explicit --format wins whether it stands
// before or after the name.
TEST(cli, the_output_name_chooses_the_format_unless_format_is_given) {
  struct TCase {
    std::vector<std::string> args;
    TFormat format;
  };
  const TCase cases[] = {
      {{"in.raw", "out.tif"}, TFormat::tiff},
      {{"in.raw", "out.TIF"}, TFormat::tiff},
      {{"in.raw", "out.tiff"}, TFormat::tiff},
      {{"in.raw", "dir.png/out.TiFf"}, TFormat::tiff},
      {{"in.raw", "out.png"}, TFormat::png},
      {{"in.raw", "out.PNG"}, TFormat::png},
      {{"in.raw", "out.psd"}, TFormat::psd},
      {{"in.raw", "out.jpg"}, TFormat::jpeg},
      {{"in.raw", "out.JPEG"}, TFormat::jpeg},
      {{"in.raw", "out.fit"}, TFormat::fits},
      {{"in.raw", "out.FITS"}, TFormat::fits},
      {{"in.raw", "out.Fts"}, TFormat::fits},
      {{"in.raw", "dir.fits/out"}, TFormat::psd},
      {{"in.raw", ".fits"}, TFormat::psd},
      {{"in.raw", "out.fits", "--format=png"}, TFormat::png},
      {{"in.raw", "out.gif"}, TFormat::psd},
      {{"in.raw", "tiff"}, TFormat::psd},
      {{"in.raw", "out.tif.bak"}, TFormat::psd},
      {{"in.raw", "dir.tif/out"}, TFormat::psd},
      {{"in.raw", ".png"}, TFormat::psd},
      {{"--format=psd", "in.raw", "out.tif"}, TFormat::psd},
      {{"in.raw", "out.png", "--format=tiff"}, TFormat::tiff},
      // A derived name follows the format, never the input's ending.
      {{"in.tif"}, TFormat::psd},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const TScan s = scan(c.args);
    EXPECT_EQ(s.result, TScanResult::run);
    EXPECT_EQ(s.cl.format, c.format);
  }
}

TEST(cli, help_and_version_end_the_scan) {
  const TScan help = scan({"--help", "-x", "in.raw"});
  EXPECT_EQ(help.result, TScanResult::help);
  // The long help must begin with the same text as -?; only the part after it may grow with new
  // long options.
  EXPECT_EQ(help.out.substr(0, std::strlen(help_text)), help_text);
  EXPECT_NE(help.out.find("   --format=psd|tiff|png"), std::string::npos);
  EXPECT_EQ(scan({"-?"}).out, help_text);  // the 18 lines alone
  const TScan version = scan({"--version", "in.raw"});
  EXPECT_EQ(version.result, TScanResult::version);
  EXPECT_EQ(version.out, std::string("cmyg2psd ") + CMYG2PSD_VERSION + "\n");
}
