// cmyg-master: the combined samples of small frames of known values, read
// back from its FITS file, and every refusal with its message and no file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/frame_pars.h"
#include "process.h"
#include "support.h"
#include "tools/packer.h"

using namespace cmyg2psd;

namespace {

using test::read_file;
using test::run_tool;
using test::temp_path;

// 8 x 6 GMYC, field 1 right after field 0, given whole on the command line.
constexpr int width = 8, height = 6;
// Each field is 24 samples, packed at 12 bits into 36 bytes, so field 1 starts at byte 36 and a
// whole frame takes 72 bytes. small_pars has to describe the same layout, or the program would
// read the frames differently from how write_frame packs them.
const std::vector<std::string> geometry = {"-w:8", "-h:6", "-c:GMYC", "-b0:0", "-n0:3", "-b1:36", "-n1:3"};

// The geometry switches again, as parameters for the packer: each field entry is the byte offset
// and the row count that -b0/-n0 and -b1/-n1 give on the command line.
TFramePars small_pars() {
  TFramePars p = no_frame_pars();
  p.width = width;
  p.height = height;
  std::copy_n("GMYC", 4, p.cfa_pattern);
  p.field[0] = {0, 3};
  p.field[1] = {36, 3};
  return p;
}

// A raw frame of the small geometry whose sample i is value(i).
template <typename F>
std::string write_frame(const std::string& name, F value) {
  // Samples run row by row, so sample i belongs to column i % 8 of row i / 8. A value has to fit
  // the 12 bits it gets in the file; the largest used here is 4000.
  std::vector<uint16_t> plane(width * height);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint16_t>(value(i));
  const std::string path = temp_path("master-" + name + ".raw");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(write_ccd_data(fd, plane.data(), small_pars(), 72));
  ::close(fd);
  return path;
}

// The data of a FITS master of the small geometry: after the 2880-byte
// header, width x height big-endian floats.
std::vector<float> master_samples(const std::string& path) {
  const std::vector<uint8_t> bytes = read_file(path);
  std::vector<float> out;
  // 48 floats take 192 bytes, which FITS pads to a full block of 2880, so with the header a master
  // is exactly 5760 bytes. Any other size gives an empty vector, which a caller can tell from a
  // result by its size.
  if (bytes.size() != 2 * 2880u) return out;
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 30), "SIMPLE  =                    T");
  for (size_t i = 0; i < static_cast<size_t>(width * height); ++i) {
    const uint8_t* b = bytes.data() + 2880 + 4 * i;
    // Shifts put the bytes together the same way on a host of either byte order. The bytes 42 C8
    // 00 00 become 0x42C80000, and the copy into v reads those bits as 100.0f.
    const uint32_t bits = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    float v;
    std::memcpy(&v, &bits, 4);
    out.push_back(v);
  }
  return out;
}

// Runs cmyg-master with the shared geometry, then the options, the output and the frames, and
// reads the result back. The output file is named after name, so two runs with the same name would
// share one file, and a test can open it again to look at its header.
std::vector<float> combine(const std::string& name, std::vector<std::string> options,
                           const std::vector<std::string>& frames) {
  const std::string output = temp_path("master-" + name + ".fits");
  std::vector<std::string> args = geometry;
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--output=" + output);
  args.insert(args.end(), frames.begin(), frames.end());
  const auto run = run_tool(CMYG_MASTER_PATH, args);
  EXPECT_EQ(run.status, 0) << name << ": " << run.err;
  return master_samples(output);
}

