// The long options end to end on the real program: the help and version
// texts, the exit status with and without --common-status in every outcome,
// and unknown or bad long options, which warn and let the run go on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cmyg2psd/version.h"
#include "process.h"
#include "support.h"

namespace {

using test::file_exists;
using test::read_file;
using test::run_program;
using test::temp_path;

// Compared byte for byte with what --help prints after the -? text, so a changed word, space or
// line break in the program's help has to be changed here as well.
const char* const long_help_text =
    "options: long\n"
    "   --interpolation=none|simple|ccd.pdf|fine - as -i:0, -i:1, -i:2, or fine:\n"
    "      luminance kept to the pixel, colour from the 2x2 cell's carriers\n"
    "   --format=psd|tiff|png|jpeg|fits - picture format (default: by the\n"
    "      output name's ending .tif, .tiff, .png, .jpg, .jpeg, .fit, .fits or\n"
    "      .fts, else psd)\n"
    "   --render=linear|display - linear light (the default) or a picture for the\n"
    "      screen: white balance, exposure, clean highlights, sRGB\n"
    "   --white-balance=auto|none|R,G,B - with display (auto - is default)\n"
    "   --exposure=auto|EV - with display: auto, or 2^EV times the samples\n"
    "   --depth=8|16 - bits a sample (16 - is default; 8 with display only)\n"
    "   --quality=N - JPEG quality 1..100 (92 - is default)\n"
    "   --bias=FILE, --dark=FILE, --flat=FILE - calibrate the mosaic with these\n"
    "      masters (raw frames of the input's geometry, or FITS images)\n"
    "   --dark-scale=K - the dark less the bias times K (1 - is default)\n"
    "   --hot-pixels=auto|none|FILE - fill hot pixels found in the dark, none\n"
    "      (the default), or those listed in FILE, one \"x y\" a line\n"
    "   --profile - embed the picture's ICC profile in a PSD too\n"
    "   --mosaic - the sample plane itself, one 16-bit grey channel, not RGB\n"
    "      (TIFF, PNG, PSD, FITS; not with JPEG, display or --depth=8)\n"
    "   --compress=none|deflate - lossless compression of a TIFF or FITS\n"
    "      (none - is default)\n"
    "   --metadata - record where the picture came from in a PSD too\n"
    "   --no-metadata - leave that record out of every format\n"
    "   --threads=N - threads to convert with (0 - as many as help, 1 - one;\n"
    "      never more than help)\n"
    "   --common-status - exit status 0 when a picture was written, 1 otherwise\n"
    "   --batch - every file name is an input, each output name derived\n"
    "   --batch=- - the input names from standard input too, one a line\n"
    "   --output-dir=DIR - derived output names in DIR instead of beside the input\n"
    "   --quiet - no progress line on a terminal with --batch\n"
    "   --help - print this help\n"
    "   --version - print the version\n";

const std::string version_text = std::string("cmyg2psd ") + CMYG2PSD_VERSION + "\n";

// A 4 x 4 frame of a geometry of its own: each field two rows of six
// bytes, field 1 right after field 0.
const std::vector<std::string> geometry = {"-w:4", "-h:4", "-c:YCGM", "-b0:0", "-n0:2", "-b1:12", "-n1:2"};

// Writes the frame that the geometry switches describe: 16 samples of 12 bits pack into 24 bytes,
// 12 for each field, which is why field 1 starts at -b1:12.
std::string small_frame() {
  const std::string path = temp_path("switches.raw");
  std::vector<uint16_t> samples;
  // The values run from 0 to 15 * 250 = 3750, below the 12-bit limit of 4095, so each fits its
  // packed place.
  for (unsigned i = 0; i < 16; ++i) samples.push_back(static_cast<uint16_t>(i * 250));
  test::write_file(path, test::pack12(samples));
  return path;
}

std::string help_of(const std::vector<std::string>& args) { return run_program(args).out; }

// The short text is taken from the program itself and pinned only by its line count and its first
// line, 41 characters with the newline. The --help output must be that same text with the long
// options directly after it, even though an input name is given.
TEST(switches, help_is_the_18_lines_of_dash_question_then_the_long_options) {
  const std::string short_help = help_of({"-?"});
  EXPECT_EQ(std::count(short_help.begin(), short_help.end(), '\n'), 18);
  EXPECT_EQ(short_help.substr(0, 41), "args: [options] input_file [output_file]\n");
  const test::TEnd help = run_program({"--help", small_frame()});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, short_help + long_help_text);
}

