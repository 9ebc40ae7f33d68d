// End-to-end runs of the real program: whole conversions, and every failure
// with its exact message and exit status.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "process.h"
#include "support.h"

namespace {

using test::file_exists;
using test::read_file;
using test::run_program;
using test::temp_path;

// Describes one raw frame file to build: picture size, where each of the two interlaced fields
// starts, how many rows it holds, and the size of the whole file. Samples take 12 bits, so a row
// of even width takes width * 3 / 2 bytes. rows0 and rows1 should add up to height unless a test
// wants rows that no field fills.
struct TGeometry {
  int width, height;
  size_t offset0, rows0, offset1, rows1;
  size_t file_size;
};

// The program picks its built-in parameters by file size alone, so file_size must stay exact.
// Field 0 here takes 602 rows of 2424 bytes, 1459248 in all, and field 1 starts later, at 0x167000
// = 1470464; the gap between them and the tail after field 1 belong to no row.
const TGeometry small_geometry = {1616, 1204, 0, 602, 0x167000, 602, 2940928};
const TGeometry large_geometry = {2288, 1708, 0, 854, 0x2CC000, 854, 5865472};

using TSampleFn = std::function<uint16_t(int row, int col)>;

// Depends on both row and column, so a shifted, swapped or repeated row or column shows up as
// wrong samples. The mask keeps the value within the 12 bits a packed sample can hold.
uint16_t mixed_sample(int row, int col) { return static_cast<uint16_t>((row * 37 + col * 11 + (row ^ col)) & 0xFFF); }

// A raw frame: each field's rows packed at its offset, plane row 2k + i
// coming from row k of field i.
std::vector<uint8_t> make_frame(const TGeometry& g, const TSampleFn& sample) {
  // Zero-filled at full size first, so the gaps between and after the fields are defined bytes and
  // the file has the size the geometry promises.
  std::vector<uint8_t> file(g.file_size, 0);
  const size_t offsets[2] = {g.offset0, g.offset1};
  const size_t rows[2] = {g.rows0, g.rows1};
  for (int f = 0; f < 2; ++f) {
    std::vector<uint16_t> samples;
    // A whole field is gathered before packing, as one run of samples without padding between
    // rows. With f = 1 and k = 2 the samples are those of plane row 5.
    for (size_t k = 0; k < rows[f]; ++k)
      for (int c = 0; c < g.width; ++c) samples.push_back(sample(static_cast<int>(2 * k + f), c));
    test::put_bytes(file, offsets[f], test::pack12(samples));
  }
  return file;
}

// Returns the full path, which the tests pass on as the input argument. A run given no output name
// writes next to it with the extension PSD, so small.raw gives small.PSD.
std::string write_frame(const std::string& name, const TGeometry& g, const TSampleFn& sample) {
  const std::string path = temp_path(name);
  test::write_file(path, make_frame(g, sample));
  return path;
}

// The mode-0 channels of a sample under each filter index G, M, C, Y.
void mosaic_channels(char filter, unsigned s, unsigned rgb[3]) {
  // G feeds green alone, M red and blue, C green and blue, Y red and green. Channels a filter does
  // not feed stay 0, since mode 0 takes nothing from neighbouring pixels.
  rgb[0] = (filter == 'M' || filter == 'Y') ? s : 0;
  rgb[1] = (filter != 'M') ? s : 0;
  rgb[2] = (filter == 'M' || filter == 'C') ? s : 0;
}

// Checks a whole mode-0 picture of width x height against sample().
void expect_mosaic_picture(const std::vector<uint8_t>& psd, int width, int height, const char* pattern,
                           const TSampleFn& sample) {
  // Each channel is a separate plane of 16-bit samples, and the three follow a 40-byte prefix. The
  // 2ull makes the product 64-bit before width and height multiply in.
  const size_t plane = 2ull * width * height;
  // Leaves this helper when the size is wrong, so the reads below stay inside psd. The calling
  // test itself goes on.
  ASSERT_EQ(psd.size(), 40 + 3 * plane);
  size_t mismatches = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The pattern is a 2 x 2 tile read row by row: pixel (1, 0) takes pattern[2], pixel (0, 1)
      // takes pattern[1].
      unsigned expected[3];
      mosaic_channels(pattern[2 * (y % 2) + x % 2], sample(y, x), expected);
      const size_t at = 40 + 2ull * (static_cast<size_t>(y) * width + x);
      for (int c = 0; c < 3; ++c)
        if (test::be16(psd, at + c * plane) != expected[c] && ++mismatches < 5)
          ADD_FAILURE() << "pixel (" << y << ", " << x << ") channel " << c;
    }
  // Every mismatch is counted but only the first four are printed, so a wholly wrong picture does
  // not flood the log with millions of lines.
  EXPECT_EQ(mismatches, 0u);
}