TEST(master, median_of_an_even_count_is_the_mean_of_the_middle_two) {
  // Sample i of frame k: 100 + i + 10 k, and frame 3 far off.
  std::vector<std::string> frames;
  // For sample 0 the frames hold 100, 110, 120 and 4000. The median is (110 + 120) / 2 = 115,
  // untouched by the far value, while the mean is 4330 / 4 = 1082.5. Both are exact in a float, so
  // the checks can ask for equality.
  for (int k = 0; k < 4; ++k)
    frames.push_back(write_frame("even" + std::to_string(k),
                                 [k](size_t i) { return k == 3 ? 4000 : 100 + i + 10 * static_cast<size_t>(k); }));
  const std::vector<float> median = combine("even-median", {"--kind=bias"}, frames);
  const std::vector<float> mean = combine("even-mean", {"--kind=dark", "--combine=mean"}, frames);
  ASSERT_EQ(median.size(), 48u);
  ASSERT_EQ(mean.size(), 48u);
  for (size_t i = 0; i < 48; ++i) {
    EXPECT_EQ(median[i], 100 + i + 15.0f) << i;  // the mean of frames 1 and 2
    EXPECT_EQ(mean[i], (300 + 3 * i + 30 + 4000) / 4.0f) << i;
  }
  // Odd: the middle value itself.
  frames.pop_back();
  // With the far frame gone, sample 0 is 100, 110 and 120, and the median is 110.
  const std::vector<float> odd = combine("odd-median", {"--kind=bias"}, frames);
  for (size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(odd[i], 100 + i + 10.0f) << i;
}

TEST(master, sigma_clip_drops_the_outlier) {
  std::vector<std::string> frames;
  // Nine frames of 500 + (k mod 3) and one of 3000: the clip keeps the nine.
  for (int k = 0; k < 10; ++k)
    frames.push_back(write_frame("clip" + std::to_string(k), [k](size_t) { return k == 9 ? 3000 : 500 + k % 3; }));
  // No --sigma, centre or iteration count is given, so this run also pins that the defaults reject
  // the outlier. The nine frames left hold 500, 501 and 502 three times each, and their mean is
  // exactly 501.
  const std::vector<float> clipped = combine("clip", {"--kind=bias", "--combine=sigma-clip"}, frames);
  ASSERT_EQ(clipped.size(), 48u);
  for (const float v : clipped) EXPECT_EQ(v, 501.0f);
  // With K = 4 and the mean as centre, one round: the outlier is 3 sd off
  // the mean of ten, and stays.
  const std::vector<float> kept =
      combine("clip-wide", {"--kind=bias", "--combine=sigma-clip", "--sigma=4", "--clip-centre=mean", "--iterations=1"},
              frames);
  // All ten frames count here: (4509 + 3000) / 10 = 750.9. That has no exact float, hence the
  // comparison with a tolerance.
  for (const float v : kept) EXPECT_FLOAT_EQ(v, (9 * 501 + 3000) / 10.0f);
}

TEST(master, flats_are_scaled_to_the_mean_of_their_medians) {
  // Frame a is twice frame b: medians 2m and m, level 1.5 m, so both scale
  // to 1.5 times frame b.
  const std::string a = write_frame("flat-a", [](size_t i) { return 2 * (1000 + i); });
  const std::string b = write_frame("flat-b", [](size_t i) { return 1000 + i; });
  // The medians lie between samples 23 and 24: 2047 for a and 1023.5 for b, and the level is their
  // mean, 1535.25. Frame a is scaled by 0.75 and frame b by 1.5, so sample 0 is 1500 in both.
  // Without the scaling the mean would still be 1.5 times b, so the level itself is checked in the
  // header below.
  const std::vector<float> flat = combine("flat", {"--kind=flat", "--combine=mean"}, {a, b});
  ASSERT_EQ(flat.size(), 48u);
  for (size_t i = 0; i < 48; ++i) EXPECT_FLOAT_EQ(flat[i], 1.5f * (1000 + i)) << i;
  const std::vector<uint8_t> bytes = read_file(temp_path("master-flat.fits"));
  // combine has just returned 48 samples, which it does only for a file of 5760 bytes, so taking
  // the first 2880 as the header stays inside the vector.
  const std::string header(bytes.begin(), bytes.begin() + 2880);
  // The cards are matched with their padding: numbers end in column 30 and strings are filled up
  // to eight characters inside the quotes.
  for (const char* card : {"IMAGETYP= 'flat    '", "NCOMBINE=                    2", "COMBINE = 'mean    '",
                           "FLATLEVL=              1535.25", "BITPIX  =                  -32"})
    EXPECT_NE(header.find(card), std::string::npos) << card;
}

// A refused command line. The loop below sets the program's prefix in front of message and the
// hint to --help behind it, then compares the result with the whole standard error.
struct TRefusal {
  const char* what;
  std::vector<std::string> args;  // @f a good frame, @g one of the other built-in size, @o the output
  int status;
  const char* message;  // the whole standard error, @ for the output
};

TEST(master, refusals_name_the_cause_and_write_nothing) {
  const std::string good = write_frame("good", [](size_t i) { return i; });
  const std::string zeros = write_frame("zeros", [](size_t) { return 0; });
  const std::string odd_size = temp_path("master-odd-size.raw");
  test::write_file(odd_size, std::vector<uint8_t>(100, 0));
  // One byte less than the 72 the geometry asks for.
  const std::string short_frame = temp_path("master-short.raw");
  test::write_file(short_frame, std::vector<uint8_t>(71, 0));
  const std::string fits = temp_path("master-input.fits");
  test::write_file(fits, std::vector<uint8_t>(2880, ' '));
  // A block of blanks that begins with the FITS signature but has no other card: enough to be
  // taken for FITS, not enough to be opened.
  std::vector<uint8_t> fits_bytes = read_file(fits);
  std::memcpy(fits_bytes.data(), "SIMPLE  =", 9);
  test::write_file(fits, fits_bytes);
  const std::string text_file = temp_path("master-notes.txt");
  test::write_file(text_file, std::vector<uint8_t>{'h', 'i', '\n'});
  const std::string big = temp_path("master-big.raw");
  // Only the size matters: it is that of the first built-in geometry, so this file needs no
  // geometry switches.
  test::write_file(big, std::vector<uint8_t>(default_pars[0].file_size, 0));
  const std::string dir = temp_path("master-dir");
  mkdir(dir.c_str(), 0755);
  const std::string missing = temp_path("master-missing.raw");
  // Shared by the refusals below and created by none of them, so a run that wrote it would fail
  // its own check that the file does not exist.
  const std::string out = temp_path("master-refused.fits");
  const std::string e = "cmyg-master: error: ";
  const std::string help = " (see cmyg-master --help)\n";

  // Mistakes on the command line end with status 2 and the hint to --help. The nan case has its
  // own row because a nan compares false with every bound, so a plain test for sigma <= 0 would
  // let it through.
  const TRefusal cases[] = {
      {"no_kind", {"--output=@o", "@f"}, 2, "--kind=bias|dark|flat is needed"},
      {"no_output", {"--kind=bias", "@f"}, 2, "--output=FILE is needed"},
      {"no_inputs", {"--kind=bias", "--output=@o"}, 2, "no input frames"},
      {"bad_kind", {"--kind=sky", "--output=@o", "@f"}, 2, "invalid switch: --kind=sky"},
      {"bad_combine", {"--kind=bias", "--combine=average", "--output=@o", "@f"}, 2, "invalid switch: --combine=average"},
      {"zero_sigma", {"--kind=bias", "--sigma=0", "--output=@o", "@f"}, 2, "invalid switch: --sigma=0"},
      {"nan_sigma", {"--kind=bias", "--sigma=nan", "--output=@o", "@f"}, 2, "invalid switch: --sigma=nan"},
      {"no_iterations", {"--kind=bias", "--iterations=0", "--output=@o", "@f"}, 2, "invalid switch: --iterations=0"},
      {"many_iterations", {"--kind=bias", "--iterations=101", "--output=@o", "@f"}, 2,
       "invalid switch: --iterations=101"},
      {"bad_centre", {"--kind=bias", "--clip-centre=mode", "--output=@o", "@f"}, 2,
       "invalid switch: --clip-centre=mode"},
      {"empty_output", {"--kind=bias", "--output=", "@f"}, 2, "invalid switch: --output="},
  };
  // The placeholders are replaced only where they make up the whole argument shown in the table.
  // The geometry is complete and the frame is good, so the switch under test is the one reason to
  // refuse.
  for (const TRefusal& c : cases) {
    std::vector<std::string> args = geometry;
    for (std::string a : c.args) {
      if (a == "@f") a = good;
      if (a == "--output=@o") a = "--output=" + out;
      args.push_back(a);
    }
    const auto run = run_tool(CMYG_MASTER_PATH, args);
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_EQ(run.err, e + c.message + help) << c.what;
    EXPECT_FALSE(test::file_exists(out)) << c.what;
  }

  // Inputs that can't be used end with status 1 and no hint to --help. Where a good frame comes
  // first, the message has to name the second file, which shows that the cause is tied to its own
  // input.
  struct TInputCase {
    const char* what;
    std::vector<std::string> inputs;
    std::vector<std::string> extra;
    std::string message;
  } input_cases[] = {
      {"missing", {good, missing}, {"--kind=bias"}, missing + ": can not open"},
      {"directory", {dir}, {"--kind=bias"}, dir + ": not a regular file"},
      {"short", {good, short_frame}, {"--kind=bias"}, short_frame + ": can not read ccd data"},
      {"not_flat", {good, zeros}, {"--kind=flat"}, zeros + ": its median is 0, not above 0: not a flat"},
  };
  for (const auto& c : input_cases) {
    std::vector<std::string> args = geometry;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("--output=" + out);
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const auto run = run_tool(CMYG_MASTER_PATH, args);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.err, e + c.message + "\n") << c.what;
    EXPECT_FALSE(test::file_exists(out)) << c.what;
  }

  // A FITS input goes to the FITS reader, whose reason follows the name.
  const auto broken = run_tool(CMYG_MASTER_PATH, {"--kind=bias", "--output=" + out, fits});
  EXPECT_EQ(broken.status, 1);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message and leaves the reason after it open.
  EXPECT_EQ(broken.err.rfind(e + fits + " can not be opened as FITS", 0), 0u) << broken.err;
  EXPECT_FALSE(test::file_exists(out));

  // Without geometry switches each size settles its own geometry.
  const auto unknown = run_tool(CMYG_MASTER_PATH, {"--kind=bias", "--output=" + out, odd_size});
  EXPECT_EQ(unknown.err, e + odd_size + ": unknown raw width\n");
  // The size of big matches a built-in geometry, but the 72 bytes of good match none, so the
  // second file is the one named.
  const auto mismatch = run_tool(CMYG_MASTER_PATH, {"--kind=bias", "--output=" + out, big, good});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.err, e + good + ": unknown raw width\n");
  // With -w:8 the width is known for both files, and the first value still lacking for good is its
  // height.
  const auto other = run_tool(CMYG_MASTER_PATH, {"-w:8", "--kind=bias", "--output=" + out, big, good});
  EXPECT_EQ(other.err, e + good + ": unknown raw height\n");
  const std::string big1 = temp_path("master-big1.raw");
  test::write_file(big1, std::vector<uint8_t>(default_pars[1].file_size, 0));
  // Both sizes are built in, so each file settles a geometry, but the two differ. The message
  // names the later file first and then the one it is measured against.
  const auto sizes = run_tool(CMYG_MASTER_PATH, {"--kind=bias", "--output=" + out, big, big1});
  EXPECT_EQ(sizes.status, 1);
  EXPECT_EQ(sizes.err, e + big1 + ": 2288x1708 GMYC, not the 1616x1204 YCGM of " + big + "\n");
  EXPECT_FALSE(test::file_exists(out));

  // The output: never an input, never a file that is not a picture.
  const auto self = run_tool(CMYG_MASTER_PATH, {"-w:8", "-h:6", "-c:GMYC", "-b0:0", "-n0:3", "-b1:36", "-n1:3",
                                                "--kind=bias", "--output=" + good, good});
  EXPECT_EQ(self.err, e + good + " is one of the inputs\n");
  const auto text = run_tool(CMYG_MASTER_PATH, {"-w:8", "-h:6", "-c:GMYC", "-b0:0", "-n0:3", "-b1:36", "-n1:3",
                                                "--kind=bias", "--output=" + text_file, good});
  EXPECT_EQ(text.err, e + text_file + ": can not overwrite a file that is neither empty nor a picture\n");
  // The refused file keeps its content byte for byte.
  EXPECT_EQ(read_file(text_file), (std::vector<uint8_t>{'h', 'i', '\n'}));
  // Its directory is never made, so the inputs are fine and only the writing can fail: status 1,
  // without the hint to --help.
  const std::string nowhere = temp_path("master-no-dir/m.fits");
  const auto unwritable = run_tool(CMYG_MASTER_PATH, {"-w:8", "-h:6", "-c:GMYC", "-b0:0", "-n0:3", "-b1:36",
                                                      "-n1:3", "--kind=bias", "--output=" + nowhere, good});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, e + "can not write " + nowhere + "\n");

  // Unknown switches end the run, whatever their kind.
  for (const char* sw : {"--frobnicate", "-i:1", "-", "--kindly"}) {
    std::vector<std::string> a = geometry;
    a.insert(a.end(), {sw, "--kind=bias", "--output=" + out, good});
    const auto run = run_tool(CMYG_MASTER_PATH, a);
    EXPECT_EQ(run.status, 2) << sw;
    EXPECT_EQ(run.err, std::string("unknown switch: ") + sw + "\n") << sw;
    EXPECT_FALSE(test::file_exists(out)) << sw;
  }
}