TEST(switches, version_is_the_project_version) {
  const test::TEnd version = run_program({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, version_text);
}

// One run and what it must leave behind. Both status and out are compared exactly, so a row for a
// silent run needs an empty out; picture is a full path, compared with the two paths the loop
// looks at.
struct TOutcome {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string picture;  // the PSD the run must write, or "" for none
};

TEST(switches, exit_status_and_messages_in_every_outcome) {
  const std::string frame = small_frame();
  const std::string odd = temp_path("switches-odd.raw");  // a size no geometry has
  test::write_file(odd, {1, 2, 3, 4, 5});
  const std::string absent = temp_path("switches-absent.raw");
  const std::string out = temp_path("switches-out.psd");
  // The name derived from switches.raw when no output name is given. No row expects a picture
  // here, so it must stay absent in every run.
  const std::string derived = temp_path("switches.PSD");
  // Joins front, geometry, frame and back in that order. A switch placed in back therefore stands
  // after the input name, and in written_common_last after the output name too.
  auto with_frame = [&](std::vector<std::string> front, std::vector<std::string> back = {}) {
    std::vector<std::string> args = front;
    args.insert(args.end(), geometry.begin(), geometry.end());
    args.push_back(frame);
    args.insert(args.end(), back.begin(), back.end());
    return args;
  };
  const std::string help = help_of({"-?"});
  const std::string unknown_width = "error: unknown raw width\n";
  const std::string missing = "error: input file is missing\n";
  const std::string cannot_open = "error: \"" + absent + "\" - can not open\n";

  // In bad_format_common the status switch comes after the faulty one, so its status 1 shows that
  // switches behind the error still count. The bad_format rows name no output, so a picture
  // written in spite of the error would appear under the derived name.
  const TOutcome cases[] = {
      // Written: 1, and with --common-status 0, wherever the switch stands.
      {"written", with_frame({}, {out}), 1, "", out},
      {"written_common", with_frame({"--common-status"}, {out}), 0, "", out},
      {"written_common_last", with_frame({}, {out, "--common-status"}), 0, "", out},
      // Any error: 0, and with --common-status 1.
      {"error", {odd, out}, 0, unknown_width, ""},
      {"error_common", {"--common-status", odd, out}, 1, unknown_width, ""},
      {"no_input_name", {}, 0, missing, ""},
      {"no_input_name_common", {"--common-status"}, 1, missing, ""},
      {"absent_input", {absent, out}, 0, cannot_open, ""},
      {"absent_input_common", {"--common-status", absent, out}, 1, cannot_open, ""},
      // Help and version: 0 either way, and nothing is converted.
      {"help", with_frame({"-?"}, {out}), 0, help, ""},
      {"help_common", with_frame({"--common-status", "--help"}, {out}), 0, help + long_help_text, ""},
      {"version", with_frame({"--version"}, {out}), 0, version_text, ""},
      {"version_common", with_frame({"--common-status", "--version"}, {out}), 0, version_text, ""},
      // An unknown long option warns; the run goes on.
      {"unknown_long", with_frame({"--frobnicate"}, {out}), 1, "unknown switch: --frobnicate\n", out},
      {"unknown_long_common", with_frame({"--frobnicate", "--common-status"}, {out}), 0,
       "unknown switch: --frobnicate\n", out},
      // A known one with a bad value ends the run: nothing is read or written.
      {"bad_format", with_frame({"--format=bmp"}), 0, "error: invalid switch: --format=bmp\n", ""},
      {"bad_format_common", with_frame({"--format=bmp"}, {"--common-status"}), 1,
       "error: invalid switch: --format=bmp\n", ""},
      {"format_word", with_frame({}, {"--format", "tiff"}), 0, "error: invalid switch: --format\n", ""},
      {"bad_threads", with_frame({"--threads=x"}, {out}), 0, "error: invalid switch: --threads=x\n", ""},
      {"bad_threads_common", with_frame({"--common-status", "--threads=-1"}, {out}), 1,
       "error: invalid switch: --threads=-1\n", ""},
  };
  for (const TOutcome& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go before each run, or a picture left by an earlier row would count as written by
    // this one.
    std::remove(out.c_str());
    std::remove(derived.c_str());
    const test::TEnd run = run_program(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    // Each row checks both names: the one equal to c.picture must hold a PSD, the other must not
    // exist. With an empty c.picture neither may exist.
    for (const std::string& picture : {out, derived}) {
      if (picture != c.picture) {
        EXPECT_FALSE(file_exists(picture)) << picture << " was written";
        continue;
      }
      // A 4 x 4 PSD: the bad format leaves the default.
      const std::vector<uint8_t> psd = read_file(picture);
      // A 26-byte header, three section lengths of 4 bytes and a 2-byte compression field make 40;
      // 16 pixels of three 16-bit channels add 96, in all 136. A wrong size ends the test here,
      // before the next line reads four bytes that a shorter file might not have.
      ASSERT_EQ(psd.size(), 40u + 6 * 16) << picture;
      EXPECT_EQ(std::string(psd.begin(), psd.begin() + 4), "8BPS");
    }
  }
}

}  // namespace