// Clamped to the real size, so a short or empty file gives a short vector that compares unequal
// instead of a read past its end.
std::vector<uint8_t> prefix_of(const std::vector<uint8_t>& psd) {
  return std::vector<uint8_t>(psd.begin(), psd.begin() + std::min<size_t>(40, psd.size()));
}

}  // namespace

// Exit status 1 is the program's success and 0 its failure, the reverse of the shell's habit; all
// the tests here rely on that.
TEST(pipeline, first_built_in_size_converts_with_mode_0) {
  const std::string raw = write_frame("small.raw", small_geometry, mixed_sample);
  const test::TEnd run = run_program({raw});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::vector<uint8_t> psd = read_file(temp_path("small.PSD"));
  // 40 + 3 * 2 * 1616 * 1204 = 11674024.
  ASSERT_EQ(psd.size(), 11674024u);
  const std::vector<uint8_t> prefix = {0x38, 0x42, 0x50, 0x53, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0,    0, 0x04, 0xB4, 0, 0,
                                       0x06, 0x50, 0, 0x10, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0};
  EXPECT_EQ(prefix_of(psd), prefix);
  expect_mosaic_picture(psd, 1616, 1204, "YCGM", mixed_sample);
}

TEST(pipeline, second_built_in_size_converts_with_pattern_gmyc) {
  const std::string raw = write_frame("large.raw", large_geometry, mixed_sample);
  const std::string out = temp_path("large-out.psd");
  EXPECT_EQ(run_program({raw, out}).status, 1);
  const std::vector<uint8_t> psd = read_file(out);
  ASSERT_EQ(psd.size(), 23447464u);
  // Height comes before width, both big-endian: 0x06AC = 1708 and 0x08F0 = 2288. The size
  // assertion above makes the fixed iterator range valid.
  const std::vector<uint8_t> size_bytes = {0, 0, 0x06, 0xAC, 0, 0, 0x08, 0xF0};
  EXPECT_EQ(std::vector<uint8_t>(psd.begin() + 14, psd.begin() + 22), size_bytes);
  expect_mosaic_picture(psd, 2288, 1708, "GMYC", mixed_sample);
}

TEST(pipeline, verbose_run_reports_every_step) {
  const std::string raw = write_frame("verbose.raw", small_geometry, mixed_sample);
  const std::string out = temp_path("verbose.psd");
  const test::TEnd run = run_program({"-v", raw, out});
  EXPECT_EQ(run.status, 1);
  // Compared as one whole string, so a changed, missing or reordered line fails, as does a change
  // in number formatting.
  EXPECT_EQ(run.out, "input: " + raw + ", size=2940928\n" +
                         "found default parameters for size=2940928\n"
                         "current parameters:\n"
                         "raw width: 1616\n"
                         "raw height: 1204\n"
                         "cfa pattern: YCGM\n"
                         "field 0: offset: 0x00000000 rows: 602\n"
                         "field 1: offset: 0x00167000 rows: 602\n"
                         "R: -2.3926  3.5275 -2.5072  3.4094\n"
                         "G:  4.0000 -1.7051  0.6884  0.4158\n"
                         "B: -2.3377  3.3736  3.5096 -2.2416\n"
                         "read ccd data\n"
                         "interpolate colors\n"
                         "write picture to: " +
                         out + "\nOK\n");
}