// Every input stays open for the run: under a low soft limit the program
// takes the hard one; where the hard limit is too low, the input that
// finds no descriptor is named.
TEST(master, many_inputs_raise_the_descriptor_limit_or_name_the_file) {
  const std::string frame = write_frame("many", [](size_t i) { return i; });
  std::string inputs;
  // The same path given 30 times needs 30 descriptors, well above the limit of 16 set below.
  for (int k = 0; k < 30; ++k) inputs += " " + frame;
  // The shell splits this string into words again and nothing in it is quoted, so the paths must
  // hold no spaces or shell characters.
  std::string command = CMYG_MASTER_PATH;
  for (const std::string& g : geometry) command += " " + g;
  const std::string out = temp_path("master-many.fits");
  command += " --kind=bias --output=" + out + inputs;
  // -Sn lowers the soft limit alone, which the program may raise again up to the hard one. exec
  // replaces the shell, so the status is the program's own.
  const auto soft = run_tool("/bin/sh", {"-c", "ulimit -Sn 16 && exec " + command});
  EXPECT_EQ(soft.status, 0) << soft.err;
  ASSERT_TRUE(test::file_exists(out));
  // Removed so that the last check of this test speaks about the second run.
  ASSERT_EQ(unlink(out.c_str()), 0);
  // Without -S or -H the shell sets both limits, and the program can't go above 16. All inputs are
  // the same path, so the message is the same whichever of them fails to open.
  const auto hard = run_tool("/bin/sh", {"-c", "ulimit -n 16 && exec " + command});
  EXPECT_EQ(hard.status, 1);
  EXPECT_EQ(hard.err, "cmyg-master: error: " + frame + ": too many inputs open at once, the limit is 16 files (ulimit -n)\n");
  EXPECT_FALSE(test::file_exists(out));
}

