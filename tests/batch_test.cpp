// --batch on the real program: many frames in one run, each failure named
// and passed over, collisions refused before any work, --output-dir, names
// from a pipe, the exit status either way, the progress line on a terminal,
// every picture byte for byte the one a single run writes, and a signal
// that leaves each picture whole with several frames in flight.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "support.h"

namespace {

constexpr size_t builtin_size = 5865472;  // 2288 x 1708

struct TBatchCase {
  const char* name;
  std::vector<std::string> args;
  const char* names_on_stdin;  // null: standard input is not read
  int status;
  std::string out;
  std::vector<std::string> pictures;      // written, relative to the case's directory
  std::vector<std::string> single_args;   // the options of the single runs they must equal
};

// The case's directory: good frames a.raw, b.raw, sub/c.raw and a.dat, a
// broken short.raw; absent.raw is not there.
void lay_frames(const test::TTempDir& dir) {
  test::make_subdir(dir, "sub");
  test::make_subdir(dir, "out");
  ASSERT_TRUE(test::write_file(dir / "a.raw", test::random_frame(builtin_size, 1)));
  ASSERT_TRUE(test::write_file(dir / "b.raw", test::random_frame(builtin_size, 2)));
  ASSERT_TRUE(test::write_file(dir / "sub/c.raw", test::random_frame(builtin_size, 3)));
  ASSERT_TRUE(test::write_file(dir / "a.dat", test::random_frame(builtin_size, 4)));
  ASSERT_TRUE(test::write_file(dir / "short.raw", test::bytes_of("short")));
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The input a picture of the case came from.
std::string input_of(const std::string& picture) {
  const std::string base = base_name(picture);
  const std::string stem = base.substr(0, base.rfind('.'));
  if (stem == "c") return "sub/c.raw";
  return stem + ".raw";
}

TEST(batch, converts_names_each_failure_and_ends_with_the_count) {
  const std::string bad_width = "short.raw: error: unknown raw width\n";
  const std::string absent = "absent.raw: error: \"absent.raw\" - can not open\n";
  const std::vector<std::string> all = {"a.PSD", "b.PSD", "sub/c.PSD"};
  const TBatchCase cases[] = {
      {"all_good", {"--batch", "a.raw", "b.raw", "sub/c.raw"}, nullptr, 1, "converted 3 of 3\n", all, {}},
      {"all_good_common", {"--common-status", "--batch", "a.raw", "b.raw", "sub/c.raw"}, nullptr, 0,
       "converted 3 of 3\n", all, {}},
      {"switch_last", {"a.raw", "b.raw", "-i:1", "--batch"}, nullptr, 1, "converted 2 of 2\n", {"a.PSD", "b.PSD"},
       {"-i:1"}},
      {"some_broken", {"--batch", "a.raw", "short.raw", "absent.raw", "b.raw"}, nullptr, 0,
       bad_width + absent + "converted 2 of 4\n", {"a.PSD", "b.PSD"}, {}},
      {"some_broken_common", {"--batch", "--common-status", "a.raw", "short.raw", "absent.raw", "b.raw"}, nullptr, 1,
       bad_width + absent + "converted 2 of 4\n", {"a.PSD", "b.PSD"}, {}},
      {"all_broken", {"--batch", "short.raw", "absent.raw"}, nullptr, 0, bad_width + absent + "converted 0 of 2\n",
       {}, {}},
      {"all_broken_common", {"--batch", "--common-status", "short.raw", "absent.raw"}, nullptr, 1,
       bad_width + absent + "converted 0 of 2\n", {}, {}},
      // Two inputs, one output: nothing at all is converted.
      {"collision", {"--batch", "b.raw", "a.raw", "a.dat"}, nullptr, 0,
       "error: \"a.raw\" and \"a.dat\" would both be written to \"a.PSD\"\n", {}, {}},
      {"collision_common", {"--batch", "--common-status", "b.raw", "a.raw", "a.dat"}, nullptr, 1,
       "error: \"a.raw\" and \"a.dat\" would both be written to \"a.PSD\"\n", {}, {}},
      {"collision_same_input", {"--batch", "a.raw", "b.raw", "./a.raw"}, nullptr, 0,
       "error: \"a.raw\" and \"./a.raw\" would both be written to \"./a.PSD\"\n", {}, {}},
      {"collision_in_output_dir", {"--batch", "--output-dir=out", "a.raw", "sub/a.raw"}, nullptr, 0,
       "error: \"a.raw\" and \"sub/a.raw\" would both be written to \"out/a.PSD\"\n", {}, {}},
      {"output_dir", {"--batch", "--output-dir=out", "a.raw", "sub/c.raw"}, nullptr, 1, "converted 2 of 2\n",
       {"out/a.PSD", "out/c.PSD"}, {}},
      {"output_dir_slash", {"--batch", "--output-dir=out/", "b.raw"}, nullptr, 1, "converted 1 of 1\n",
       {"out/b.PSD"}, {}},
      {"stdin", {"--batch=-", "-i:2"}, "a.raw\nshort.raw\n\nsub/c.raw\n", 0, bad_width + "converted 2 of 3\n",
       {"a.PSD", "sub/c.PSD"}, {"-i:2"}},
      {"stdin_common", {"--batch=-", "--common-status"}, "a.raw\r\nb.raw\n", 0, "converted 2 of 2\n",
       {"a.PSD", "b.PSD"}, {}},
      {"stdin_and_arguments", {"--batch=-", "a.raw"}, "b.raw\n", 1, "converted 2 of 2\n", {"a.PSD", "b.PSD"}, {}},
      {"stdin_collision", {"--batch=-", "a.raw"}, "a.raw\n", 0,
       "error: \"a.raw\" and \"a.raw\" would both be written to \"a.PSD\"\n", {}, {}},
      {"stdin_empty", {"--batch=-"}, "", 0, "error: input file is missing\n", {}, {}},
      {"stdin_empty_common", {"--batch=-", "--common-status"}, "", 1, "error: input file is missing\n", {}, {}},
      {"no_input", {"--batch"}, nullptr, 0, "error: input file is missing\n", {}, {}},
      {"no_input_common", {"--batch", "--common-status"}, nullptr, 1, "error: input file is missing\n", {}, {}},
      {"bad_batch", {"--batch=x", "a.raw"}, nullptr, 0, "error: invalid switch: --batch=x\n", {}, {}},
      {"bad_output_dir", {"--batch", "--output-dir=", "a.raw"}, nullptr, 0, "error: invalid switch: --output-dir=\n",
       {}, {}},
      {"bad_quiet", {"--batch", "--quiet=1", "a.raw"}, nullptr, 0, "error: invalid switch: --quiet=1\n", {}, {}},
      // Every other option applies to every frame.
      {"png", {"--batch", "--format=png", "-i:1", "a.raw", "b.raw"}, nullptr, 1, "converted 2 of 2\n",
       {"a.PNG", "b.PNG"}, {"--format=png", "-i:1"}},
      {"jpeg_display", {"--batch", "--format=jpeg", "--render=display", "--quality=80", "--threads=1", "a.raw"},
       nullptr, 1, "converted 1 of 1\n", {"a.JPG"}, {"--format=jpeg", "--render=display", "--quality=80"}},
      {"tiff_profile", {"--batch", "--quiet", "--format=tiff", "-i:1", "-m:0", "b.raw"}, nullptr, 1,
       "converted 1 of 1\n", {"b.TIF"}, {"--format=tiff", "-i:1", "-m:0"}},
      {"unusable_output_dir", {"--batch", "--output-dir=none", "a.raw"}, nullptr, 0,
       "a.raw: error: \"none/a.PSD\" - can not open\n"
       "converted 0 of 1\n",
       {}, {}},
  };
  for (const TBatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TTempDir dir;
    ASSERT_FALSE(dir.path.empty());
    lay_frames(dir);
    test::TLaunch how;
    how.args = c.args;
    how.cwd = dir.path;
    int names[2] = {-1, -1};
    if (c.names_on_stdin) {
      ASSERT_EQ(pipe2(names, O_CLOEXEC), 0);
      const std::string text = c.names_on_stdin;
      ASSERT_EQ(write(names[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(names[1]);
      how.stdin_fd = names[0];
    }
    const test::TEnd run = test::run(how, test::long_timeout_seconds);
    if (names[0] >= 0) ::close(names[0]);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    // Nothing else was written: the pictures asked for, and no other.
    for (const std::string& sub : {std::string(), std::string("sub/"), std::string("out/")}) {
      for (const std::string& entry : test::list_dir(dir / sub)) {
        const std::string path = sub + entry;
        const bool frame = path == "sub" || path == "out" || path == "a.raw" || path == "b.raw" ||
                           path == "sub/c.raw" || path == "a.dat" || path == "short.raw";
        const bool asked = std::find(c.pictures.begin(), c.pictures.end(), path) != c.pictures.end();
        EXPECT_TRUE(frame || asked) << path << " was written";
      }
    }
    // Each picture is the one a single run of its frame with the same
    // options writes.
    for (const std::string& picture : c.pictures) {
      SCOPED_TRACE(picture);
      const test::TBytes written = test::read_file(dir / picture);
      ASSERT_FALSE(written.empty()) << "no " << picture;
      const test::TTempDir single;
      const std::string input = input_of(picture);
      ASSERT_TRUE(test::write_file(single / base_name(input), test::read_file(dir / input)));
      // The copy keeps the frame's modification time, which its
      // provenance records.
      struct stat from;
      ASSERT_EQ(stat(std::string(dir / input).c_str(), &from), 0);
      const struct timespec times[2] = {from.st_atim, from.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, std::string(single / base_name(input)).c_str(), times, 0), 0);
      test::TLaunch alone;
      alone.args = c.single_args;
      alone.args.push_back(base_name(input));
      alone.cwd = single.path;
      const test::TEnd one = test::run(alone, test::long_timeout_seconds);
      ASSERT_EQ(one.status, 1) << one.out;
      EXPECT_TRUE(test::read_file(single / base_name(picture)) == written) << "differs from a single run";
    }
  }
}

// The -v lines of each frame are those of a single run, in order.
TEST(batch, verbose_lines_are_each_frames_own) {
  const test::TTempDir dir;
  ASSERT_FALSE(dir.path.empty());
  lay_frames(dir);
  test::TLaunch how;
  how.cwd = dir.path;
  std::string expected;
  for (const char* frame : {"a.raw", "short.raw"}) {
    how.args = {"-v", frame};
    const test::TEnd one = test::run(how, test::long_timeout_seconds);
    expected += one.out;
  }
  expected.insert(expected.find("error: unknown"), "short.raw: ");
  ::remove((dir / "a.PSD").c_str());
  how.args = {"-v", "--batch", "a.raw", "short.raw"};
  const test::TEnd run = test::run(how, test::long_timeout_seconds);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, expected + "converted 1 of 2\n");
}

// Reads what the program wrote into the terminal.
std::string drain(int master) {
  std::string text;
  fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The progress line goes to standard error when it is a terminal, and only
// then, and never with --quiet.
TEST(batch, progress_line_on_a_terminal_only) {
  const test::TTempDir dir;
  ASSERT_FALSE(dir.path.empty());
  lay_frames(dir);
  struct TCase {
    const char* name;
    bool terminal;
    bool quiet;
  };
  for (const TCase c : {TCase{"terminal", true, false}, TCase{"quiet", true, true}, TCase{"pipe", false, false}}) {
    SCOPED_TRACE(c.name);
    test::TLaunch how;
    how.cwd = dir.path;
    how.args = {"--batch", "a.raw", "short.raw", "b.raw"};
    if (c.quiet) how.args.push_back("--quiet");
    int master = -1, slave = -1;
    if (c.terminal) {
      master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(master, 0);
      ASSERT_EQ(grantpt(master), 0);
      ASSERT_EQ(unlockpt(master), 0);
      slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(slave, 0);
      how.stderr_fd = slave;
    }
    const test::TEnd run = test::run(how, test::long_timeout_seconds);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "short.raw: error: unknown raw width\nconverted 2 of 3\n");
    if (!c.terminal) {
      EXPECT_EQ(run.err, "");
      continue;
    }
    const std::string shown = drain(master);
    ::close(slave);
    ::close(master);
    if (c.quiet) {
      EXPECT_EQ(shown, "");
      continue;
    }
    for (const char* part : {"\r1 of 3 frames, ", "\r2 of 3 frames, ", "\r3 of 3 frames, ", " frames/s, ", " left"})
      EXPECT_NE(shown.find(part), std::string::npos) << part << " in " << shown;
    // The line is cleared before a message and at the end.
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");
  }
}

// A batch ended by a signal, with several frames in flight: each picture is
// the earlier one or the whole new one, and no other file is left, however
// far the run had come.
TEST(batch, signals_leave_each_picture_earlier_or_whole) {
  const test::TTempDir dir;
  ASSERT_FALSE(dir.path.empty());
  constexpr int frames = 6;
  std::vector<std::string> args = {"--batch", "--quiet"};
  std::vector<std::string> expected_names;
  for (int k = 0; k < frames; ++k) {
    const std::string stem = "f" + std::to_string(k);
    ASSERT_TRUE(test::write_file(dir / (stem + ".raw"), test::random_frame(builtin_size, 10 + k)));
    args.push_back(stem + ".raw");
    expected_names.push_back(stem + ".PSD");
    expected_names.push_back(stem + ".raw");
  }
  std::sort(expected_names.begin(), expected_names.end());
  test::TLaunch how;
  how.args = args;
  how.cwd = dir.path;
  // The uninterrupted pictures, and how long the batch takes (the middle of
  // three); the signals are spread over that span and a little beyond. The
  // span only places them; no outcome depends on it.
  std::vector<test::TClock::duration> takes;
  for (int i = 0; i < 3; ++i) {
    const auto start = test::TClock::now();
    ASSERT_EQ(test::run(how, test::long_timeout_seconds).status, 1);
    takes.push_back(test::TClock::now() - start);
  }
  std::sort(takes.begin(), takes.end());
  const auto span = takes[1] * 5 / 4;
  std::vector<test::TBytes> whole;
  for (int k = 0; k < frames; ++k) whole.push_back(test::read_file(dir / ("f" + std::to_string(k) + ".PSD")));
  // Any picture may be replaced; this one marks what was there before.
  const test::TBytes earlier = test::bytes_of("8BPS earlier");

  constexpr int rounds = 20;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (int round = 0; round < rounds; ++round) {
      const auto delay = span * round / (rounds - 1);
      SCOPED_TRACE(std::string(strsignal(sig)) + " after " +
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()) + " us");
      for (int k = 0; k < frames; ++k) ASSERT_TRUE(test::write_file(dir / ("f" + std::to_string(k) + ".PSD"), earlier));
      test::TChild child = test::launch(how);
      ASSERT_GT(child.pid, 0);
      std::this_thread::sleep_for(delay);
      kill(child.pid, sig);
      const test::TEnd end = test::finish(child, test::long_timeout_seconds);
      EXPECT_TRUE(end.status == 1 || (end.status == -1 && end.signal == sig)) << end.status << " " << end.out;
      for (int k = 0; k < frames; ++k) {
        const test::TBytes now = test::read_file(dir / ("f" + std::to_string(k) + ".PSD"));
        EXPECT_TRUE(now == whole[static_cast<size_t>(k)] || (end.status != 1 && now == earlier)) << "f" << k;
      }
      EXPECT_EQ(test::list_dir(dir.path), expected_names);
      if (testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