TEST(pipeline, custom_geometry_from_the_command_line_in_either_field_order) {
  // A row of 6 samples takes 9 bytes. Field 0 holds rows 0, 2 and 4 in 27 bytes, field 1 rows 1
  // and 3 in 18, so with an odd height field 0 has one row more. The swapped frame puts field 0 at
  // 0x20, where it ends at byte 59 of 60.
  const TGeometry usual = {6, 5, 0, 3, 0x20, 2, 60};
  const TGeometry swapped = {6, 5, 0x20, 3, 0, 2, 60};
  const std::string a = write_frame("custom-a.raw", usual, mixed_sample);
  const std::string b = write_frame("custom-b.raw", swapped, mixed_sample);
  EXPECT_EQ(run_program({"-w:6", "-h:5", "-c:CMYG", "-b0:0", "-n0:3", "-b1:0x20", "-n1:2", a}).status, 1);
  EXPECT_EQ(run_program({"-w:6", "-h:5", "-c:CMYG", "-b0:0x20", "-n0:3", "-b1:0", "-n1:2", b}).status, 1);
  const std::vector<uint8_t> psd = read_file(temp_path("custom-a.PSD"));
  expect_mosaic_picture(psd, 6, 5, "CMYG", mixed_sample);
  // Only the storage order differs between the two inputs, so the outputs must match byte for
  // byte.
  EXPECT_EQ(read_file(temp_path("custom-b.PSD")), psd);
}

TEST(pipeline, rows_no_field_reaches_read_as_zero) {
  // Field 1 has no rows, so every odd row is zero in every run.
  const TGeometry g = {4, 4, 0, 2, 0, 0, 12};
  // The 12 bytes are exactly field 0's two rows of 6, and a constant non-zero sample makes any
  // stray value in the odd rows visible.
  const std::string raw = write_frame("half.raw", g, [](int, int) { return uint16_t{0xABC}; });
  EXPECT_EQ(run_program({"-w:4", "-h:4", "-c:GGGG", "-b0:0", "-n0:2", "-b1:0", "-n1:0", raw}).status, 1);
  expect_mosaic_picture(read_file(temp_path("half.PSD")), 4, 4, "GGGG",
                        [](int row, int) { return uint16_t(row % 2 ? 0 : 0xABC); });
}

TEST(pipeline, unmatched_size_names_the_first_missing_value) {
  const std::string raw = temp_path("unmatched.raw");
  test::write_file(raw, {1, 2, 3});
  const std::vector<std::string> all = {"-w:8", "-h:6", "-c:CMYG", "-b0:0", "-n0:3", "-b1:100", "-n1:3"};
  const char* const messages[] = {"error: unknown raw width\n",    "error: unknown raw height\n",
                                  "error: unknown cfa_pattern\n",  "error: unknown field 0 offset\n",
                                  "error: unknown field 0 rows\n", "error: unknown field 1 offset\n",
                                  "error: unknown field 1 rows\n"};
  // Each round passes the first given switches, so the next one is the first missing: with given =
  // 2 width and height are known and the pattern is named. The loop stops before all seven are
  // given, since nothing would then be missing.
  for (size_t given = 0; given < 7; ++given) {
    std::vector<std::string> args(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(given));
    args.insert(args.begin(), "-v");
    args.push_back(raw);
    const test::TEnd run = run_program(args);
    EXPECT_EQ(run.status, 0) << given;
    EXPECT_EQ(run.out, "input: " + raw + ", size=3\nnot found default parameters for size=3\n" + messages[given])
        << given;
  }
  EXPECT_FALSE(file_exists(temp_path("unmatched.PSD")));
}