// The long options each program's help lists, every one in its page (roff's
// \- read as -).
TEST(master, pages_give_every_long_option_of_the_help) {
  for (const auto& [program, page_name] :
       {std::pair<std::string, std::string>{CMYG_MASTER_PATH, "cmyg-master.1"}, {CMYG_SIMULATE_PATH, "cmyg-simulate.1"}}) {
    const auto help = run_tool(program, {"--help"});
    ASSERT_EQ(help.status, 0);
    const std::vector<uint8_t> bytes = read_file(std::string(CMYG_SOURCE_DIR) + "/" + page_name);
    std::string page;
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Only the backslash is dropped; the next round adds the dash, so \-\-kind becomes --kind.
      if (bytes[i] == '\\' && i + 1 < bytes.size() && bytes[i + 1] == '-') continue;
      page += static_cast<char>(bytes[i]);
    }
    size_t options = 0;
    for (size_t at = help.out.find("--"); at != std::string::npos; at = help.out.find("--", at + 2)) {
      size_t end = at + 2;
      while (end < help.out.size() && (std::isalnum(static_cast<unsigned char>(help.out[end])) || help.out[end] == '-'))
        ++end;
      const std::string option = help.out.substr(at, end - at);
      ++options;
      EXPECT_NE(page.find(option), std::string::npos) << page_name << ": " << option;
      // The search goes on from at + 2, which is then end, so dashes inside an option don't start
      // a new one. In "--clip-centre=mean" the option stops at the equals sign and the scan
      // resumes there.
      at = end - 2;
    }
    // Keeps the test from passing on a help text in which no options were found. Repeated mentions
    // count too.
    EXPECT_GE(options, 8u) << page_name;
  }
}

}  // namespace
