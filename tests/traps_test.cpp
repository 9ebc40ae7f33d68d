// Easy ways to end with a wrong picture reported as written: messages in
// the picture, a typo that picks another format, a closed standard
// descriptor, a memory shortage that crashes, a thread count without bound.
// Each run is the real program; the pictures are opened by outside readers.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "output_support.h"
#include "process.h"
#include "readers.h"
#include "support.h"

namespace {

using test::concat;
using test::launch;
using test::random_frame;
using test::read_file;
using test::TBytes;
using test::TEnd;
using test::TLaunch;
using test::TTempDir;
using test::write_file;

const TBytes png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
const TBytes psd_signature = {'8', 'B', 'P', 'S'};
const TBytes tiff_signature = {'I', 'I', 42, 0};

bool starts_with(const TBytes& bytes, const TBytes& prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

std::string text_of(const std::string& path) {
  const TBytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

// The picture these arguments write into a regular file of their own.
TBytes reference(const std::vector<std::string>& args, const std::string& name) {
  TTempDir dir;
  const std::string out = dir / name;
  const TEnd end = test::run(concat(args, {out}));
  EXPECT_EQ(end.status, 1) << end.out;
  return read_file(out);
}

TEST(traps, a_picture_on_standard_output_carries_no_message) {
  TTempDir dir;
  const std::string frame = dir / "frame.raw";
  ASSERT_TRUE(write_file(frame, random_frame(test::small_frame_bytes, 5)));
  struct TCase {
    std::vector<std::string> switches;
    TBytes signature;
    const char* first_message;  // what standard error must start with
  };
  const TCase cases[] = {
      {{"-v", "--format=png"}, png_signature, "input: "},
      {{"--frmat=png", "--format=png"}, png_signature, "unknown switch: --frmat=png\n"},
      {{"-v", "-i:1"}, psd_signature, "input: "},
      {{"-q", "--format=tiff"}, tiff_signature, "unknown switch: -q\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.switches));
    const std::string err = dir / "stderr";
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err_fd, 0);
    TLaunch how;
    how.args = concat(c.switches, {frame, "/dev/stdout"});
    how.stderr_fd = err_fd;
    test::TChild child = launch(how);
    ::close(err_fd);
    const TEnd end = test::finish(child);
    EXPECT_EQ(end.status, 1);
    const TBytes picture(end.out.begin(), end.out.end());
    EXPECT_TRUE(starts_with(picture, c.signature));
    EXPECT_EQ(text_of(err).rfind(c.first_message, 0), 0u) << text_of(err);
    // The same bytes as into a file.
    const std::string name = c.signature == png_signature ? "p.png" : c.signature == psd_signature ? "p.psd" : "p.tif";
    EXPECT_TRUE(picture == reference(concat(c.switches, {frame}), name));
    if (c.signature != png_signature) continue;
    const std::string copy = dir / "piped.png";
    ASSERT_TRUE(write_file(copy, picture));
    TEST_NEEDS(!test::imagemagick().empty(), test::missing("ImageMagick (Debian package imagemagick)"));
    const auto check = test::run_tool("pngcheck", {copy});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const auto info = test::run_tool(test::imagemagick(), {copy, "-format", "%m %w %h %z", "info:"});
    EXPECT_EQ(info.out, "PNG 1616 1204 16") << info.err;
  }
}

TEST(traps, a_closed_standard_descriptor_never_becomes_the_picture) {
  TTempDir dir;
  const std::string frame = dir / "frame.raw";
  ASSERT_TRUE(write_file(frame, random_frame(test::small_frame_bytes, 6)));
  const TBytes want = reference({"-v", "--format=png", frame}, "want.png");
  for (const std::vector<int>& closed : {std::vector<int>{0}, {1}, {2}, {0, 1, 2}}) {
    SCOPED_TRACE(testing::PrintToString(closed));
    const std::string out = dir / "o.png";
    std::remove(out.c_str());
    TLaunch how;
    how.args = {"-v", "--format=png", frame, out};
    how.closed = closed;
    test::TChild child = launch(how);
    const TEnd end = test::finish(child);
    EXPECT_EQ(end.status, 1);
    EXPECT_TRUE(read_file(out) == want);
  }
}

TEST(traps, the_output_name_chooses_the_format_and_format_wins) {
  TTempDir dir;
  const std::string frame = dir / "frame.raw";
  ASSERT_TRUE(write_file(frame, random_frame(test::small_frame_bytes, 7)));
  struct TCase {
    std::vector<std::string> switches;
    const char* name;
    TBytes signature;
  };
  const TCase cases[] = {
      {{}, "out.tif", tiff_signature},    {{}, "out.TIFF", tiff_signature},
      {{}, "out.Png", png_signature},     {{}, "out.psd", psd_signature},
      {{}, "tiff", psd_signature},        {{}, "out.raw.old", psd_signature},
      {{"--format=psd"}, "out.tif", psd_signature},
      {{"--format=TIFF"}, "out.png", tiff_signature},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / c.name;
    const TEnd end = test::run(concat(c.switches, {"-i:1", frame, out}));
    EXPECT_EQ(end.status, 1) << end.out;
    EXPECT_EQ(end.out, "");
    EXPECT_TRUE(starts_with(read_file(out), c.signature));
    std::remove(out.c_str());
  }
  // A typo in the value ends the run before anything is written.
  const TEnd typo = test::run({"--format=tifff", "--common-status", frame, dir / "typo.tif"});
  EXPECT_EQ(typo.status, 1);
  EXPECT_EQ(typo.out, "error: invalid switch: --format=tifff\n");
  EXPECT_FALSE(test::exists(dir / "typo.tif"));
}

// Below some cap the program cannot start at all; from the first cap at
// which it starts, every run ends with its status and one message, never a
// signal. Caps above the first that lets it write are tried too: with more
// room more threads start, and a shortage can fall elsewhere.
TEST(traps, a_memory_shortage_anywhere_is_an_allocation_fault) {
  if (CMYG_TEST_ASAN) GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address space than any cap here";
  TTempDir dir;
  const std::string frame = dir / "frame.raw";
  ASSERT_TRUE(write_file(frame, random_frame(test::small_frame_bytes, 8)));
  // JPEG's display rendering allocates on the helper threads.
  for (const char* format : {"--format=psd", "--format=tiff", "--format=png", "--format=jpeg"}) {
    SCOPED_TRACE(format);
    bool started = false, written = false;
    for (uint64_t mib = 4; mib <= 100; ++mib) {
      const test::TEnd run = test::run_program({format, "-i:1", frame, dir / "out"}, mib << 20);
      const bool normal = run.status == 0 || run.status == 1;
      if (!started && !normal && run.out.empty()) continue;  // never reached main
      started = true;
      ASSERT_TRUE(normal) << mib << " MiB: status " << run.status << ", printed " << run.out << run.err;
      if (run.status == 1) {
        written = true;
        continue;
      }
      unsigned long long bytes = 0;
      EXPECT_EQ(std::sscanf(run.out.c_str(), "error: memory allocation fault (%llu)\n", &bytes), 1)
          << mib << " MiB: " << run.out;
    }
    EXPECT_TRUE(written);
  }
}

TEST(traps, a_thread_count_beyond_what_helps_is_capped) {
  TTempDir dir;
  // A tall, narrow frame: many bands, each a thread's worth of work.
  const int32_t width = 8, rows = 30000;
  const std::string frame = dir / "tall.raw";
  ASSERT_TRUE(write_file(frame, random_frame(static_cast<size_t>(width) * rows * 3, 9)));
  const std::vector<std::string> geometry = {"-w:8", "-h:60000", "-c:GMYC", "-b0:0", "-n0:30000",
                                             "-b1:360000", "-n1:30000"};
  const TBytes want = reference(concat(geometry, {"--format=tiff", frame}), "want.tif");
  const TEnd end = test::run(concat(geometry, {"--format=tiff", "--threads=999999", frame, dir / "many.tif"}));
  EXPECT_EQ(end.status, 1) << end.out;
  EXPECT_TRUE(read_file(dir / "many.tif") == want);
}

}  // namespace

namespace {

// A name no file can have fails where the output is opened, after the
// conversion's checks and before any picture data, never as a write error.
TEST(traps, a_name_that_cannot_be_created_fails_when_the_output_is_opened) {
  TTempDir dir;
  const std::string frame = dir / "frame.raw";
  ASSERT_TRUE(write_file(frame, random_frame(test::small_frame_bytes, 10)));
  // A 254-byte input name without an extension derives a 258-byte name.
  const std::string long_input = dir / std::string(254, 'i');
  ASSERT_TRUE(write_file(long_input, random_frame(test::small_frame_bytes, 11)));
  struct TCase {
    const char* what;
    std::string input, output;  // output empty: derived
    std::string named;          // the name the message gives
  };
  const TCase cases[] = {
      {"256 bytes", frame, dir / std::string(256, 'o'), dir / std::string(256, 'o')},
      {"derived from 254 bytes", long_input, "", dir / std::string(254, 'i') + ".PSD"},
      {"empty", frame, "", ""},
      {"missing directory", frame, dir / "missing/out.psd", dir / "missing/out.psd"},
      {"a directory's name", frame, dir / "sub/", dir / "sub/"},
  };
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-v", "-i:1", c.input};
    if (!c.output.empty() || std::string(c.what) == "empty") args.push_back(c.output);
    const TEnd end = test::run(args);
    EXPECT_EQ(end.status, 0);
    const std::string tail = "interpolate colors\nerror: \"" + c.named + "\" - can not open\n";
    ASSERT_GE(end.out.size(), tail.size()) << end.out;
    EXPECT_EQ(end.out.substr(end.out.size() - tail.size()), tail);
  }
  // Nothing but the two frames and the directory was left.
  EXPECT_EQ(test::list_dir(dir.path).size(), 3u);
}

}  // namespace

namespace {

// A PSD run must not pay for FITS: CFITSIO and the network libraries it
// pulls in are loaded only when a FITS is written.
TEST(traps, the_program_loads_no_fits_library_at_start) {
  const auto listed = test::run_tool("ldd", {CMYG2PSD_PATH});
  TEST_NEEDS(listed.status == 0, "ldd runs");
  for (const char* library : {"libcfitsio", "libcurl"})
    EXPECT_EQ(listed.out.find(library), std::string::npos) << listed.out;
}

}  // namespace