namespace {

// One row of the failure table: a command line, the bytes of its input and the output expected.
// what only labels a failed expectation.
struct TFailure {
  const char* what;
  std::vector<std::string> args;  // "@" stands for the case's input file
  std::vector<uint8_t> input;     // written to the input file unless it is empty
  std::string message;            // "@" stands for the output file name
  bool output_created;            // whether the output exists afterwards
};

// Two fields of two 6-byte rows each, so field 1 starts at byte 12 and a complete file has 24
// bytes, as custom_frame() makes it.
const std::vector<std::string> custom = {"-w:4", "-h:4", "-c:YCGM", "-b0:0", "-n0:2", "-b1:12", "-n1:2"};

// The extra arguments go last because the cases count on a later switch replacing an earlier one:
// adding -w:3 turns the 4 x 4 frame into 3 x 4.
std::vector<std::string> with_custom(std::vector<std::string> extra) {
  std::vector<std::string> args = custom;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<uint8_t> custom_frame() { return make_frame({4, 4, 0, 2, 12, 2, 24}, mixed_sample); }

// Also lengthens: a size above the present one appends zero bytes, which the case with a field too
// long uses to get 100 bytes.
std::vector<uint8_t> truncated(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

}  // namespace

TEST(pipeline, failures_print_one_message_and_exit_0) {
  const std::string missing_dir = temp_path("no-such-dir/out.psd");
  // Most cases change one thing in the working custom set. At 23 bytes the last row lacks one
  // byte. The field that is too long has bytes enough, 12 + 18 of 100, so the file's length is not
  // what stops it. 08 reads as octal and ends at the 8, giving 0. 32768 x 21846 at 6 bytes a pixel
  // is 4295098368, just above 2^32, while one row fewer would still fit.
  const std::vector<TFailure> cases = {
      {"unmatched size", {"@"}, {1, 2, 3}, "error: unknown raw width\n", false},
      {"unmatched size, only width", {"-w:4", "@"}, {1, 2, 3}, "error: unknown raw height\n", false},
      {"truncated field", with_custom({"@"}), truncated(custom_frame(), 23), "error: can not read ccd data\n", false},
      {"offset beyond end", with_custom({"-b1:100", "@"}), custom_frame(), "error: can not read ccd data\n", false},
      {"field too long", with_custom({"-n1:3", "@"}), truncated(custom_frame(), 100), "error: can not read ccd data\n",
       false},
      {"odd width", with_custom({"-w:3", "@"}), custom_frame(), "error: can not read ccd data\n", false},
      {"negative width", with_custom({"-w:-4", "@"}), custom_frame(), "error: invalid frame size -4x4\n", false},
      {"zero width", with_custom({"-w:0", "@"}), custom_frame(), "error: invalid frame size 0x4\n", false},
      {"octal zero height", with_custom({"-h:08", "@"}), custom_frame(), "error: invalid frame size 4x0\n", false},
      {"wider than a PSD", with_custom({"-w:40000", "-h:2", "@"}), custom_frame(),
       "error: invalid frame size 40000x2\n", false},
      {"negative height", with_custom({"-h:0x80000000", "@"}), custom_frame(),
       "error: invalid frame size 4x-2147483648\n", false},
      {"RGB plane beyond 32 bits", with_custom({"-w:32768", "-h:21846", "@"}), custom_frame(),
       "error: invalid frame size 32768x21846\n", false},
      {"lower-case pattern", with_custom({"-c:ycgm", "@"}), custom_frame(), "error: invalid cfa_pattern\n", false},
      {"short pattern", with_custom({"-c:YC", "-i:2", "@"}), custom_frame(), "error: invalid cfa_pattern\n", false},
      {"output directory missing", with_custom({"@", missing_dir}), custom_frame(),
       "error: \"" + missing_dir + "\" - can not open\n", false},
      {"small picture on a full disk", with_custom({"@", "/dev/full"}), custom_frame(), "error: can not write PSD\n",
       true},
      {"large picture on a full disk", {"@", "/dev/full"}, make_frame(small_geometry, mixed_sample),
       "error: can not write PSD\n", true},
  };
  for (const TFailure& c : cases) {
    const std::string input = temp_path("fail.raw");
    test::write_file(input, c.input);
    // All cases share one input name, so an output left by an earlier run must go before its
    // absence can prove anything.
    unlink(temp_path("fail.PSD").c_str());
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a == "@") a = input;
    const test::TEnd run = run_program(args);
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, c.message) << c.what;
    // True when the case names no output of its own; only then would the program have written
    // fail.PSD.
    const bool derived = std::find(args.begin(), args.end(), "/dev/full") == args.end() &&
                         std::find(args.begin(), args.end(), missing_dir) == args.end();
    if (derived) {
      EXPECT_FALSE(file_exists(temp_path("fail.PSD"))) << c.what;
    }
  }
  EXPECT_FALSE(file_exists(missing_dir));
}

// Each name fails differently: one does not exist, one is a directory, one a FIFO with no writer,
// one a device. A plain blocking open of the FIFO would wait for a writer until run_program's time
// limit, leaving status -1 and failing the check. Even with -v the error is the only line.
TEST(pipeline, inputs_that_cannot_be_opened) {
  const std::string nothing = temp_path("nothing.raw");
  const std::string dir = temp_path("a-dir.raw");
  mkdir(dir.c_str(), 0700);
  const std::string fifo = temp_path("fifo.raw");
  mkfifo(fifo.c_str(), 0600);
  for (const std::string& name : {nothing, dir, fifo, std::string("/dev/null")}) {
    const test::TEnd run = run_program({"-v", name});
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_EQ(run.out, "error: \"" + name + "\" - can not open\n") << name;
  }
  EXPECT_FALSE(file_exists(temp_path("nothing.PSD")));
  EXPECT_FALSE(file_exists(temp_path("fifo.PSD")));
}

TEST(pipeline, output_naming_the_input_is_refused) {
  const std::vector<uint8_t> frame = custom_frame();
  const std::string input = temp_path("self.PSD");  // derives its own name
  const std::string link = temp_path("self-link.psd");
  test::write_file(input, frame);
  // link() fails when the new name exists, so a link left by an earlier run is removed first.
  unlink(link.c_str());
  ASSERT_EQ(::link(input.c_str(), link.c_str()), 0);
  // The output is the input by derivation, through a hard link, and by repeating the name. The
  // link has a different path to the same file, so comparing names alone would miss it. The input
  // is read back after each run to show it was not touched.
  for (const std::vector<std::string>& names : {std::vector<std::string>{input}, {input, link}, {input, input}}) {
    const test::TEnd run = run_program(with_custom(names));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "error: \"" + names.back() + "\" - can not overwrite the input file\n");
    EXPECT_EQ(read_file(input), frame);
  }
}

TEST(pipeline, allocation_faults_name_the_byte_count) {
  if (CMYG_TEST_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow address space, so the RLIMIT_AS cap that "
                    "makes the allocations fail would stop the program from starting at all";
  // The frame needs no data: both fields are empty. It is converted in
  // bands, whose buffers are a few megabytes whatever the frame, so the cap
  // grows a megabyte at a time from below what the program needs to start:
  // the first run that starts cannot also get its band buffers.
  const std::string input = temp_path("alloc.raw");
  test::write_file(input, {0});
  // 30000 x 23000 at 6 bytes a pixel is 4140000000, still below 2^32, so the frame passes the size
  // check and the run gets as far as allocating.
  const std::vector<std::string> args = {"--threads=1", "-w:30000", "-h:23000", "-c:GMYC", "-b0:0",
                                         "-n0:0",       "-b1:0",     "-n1:0",     input};
  test::TEnd run;
  for (uint64_t mib = 2; mib <= 256; ++mib) {
    run = run_program(args, mib << 20);
    // A run stopped before the program proper ends with another status, such as -1 for a signal.
    // If no cap up to 256 MiB lets it start, the last such status remains and fails the check
    // below.
    if (run.status == 0 || run.status == 1) break;  // it started
  }
  EXPECT_EQ(run.status, 0);
  unsigned long long bytes = 0;
  // The byte count is not fixed, so it is parsed rather than compared; a result of 1 means the
  // text up to the number matched.
  EXPECT_EQ(std::sscanf(run.out.c_str(), "error: memory allocation fault (%llu)\n", &bytes), 1) << run.out;
  EXPECT_GT(bytes, 0u);
  EXPECT_FALSE(file_exists(temp_path("alloc.PSD")));
}

TEST(pipeline, help_and_missing_input_end_with_status_0) {
  const test::TEnd help = run_program({"-?", temp_path("never-opened.raw")});
  EXPECT_EQ(help.status, 0);
  // 41 is the length of the usage line with its newline, so the option list after it can change
  // freely.
  EXPECT_EQ(help.out.substr(0, 41), "args: [options] input_file [output_file]\n");
  const test::TEnd missing = run_program({"-x"});
  EXPECT_EQ(missing.status, 0);
  // An unknown switch is reported but does not end the run; the missing input does.
  EXPECT_EQ(missing.out, "unknown switch: -x\nerror: input file is missing\n");
}
