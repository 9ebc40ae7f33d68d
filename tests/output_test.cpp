// End-to-end runs of the real program that check how it writes its output:
// a picture replaces the output name only once whole, whatever stops the
// run; a file that is not a picture is never overwritten; links, modes and
// owners keep their meaning; outputs that are not regular files are written
// directly; sizes a PSD cannot hold are refused.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "output_support.h"
#include "process.h"
#include "readers.h"
#include "support.h"

namespace {

using test::concat;
using test::exists;
using test::launch;
using test::list_dir;
using test::random_frame;
using test::read_file;
using test::run;
using test::TBytes;
using test::TChild;
using test::TEnd;
using test::TLaunch;
using test::TTempDir;
using test::write_file;

// Tests compare this for equality with the whole output, so a failed write must print this line
// and nothing else. It stands for a failure after the output was opened; a name that can not be
// opened gives cannot_open() instead.
const std::string cannot_write = "error: can not write PSD\n";

std::string cannot_open(const std::string& name) { return "error: \"" + name + "\" - can not open\n"; }

// The quoted name is the one given on the command line, not a resolved path: a run started inside
// the directory expects "c.raw" here, without the directory.
std::string not_a_picture(const std::string& name) {
  return "error: \"" + name + "\" - can not overwrite a file that is not a picture\n";
}

// Kept apart from not_a_picture() because a raw frame used as its own output would fail both
// checks; the text shows which of the two refused it.
std::string overwrite_input(const std::string& name) {
  return "error: \"" + name + "\" - can not overwrite the input file\n";
}

// The last line gets its newline too, so results can be appended to one another or to an error
// line without a separator.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

const std::vector<std::string> matrix_lines = {
    "R: -2.3926  3.5275 -2.5072  3.4094",
    "G:  4.0000 -1.7051  0.6884  0.4158",
    "B: -2.3377  3.3736  3.5096 -2.2416",
};

// What -v prints before reading a frame of the first built-in size.
std::string small_verbose_head(const std::string& input) {
  // The numbers belong together: 0x00167000 is 1470464, half of 2940928, so the second field
  // begins exactly in the middle of the file, and the two fields of 602 rows make up the height of
  // 1204.
  return joined(concat({"input: " + input + ", size=2940928", "found default parameters for size=2940928",
                        "current parameters:", "raw width: 1616", "raw height: 1204", "cfa pattern: YCGM",
                        "field 0: offset: 0x00000000 rows: 602", "field 1: offset: 0x00167000 rows: 602"},
                       matrix_lines));
}

// The same for a tiny frame under test::tiny_switches.
std::string tiny_verbose_head(const std::string& input) {
  // A row of 4 pixels takes 6 bytes at 12 bits a pixel, so 4 rows make 24 bytes, and the second
  // field starts after 2 rows, at 12 or 0x0C.
  return joined(concat({"input: " + input + ", size=24", "not found default parameters for size=24",
                        "current parameters:", "raw width: 4", "raw height: 4", "cfa pattern: YCGM",
                        "field 0: offset: 0x00000000 rows: 2", "field 1: offset: 0x0000000C rows: 2"},
                       matrix_lines));
}

// Printed under -v after the verbose head. Whether an expected output contains these lines tells
// if the program stopped before reading the frame or after interpolating it.
const std::string read_and_interpolate = "read ccd data\ninterpolate colors\n";

// Compares pictures without printing megabytes: sizes and the first
// difference only.
testing::AssertionResult same_bytes(const TBytes& got, const TBytes& want) {
  if (got == want) return testing::AssertionSuccess();
  // If one picture is the beginning of the other, the loop stops at the shorter length, so a
  // 100-byte piece of a longer picture is reported as differing at byte 100.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << want.size()
                                     << ", first difference at byte " << at;
}

std::string describe(const TEnd& end) {
  return "status " + std::to_string(end.status) + ", signal " + std::to_string(end.signal) +
         (end.timed_out ? ", killed after the wait ran out" : "") + ", printed \"" + end.out.substr(0, 400) + "\"" +
         (end.err.empty() ? "" : ", on standard error \"" + end.err.substr(0, 400) + "\"");
}

// The picture the program writes for these arguments (the input among
// them) into a fresh file of a directory of its own.
TBytes picture_of(const std::vector<std::string>& args) {
  // The reference comes from the same program, so comparing with it checks how the bytes are
  // delivered, not whether the colors are right. The directory goes away on return; only the bytes
  // are kept.
  TTempDir dir;
  const std::string out = dir / "reference.psd";
  const TEnd end = run(concat(args, {out}));
  // EXPECT rather than ASSERT, because ASSERT macros need a function that returns void. After a
  // failure the caller still gets whatever could be read, so tests that depend on the reference
  // check its size as well.
  EXPECT_EQ(end.status, 1) << describe(end);
  return read_file(out);
}

// A tiny frame of random bytes in dir, and its path.
std::string tiny_frame(const TTempDir& dir, const std::string& name, unsigned seed) {
  const std::string path = dir / name;
  EXPECT_TRUE(write_file(path, random_frame(test::tiny_frame_bytes, seed)));
  return path;
}

std::string small_frame(const TTempDir& dir, const std::string& name, unsigned seed) {
  const std::string path = dir / name;
  EXPECT_TRUE(write_file(path, random_frame(test::small_frame_bytes, seed)));
  return path;
}

// A small earlier picture to stand under the output name.
TBytes earlier_picture() {
  TTempDir dir;
  return picture_of(concat(test::tiny_switches, {tiny_frame(dir, "earlier.raw", 99)}));
}

// Follows links, so for a link this is the mode of its target. The mask drops the file type and
// keeps the permission bits together with setuid, setgid and sticky.
mode_t mode_bits(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Modes are compared as this text so that a mismatch prints as 0600 and not as the decimal 384.
std::string octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(mode));
  return buf;
}

// Restores a directory's mode when the test ends, so it can be removed.
struct TModeGuard {
  std::string path;
  mode_t mode;

  TModeGuard(const std::string& p, mode_t m) : path(p), mode(m) {}
  // A copy would restore the mode as soon as it was destroyed, unlocking the directory in the
  // middle of a test.
  TModeGuard(const TModeGuard&) = delete;
  TModeGuard& operator=(const TModeGuard&) = delete;
  // Runs before the temporary directory is removed only if the guard is declared after it, since
  // locals are destroyed in reverse order.
  ~TModeGuard() { chmod(path.c_str(), mode); }
};

// Reads a FIFO to its end on a thread of its own. Its open waits for a
// writer; should the program never open the FIFO, join() plays a writer
// that comes and goes, so the thread ends either way.
struct TFifoReader {
  std::string path;
  std::atomic<bool> done{false};
  TBytes got;
  // Must stay the last member: members are initialised in the order of declaration, and the new
  // thread uses path, done and got at once. Until join() returns, got belongs to that thread and
  // must not be read elsewhere.
  std::thread thread;

  explicit TFifoReader(const std::string& fifo) : path(fifo), thread([this] {
    got = read_file(path);
    done = true;
  }) {}
  // The thread holds a pointer to this object, so the object can not be copied or moved while it
  // runs.
  TFifoReader(const TFifoReader&) = delete;
  TFifoReader& operator=(const TFifoReader&) = delete;
  // Destroying a std::thread that is still joinable ends the whole process, so an early return
  // from a failed ASSERT must join here too. After an explicit join() the second call finds done
  // set and nothing left to join.
  ~TFifoReader() { join(); }

  void join() {
    const auto deadline = test::TClock::now() + std::chrono::seconds(60);
    while (!done && test::TClock::now() < deadline) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

// ---- A failed write leaves the name as it was --------------------------

namespace {

// Converts a frame of the first built-in size into dir/out.psd, once over
// an earlier picture and once into a free name, and expects the failure
// with the name and the directory as they were.
void expect_failed_writes_leave_no_trace(const std::string& dir, TLaunch how) {
  // The input lives outside dir, so it takes no room on a small file system there and does not
  // show in the directory listing.
  TTempDir work;
  const std::string input = small_frame(work, "frame.raw", 1);
  const std::string output = dir + "/out.psd";
  const TBytes earlier = earlier_picture();
  how.args = {input, output};
  for (const bool had_picture : {true, false}) {
    SCOPED_TRACE(had_picture ? "over an earlier picture" : "into a free name");
    // Clears what the previous pass left, so the second pass really starts with a free name. On
    // the first pass there may be nothing to remove, and the result is ignored.
    unlink(output.c_str());
    if (had_picture) {
      ASSERT_TRUE(write_file(output, earlier));
    }
    // Taken after the earlier picture is put in place. The same listing after the run shows that
    // no partly written file stayed behind under some other name.
    const std::vector<std::string> before = list_dir(dir);
    const TEnd end = run(how);
    // Status 0 is the program's own report of failure; a death by signal would not give it.
    EXPECT_EQ(end.status, 0) << describe(end);
    EXPECT_EQ(end.out, cannot_write);
    if (had_picture) {
      EXPECT_TRUE(same_bytes(read_file(output), earlier));
    } else {
      EXPECT_FALSE(exists(output));
    }
    EXPECT_EQ(list_dir(dir), before);
  }
}

}  // namespace

TEST(output, a_full_tmpfs_leaves_the_name_as_it_was) {
  TEST_NEEDS(test::is_root(), "mounting a tmpfs needs root");
  TTempDir dir;
  test::TMount mount(dir.path, "8m");
  TEST_NEEDS(mount.mounted, "mount -t tmpfs was refused: " + mount.why);
  // The 11674024-byte picture cannot fit into 8 MiB.
  expect_failed_writes_leave_no_trace(dir.path, TLaunch{});
}

TEST(output, a_file_size_limit_leaves_the_name_as_it_was_without_sigxfsz) {
  TTempDir dir;
  TLaunch how;
  // 1 MiB is 1048576 bytes, far below the 11674024 of the picture, so the limit is hit during
  // writing. Crossing it raises SIGXFSZ, which by default kills the process; the expected status 0
  // and error line can come only from a program that survives the signal. The reference runs in
  // picture_of() are not limited.
  how.file_size_limit = 1 << 20;
  expect_failed_writes_leave_no_trace(dir.path, how);
}

// ---- Signals leave the earlier or the whole picture ---------------------

namespace {

void expect_signals_leave_a_whole_picture(const std::string& base) {
  TTempDir work;
  TTempDir dir(base);
  ASSERT_FALSE(dir.path.empty()) << "no directory under " << base;
  const std::string input = work / "large.raw";
  ASSERT_TRUE(write_file(input, random_frame(test::large_frame_bytes, 2)));
  const std::string output = dir / "out.psd";
  const std::vector<std::string> args = {"-i:1", input, output};

  // The uninterrupted picture, and how long a run takes (the middle of
  // three): the signals are spread over that span and a little beyond, so
  // some come at each stage and some after the end. The span only places
  // them; no outcome depends on it.
  const TBytes reference = picture_of({"-i:1", input});
  ASSERT_EQ(reference.size(), test::large_picture_bytes);
  std::vector<test::TClock::duration> takes;
  for (int i = 0; i < 3; ++i) {
    const auto start = test::TClock::now();
    ASSERT_EQ(run(args).status, 1);
    takes.push_back(test::TClock::now() - start);
  }
  std::sort(takes.begin(), takes.end());
  const auto span = takes[1] * 5 / 4;

  const TBytes earlier = earlier_picture();
  constexpr int rounds = 16;
  for (const int sig : {SIGKILL, SIGINT, SIGTERM, SIGHUP}) {
    for (int round = 0; round < rounds; ++round) {
      const auto delay = span * round / (rounds - 1);
      SCOPED_TRACE(std::string(strsignal(sig)) + " after " +
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()) + " us");
      ASSERT_TRUE(write_file(output, earlier));
      TLaunch how;
      how.args = args;
      TChild child = launch(how);
      ASSERT_GT(child.pid, 0);
      std::this_thread::sleep_for(delay);
      kill(child.pid, sig);
      const TEnd end = test::finish(child);
      EXPECT_TRUE(end.status == 1 || (end.status == -1 && end.signal == sig)) << describe(end);
      const TBytes now = read_file(output);
      if (end.status == 1) {
        EXPECT_TRUE(same_bytes(now, reference));
      } else {
        EXPECT_TRUE(now == earlier || now == reference) << same_bytes(now, reference).message();
      }
      std::vector<std::string> names = list_dir(dir.path);
      if (end.signal == SIGKILL) {
        // Replacing a name takes a second name for the finished copy and a
        // rename; no system call does both, and nothing can catch SIGKILL
        // between the two. A leftover copy of the whole new picture is that
        // gap; a partial one would be a run killed while it wrote.
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [&](const std::string& name) {
                                     const bool whole_copy =
                                         name != "out.psd" && read_file(dir / name) == reference;
                                     if (whole_copy) unlink((dir / name).c_str());
                                     return whole_copy;
                                   }),
                    names.end());
      }
      EXPECT_EQ(names, std::vector<std::string>{"out.psd"});
      if (testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace

TEST(output, signals_leave_the_earlier_or_the_whole_picture_in_the_temp_dir) {
  expect_signals_leave_a_whole_picture(test::temp_base());
}

TEST(output, signals_leave_the_earlier_or_the_whole_picture_in_dev_shm) {
  TEST_NEEDS(access("/dev/shm", W_OK) == 0, "/dev/shm is missing or not writable");
  expect_signals_leave_a_whole_picture("/dev/shm");
}

// ---- Concurrent runs into one name --------------------------------------

TEST(output, concurrent_runs_show_a_reader_nothing_or_one_whole_picture) {
  TTempDir work, dir;
  const std::string input = small_frame(work, "frame.raw", 3);
  const TBytes first = picture_of({"-i:1", input});
  const TBytes second = picture_of({"-i:2", input});
  ASSERT_EQ(first.size(), test::small_picture_bytes);
  ASSERT_EQ(second.size(), test::small_picture_bytes);
  ASSERT_FALSE(first == second);
  const std::string output = dir / "out.psd";

  std::atomic<bool> stop{false}, one_finished{false};
  std::vector<std::string> bad_reads;  // the reader's alone until joined
  std::thread reader([&] {
    bool seen_picture = false;
    // One more read after the stop, so the last picture is read too.
    for (bool last = false; !last;) {
      last = stop;
      const bool after_a_finish = one_finished;
      const std::optional<TBytes> got = test::read_existing(output);
      if (!got) {
        if (errno != ENOENT)
          bad_reads.push_back(std::string("open failed: ") + strerror(errno));
        else if (seen_picture)
          bad_reads.push_back("no file after a picture was read");
        else if (after_a_finish)
          bad_reads.push_back("no file after a run had finished");
        continue;
      }
      if (*got == first || *got == second)
        seen_picture = true;
      else
        bad_reads.push_back("a read of " + std::to_string(got->size()) + " bytes that is neither picture");
    }
  });

  std::vector<TChild> children;
  for (int i = 0; i < 30; ++i) {
    TLaunch how;
    how.args = {i % 2 ? "-i:2" : "-i:1", input, output};
    children.push_back(launch(how));
  }
  std::vector<TEnd> ends;
  for (TChild& child : children) {
    ends.push_back(test::finish(child));
    if (ends.back().status == 1) one_finished = true;
  }
  stop = true;
  reader.join();

  for (size_t i = 0; i < ends.size(); ++i) {
    EXPECT_EQ(ends[i].status, 1) << "run " << i << ": " << describe(ends[i]);
    EXPECT_EQ(ends[i].out, "") << "run " << i;
  }
  EXPECT_TRUE(bad_reads.empty()) << bad_reads.size() << " bad reads, the first: " << bad_reads.front();
  const TBytes final_picture = read_file(output);
  EXPECT_TRUE(final_picture == first || final_picture == second) << same_bytes(final_picture, first).message();
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.psd"});
}

// ---- What may be replaced ------------------------------------------------

TEST(output, the_last_raw_frame_of_a_glob_is_refused) {
  // cmyg2psd -i:1 *.raw in a folder of frames takes the last for the output.
  TTempDir dir;
  // The first letter serves as the seed, 97 to 99, so the three frames are given different seeds.
  for (const char* name : {"a.raw", "b.raw", "c.raw"}) small_frame(dir, name, static_cast<unsigned>(name[0]));
  const TBytes c_frame = read_file(dir / "c.raw");
  const std::vector<std::string> before = list_dir(dir.path);
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "with -v" : "without -v");
    TLaunch how;
    how.cwd = dir.path;
    // a.raw is taken as the input and c.raw as the output. The names are relative, as a shell
    // would expand them, which is why the working directory is set and the messages carry bare
    // names.
    how.args = {"-i:1", "a.raw", "b.raw", "c.raw"};
    if (verbose) how.args.insert(how.args.begin(), "-v");
    const TEnd end = run(how);
    EXPECT_EQ(end.status, 0) << describe(end);
    // The refusal comes before the frame is read.
    EXPECT_EQ(end.out, (verbose ? small_verbose_head("a.raw") : "") + not_a_picture("c.raw"));
    EXPECT_TRUE(same_bytes(read_file(dir / "c.raw"), c_frame));
    EXPECT_EQ(list_dir(dir.path), before);
  }
}

TEST(output, a_file_that_is_not_a_picture_is_refused_unchanged) {
  struct TCase {
    const char* what;
    TBytes contents;
  };
  const std::vector<TCase> cases = {
      {"one byte", test::bytes_of("8")},
      {"three bytes", {0x00, 0x01, 0x02}},
      {"8BP alone", test::bytes_of("8BP")},
      {"a lower-case signature", test::bytes_of("8bps and more")},
      {"a text file", test::bytes_of("frame 12: dark frame, keep\n")},
      {"a raw frame", random_frame(test::tiny_frame_bytes, 5)},
  };
  TTempDir dir;
  const std::string input = tiny_frame(dir, "in.raw", 4);
  const std::string output = dir / "out.psd";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(output, c.contents));
    const std::vector<std::string> before = list_dir(dir.path);
    const TEnd end = run(concat(test::tiny_switches, {input, output}));
    EXPECT_EQ(end.status, 0) << describe(end);
    EXPECT_EQ(end.out, not_a_picture(output));
    EXPECT_TRUE(same_bytes(read_file(output), c.contents));
    EXPECT_EQ(list_dir(dir.path), before);
  }
}

TEST(output, an_empty_file_becomes_the_picture_and_keeps_its_mode) {
  TTempDir dir;
  const std::string input = tiny_frame(dir, "in.raw", 6);
  const TBytes picture = picture_of(concat(test::tiny_switches, {input}));
  // As mktemp leaves it: empty, mode 0600.
  std::string output = dir / "out-XXXXXX";
  const int fd = mkstemp(output.data());
  ASSERT_GE(fd, 0);
  close(fd);
  const std::vector<std::string> before = list_dir(dir.path);
  const TEnd end = run(concat(test::tiny_switches, {input, output}));
  EXPECT_EQ(end.status, 1) << describe(end);
  EXPECT_EQ(end.out, "");
  EXPECT_TRUE(same_bytes(read_file(output), picture));
  EXPECT_EQ(octal(mode_bits(output)), "0600");
  EXPECT_EQ(list_dir(dir.path), before);
}

TEST(output, a_file_that_begins_as_a_picture_is_replaced) {
  TTempDir dir;
  const std::string input = tiny_frame(dir, "in.raw", 7);
  const TBytes picture = picture_of(concat(test::tiny_switches, {input}));
  TTempDir other;
  const TBytes larger = picture_of({small_frame(other, "other.raw", 8)});
  struct TCase {
    const char* what;
    TBytes contents;
  };
  const std::vector<TCase> cases = {
      {"an earlier, larger picture", larger},
      {"a picture cut short", TBytes(larger.begin(), larger.begin() + 100)},
      {"the signature alone", test::bytes_of("8BPS")},
      {"a little-endian BigTIFF", {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}},
      {"a big-endian BigTIFF", {'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}},
  };
  const std::string output = dir / "out.psd";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(output, c.contents));
    const std::vector<std::string> before = list_dir(dir.path);
    const TEnd end = run(concat(test::tiny_switches, {input, output}));
    EXPECT_EQ(end.status, 1) << describe(end);
    EXPECT_EQ(end.out, "");
    EXPECT_TRUE(same_bytes(read_file(output), picture));
    EXPECT_EQ(list_dir(dir.path), before);
  }
}

TEST(output, the_input_under_any_name_is_refused_before_reading) {
  TTempDir dir;
  const std::string input = tiny_frame(dir, "in.raw", 9);
  const TBytes frame = read_file(input);
  const std::string hard = dir / "hard.psd", soft = dir / "soft.psd";
  ASSERT_EQ(link(input.c_str(), hard.c_str()), 0);
  ASSERT_EQ(symlink("in.raw", soft.c_str()), 0);
  const std::vector<std::string> before = list_dir(dir.path);
  for (const std::string& output : {input, hard, soft}) {
    for (const bool verbose : {false, true}) {
      SCOPED_TRACE(output + (verbose ? " with -v" : ""));
      std::vector<std::string> args = concat(test::tiny_switches, {input, output});
      if (verbose) args.insert(args.begin(), "-v");
      const TEnd end = run(args);
      EXPECT_EQ(end.status, 0) << describe(end);
      EXPECT_EQ(end.out, (verbose ? tiny_verbose_head(input) : "") + overwrite_input(output));
      EXPECT_TRUE(same_bytes(read_file(input), frame));
      EXPECT_EQ(list_dir(dir.path), before);
    }
  }
}

// ---- The name keeps its meaning -------------------------------------------

TEST(output, a_link_stays_and_its_target_gets_the_picture) {
  TTempDir work;
  const std::string links = test::make_subdir(work, "links"), pictures = test::make_subdir(work, "pictures");
  const std::string input = tiny_frame(work, "in.raw", 10);
  const TBytes picture = picture_of(concat(test::tiny_switches, {input}));
  ASSERT_TRUE(write_file(pictures + "/old.psd", earlier_picture()));
  const std::string output = links + "/out.psd";
  ASSERT_EQ(symlink("../pictures/old.psd", output.c_str()), 0);
  const std::vector<std::string> links_before = list_dir(links), pictures_before = list_dir(pictures);

  const TEnd end = run(concat(test::tiny_switches, {input, output}));
  EXPECT_EQ(end.status, 1) << describe(end);
  char text[256] = {};
  ASSERT_GT(readlink(output.c_str(), text, sizeof text - 1), 0) << "the output is no longer a link";
  EXPECT_STREQ(text, "../pictures/old.psd");
  EXPECT_TRUE(same_bytes(read_file(pictures + "/old.psd"), picture));
  EXPECT_EQ(list_dir(links), links_before);
  EXPECT_EQ(list_dir(pictures), pictures_before);
}

TEST(output, a_dangling_link_gets_its_target_created) {
  TTempDir work;
  const std::string links = test::make_subdir(work, "links"), pictures = test::make_subdir(work, "pictures");
  const std::string input = tiny_frame(work, "in.raw", 11);
  const TBytes picture = picture_of(concat(test::tiny_switches, {input}));
  const std::string output = links + "/out.psd";
  ASSERT_EQ(symlink("../pictures/new.psd", output.c_str()), 0);

  const TEnd end = run(concat(test::tiny_switches, {input, output}));
  EXPECT_EQ(end.status, 1) << describe(end);
  char text[256] = {};
  ASSERT_GT(readlink(output.c_str(), text, sizeof text - 1), 0) << "the output is no longer a link";
  EXPECT_STREQ(text, "../pictures/new.psd");
  EXPECT_TRUE(same_bytes(read_file(pictures + "/new.psd"), picture));
  EXPECT_EQ(list_dir(links), std::vector<std::string>{"out.psd"});
  EXPECT_EQ(list_dir(pictures), std::vector<std::string>{"new.psd"});
}

TEST(output, a_replaced_file_keeps_its_mode_and_as_root_its_owner) {
  TTempDir dir;
  const std::string input = tiny_frame(dir, "in.raw", 12);
  const TBytes picture = picture_of(concat(test::tiny_switches, {input}));
  const std::string output = dir / "out.psd";
  for (const mode_t mode : {mode_t{0640}, mode_t{0604}}) {
    SCOPED_TRACE(octal(mode));
    ASSERT_TRUE(write_file(output, earlier_picture()));
    ASSERT_EQ(chmod(output.c_str(), mode), 0);
    if (test::is_root()) {
      ASSERT_EQ(chown(output.c_str(), 1234, 5678), 0);
    }
    TLaunch how;
    how.args = concat(test::tiny_switches, {input, output});
    how.umask_bits = 077;  // a new file would get 0600
    const TEnd end = run(how);
    EXPECT_EQ(end.status, 1) << describe(end);
    EXPECT_TRUE(same_bytes(read_file(output), picture));
    EXPECT_EQ(octal(mode_bits(output)), octal(mode));
    if (test::is_root()) {
      struct stat info {};
      ASSERT_EQ(stat(output.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, 1234u);
      EXPECT_EQ(info.st_gid, 5678u);
    }
  }
}

TEST(output, a_new_file_gets_the_mode_fopen_would_give) {
  TTempDir dir;
  const std::string input = tiny_frame(dir, "in.raw", 13);
  const std::string output = dir / "out.psd";
  for (const int mask : {022, 077, 027}) {
    SCOPED_TRACE("umask " + octal(static_cast<mode_t>(mask)));
    unlink(output.c_str());
    TLaunch how;
    how.args = concat(test::tiny_switches, {input, output});
    how.umask_bits = mask;
    const TEnd end = run(how);
    EXPECT_EQ(end.status, 1) << describe(end);
    EXPECT_EQ(octal(mode_bits(output)), octal(static_cast<mode_t>(0666 & ~mask)));
  }
}

TEST(output, dev_null_takes_the_picture_and_dev_full_refuses_it) {
  TTempDir dir;
  const std::string input = small_frame(dir, "in.raw", 14);
  const TEnd null_end = run({input, "/dev/null"});
  EXPECT_EQ(null_end.status, 1) << describe(null_end);
  EXPECT_EQ(null_end.out, "");
  // /dev/full opens normally but fails writes as a full disk does, so the expected message is
  // about writing and not about opening.
  const TEnd full_end = run({input, "/dev/full"});
  EXPECT_EQ(full_end.status, 0) << describe(full_end);
  EXPECT_EQ(full_end.out, cannot_write);
  for (const char* device : {"/dev/null", "/dev/full"}) {
    struct stat info {};
    // lstat looks at the name itself. A program that put a finished file in place of the name
    // would, as root, turn the device into a regular file.
    EXPECT_TRUE(lstat(device, &info) == 0 && S_ISCHR(info.st_mode)) << device << " is no longer a device";
  }
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"in.raw"});
}

TEST(output, a_fifo_reader_gets_the_bytes_a_file_would_hold) {
  TTempDir work, dir;
  const std::string input = small_frame(work, "in.raw", 15);
  const TBytes picture = picture_of({"-i:1", input});
  const std::string fifo = dir / "out.psd";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Started before the run, because opening a FIFO for writing waits for a reader and run() would
  // otherwise not come back.
  TFifoReader reader(fifo);
  const TEnd end = run({"-i:1", input, fifo});
  reader.join();
  EXPECT_EQ(end.status, 1) << describe(end);
  EXPECT_EQ(end.out, "");
  EXPECT_TRUE(same_bytes(reader.got, picture));
  struct stat info {};
  EXPECT_TRUE(lstat(fifo.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.psd"});
}

TEST(output, a_fifo_reader_gets_no_byte_of_a_picture_whose_masters_are_refused) {
  // The masters are read band by band, but a pipe cannot take back what
  // it was given: the fault (here a flat that is the bias, so zero less
  // it) must be found before the first byte.
  TTempDir work, dir;
  const std::string input = small_frame(work, "in.raw", 15);
  const std::string master = small_frame(work, "master.raw", 16);
  const std::string fifo = dir / "out.psd";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* format : {"--format=psd", "--format=tiff"}) {
    SCOPED_TRACE(format);
    TFifoReader reader(fifo);
    const TEnd end = run({std::string(format), "--bias=" + master, "--flat=" + master, input, fifo});
    reader.join();
    EXPECT_EQ(end.status, 0) << describe(end);
    EXPECT_EQ(end.out, "error: \"" + master + "\" - less the bias is zero or negative at column 0, row 0\n");
    EXPECT_TRUE(reader.got.empty()) << reader.got.size() << " bytes";
  }
}

TEST(output, dev_stdout_holds_exactly_the_picture) {
  TTempDir work, dir;
  const std::string input = small_frame(work, "in.raw", 16);
  const TBytes picture = picture_of({"-i:2", input});
  {
    SCOPED_TRACE("standard output a pipe");
    const TEnd end = run({"-i:2", input, "/dev/stdout"});
    // Does not use describe(), which would print the start of the binary picture.
    EXPECT_EQ(end.status, 1) << "status " << end.status << ", signal " << end.signal;
    EXPECT_TRUE(same_bytes(TBytes(end.out.begin(), end.out.end()), picture));
  }
  {
    SCOPED_TRACE("standard output a regular file");
    const std::string file = dir / "stdout.psd";
    // The test opens the file itself and hands over the descriptor, so /dev/stdout leads to a
    // regular file. The single name in the listing shows that the picture went into it without a
    // second file left beside it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    TLaunch how;
    how.args = {"-i:2", input, "/dev/stdout"};
    how.stdout_fd = fd;
    const TEnd end = run(how);
    close(fd);
    EXPECT_EQ(end.status, 1) << describe(end);
    EXPECT_TRUE(same_bytes(read_file(file), picture));
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"stdout.psd"});
  }
  struct stat info {};
  EXPECT_TRUE(lstat("/dev/stdout", &info) == 0 && S_ISLNK(info.st_mode)) << "/dev/stdout is no longer a link";
}

TEST(output, an_uncreatable_name_is_reported_right_after_interpolating) {
  TTempDir dir;
  const std::string input = tiny_frame(dir, "in.raw", 17);
  test::make_subdir(dir, "sub");
  const std::vector<std::string> before = list_dir(dir.path);
  for (const std::string& output : {dir / "missing/out.psd", dir / "sub"}) {
    for (const bool verbose : {false, true}) {
      SCOPED_TRACE(output + (verbose ? " with -v" : ""));
      std::vector<std::string> args = concat(test::tiny_switches, {input, output});
      if (verbose) args.insert(args.begin(), "-v");
      const TEnd end = run(args);
      EXPECT_EQ(end.status, 0) << describe(end);
      EXPECT_EQ(end.out, (verbose ? tiny_verbose_head(input) + read_and_interpolate : "") + cannot_open(output));
      EXPECT_EQ(list_dir(dir.path), before);
      EXPECT_TRUE(list_dir(dir / "sub").empty());
    }
  }
}

TEST(output, an_existing_file_in_a_locked_directory_is_written_in_place) {
  TTempDir work;
  const std::string locked = test::make_subdir(work, "locked");
  const std::string input = tiny_frame(work, "in.raw", 18);
  const TBytes picture = picture_of(concat(test::tiny_switches, {input}));
  // Root passes over permission bits, so root locks the directory with
  // chattr +i, on a tmpfs where the temp dir's file system lacks it.
  std::optional<test::TMount> mount;
  if (test::is_root() && !test::TImmutable(locked).set) {
    mount.emplace(locked, "64m");
    TEST_NEEDS(mount->mounted, "chattr +i is refused here and mount -t tmpfs too: " + mount->why);
  }
  const std::string output = locked + "/out.psd";
  // Larger than the new picture, so an in-place write must also truncate.
  TTempDir other;
  const TBytes larger = picture_of({small_frame(other, "other.raw", 19)});
  ASSERT_TRUE(write_file(output, larger));
  std::optional<test::TImmutable> immutable;
  std::optional<TModeGuard> mode_guard;
  if (test::is_root()) {
    immutable.emplace(locked);
  } else if (chmod(locked.c_str(), 0555) == 0) {
    mode_guard.emplace(locked, 0755);
  }
  TEST_NEEDS(!test::can_create_in(locked),
                       "neither chattr +i nor chmod 0555 keeps new files out of the directory");

  // The PSD bands go to their offsets, TIFF and PNG in order, a FITS's to
  // offsets and its headers last; each must end the file at its own last
  // byte.
  const std::vector<std::vector<std::string>> forms = {
      {"--format=psd"},  {"--format=tiff"}, {"--format=png"}, {"--format=fits"},
      {"--format=fits", "--compress=deflate"},
      {"--format=tiff", "--compress=deflate"}, {"--format=psd", "--mosaic"}, {"--format=tiff", "--mosaic"}};
  for (const std::vector<std::string>& form : forms) {
    SCOPED_TRACE(form.back());
    const std::vector<std::string> args = concat(concat(form, test::tiny_switches), {input});
    const TBytes picture = picture_of(args);
    ASSERT_TRUE(write_file(output, larger));
    const TEnd end = run(concat(args, {output}));
    EXPECT_EQ(end.status, 1) << describe(end);
    EXPECT_EQ(end.out, "");
    EXPECT_TRUE(same_bytes(read_file(output), picture));
    EXPECT_EQ(list_dir(locked), std::vector<std::string>{"out.psd"});
  }
}

// ---- Pictures written in place ------------------------------------------

namespace {

// A frame of 1024 x 1024: enough work for runs to overlap.
const std::vector<std::string> medium_switches = {"-w:1024",    "-h:1024",  "-c:YCGM", "-b0:0",
                                                  "-b1:786432", "-n0:512", "-n1:512"};
constexpr size_t medium_frame_bytes = 1572864;
constexpr size_t medium_picture_bytes = 40 + 6 * 1024 * 1024;

// FNV-1a: thirty pictures are compared by their hashes, not kept whole.
uint64_t hash_of(const TBytes& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (const uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

ino_t inode_of(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_ino;
}

// A directory that refuses new files to the program, so that an earlier
// picture there is written in place. Root passes over permission bits, so
// as root the directory stays root's with mode 0755, its picture is given
// to nobody, and the runs are made as nobody; otherwise the directory gets
// mode 0555. Optionally a tmpfs of that size (root only).
struct TNoNewFiles {
  TTempDir base;
  std::string path;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::string why;  // empty when the directory is ready
  std::optional<test::TMount> mount;
  std::optional<TModeGuard> guard;

  explicit TNoNewFiles(const std::string& tmpfs_size = "") {
    path = test::make_subdir(base, "locked");
    if (test::is_root() && !test::nobody_ids(uid, gid)) why = "there is no user nobody to run the program as";
    if (why.empty() && !tmpfs_size.empty()) {
      if (!test::is_root()) {
        why = "mounting a tmpfs needs root";
      } else {
        mount.emplace(path, tmpfs_size);
        if (!mount->mounted) why = "mount -t tmpfs was refused: " + mount->why;
      }
    }
    // The runs must reach their inputs and the directory.
    if (why.empty() && (chmod(base.path.c_str(), 0755) != 0 || chmod(path.c_str(), 0755) != 0))
      why = "the directories cannot be opened to all";
  }

  // Puts an earlier file there that the runs may write.
  bool place(const std::string& name, const TBytes& bytes) const {
    const std::string file = path + "/" + name;
    return write_file(file, bytes) && chmod(file.c_str(), 0644) == 0 &&
           (!test::is_root() || chown(file.c_str(), uid, gid) == 0);
  }

  // After place: from here on no new file may be made there.
  bool lock() {
    if (test::is_root()) return true;  // nobody may not write a directory of root's
    if (chmod(path.c_str(), 0555) != 0) return false;
    guard.emplace(path, 0755);
    return !test::can_create_in(path);
  }

  TLaunch launch_of(const std::vector<std::string>& args) const {
    TLaunch how;
    how.args = args;
    how.uid = uid;
    how.gid = gid;
    return how;
  }
};

// A frame the program can read whoever runs it.
std::string readable_frame(const TTempDir& dir, const std::string& name, size_t bytes, unsigned seed) {
  const std::string path = dir / name;
  EXPECT_TRUE(write_file(path, random_frame(bytes, seed)));
  EXPECT_EQ(chmod(path.c_str(), 0644), 0);
  return path;
}

}  // namespace

TEST(output, concurrent_runs_in_place_follow_one_another) {
  TNoNewFiles locked;
  TEST_NEEDS(locked.why.empty(), locked.why);
  TTempDir work;
  ASSERT_EQ(chmod(work.path.c_str(), 0755), 0);
  constexpr int runs = 30;
  std::vector<std::string> inputs;
  std::vector<uint64_t> pictures;
  TBytes earlier;
  for (int i = 0; i < runs; ++i) {
    inputs.push_back(readable_frame(work, "frame" + std::to_string(i) + ".raw", medium_frame_bytes, 100 + i));
    const TBytes picture = picture_of(concat(medium_switches, {inputs.back()}));
    ASSERT_EQ(picture.size(), medium_picture_bytes);
    pictures.push_back(hash_of(picture));
    if (i == 0) earlier = picture;
  }
  // Longer than any new picture, so each run must also cut what it leaves.
  earlier.resize(earlier.size() + 5000, 0x5A);
  ASSERT_TRUE(locked.place("out.psd", earlier));
  ASSERT_TRUE(locked.lock()) << "chmod 0555 does not keep new files out of the directory";
  const std::string output = locked.path + "/out.psd";
  const ino_t inode = inode_of(output);

  std::vector<TChild> children;
  for (int i = 0; i < runs; ++i) children.push_back(launch(locked.launch_of(concat(medium_switches, {inputs[i], output}))));
  for (int i = 0; i < runs; ++i) {
    const TEnd end = test::finish(children[i]);
    EXPECT_EQ(end.status, 1) << "run " << i << ": " << describe(end);
    EXPECT_EQ(end.out, "") << "run " << i;
  }
  const TBytes final_picture = read_file(output);
  EXPECT_TRUE(final_picture.size() == medium_picture_bytes &&
              std::find(pictures.begin(), pictures.end(), hash_of(final_picture)) != pictures.end())
      << "a picture of " << final_picture.size() << " bytes that is none of the " << runs;
  EXPECT_EQ(inode_of(output), inode) << "the picture was replaced, not written in place";
  EXPECT_EQ(list_dir(locked.path), std::vector<std::string>{"out.psd"});
}

namespace {

// A run that cannot have the picture's room fails before it writes over
// the earlier picture.
void expect_no_room_keeps_the_earlier_picture(TNoNewFiles& locked, uint64_t file_size_limit) {
  TEST_NEEDS(locked.why.empty(), locked.why);
  const std::string input = readable_frame(locked.base, "frame.raw", test::small_frame_bytes, 23);
  const TBytes earlier = earlier_picture();
  ASSERT_TRUE(locked.place("out.psd", earlier));
  ASSERT_TRUE(locked.lock()) << "chmod 0555 does not keep new files out of the directory";
  const std::string output = locked.path + "/out.psd";
  const ino_t inode = inode_of(output);
  TLaunch how = locked.launch_of({input, output});
  how.file_size_limit = file_size_limit;
  const TEnd end = run(how);
  EXPECT_EQ(end.status, 0) << describe(end);
  EXPECT_EQ(end.out, cannot_write);
  EXPECT_TRUE(same_bytes(read_file(output), earlier));
  EXPECT_EQ(inode_of(output), inode);
  EXPECT_EQ(list_dir(locked.path), std::vector<std::string>{"out.psd"});
}

}  // namespace

TEST(output, a_file_size_limit_in_place_leaves_the_earlier_picture_whole) {
  TNoNewFiles locked;
  // The 11674024-byte picture is far beyond 1 MiB.
  expect_no_room_keeps_the_earlier_picture(locked, 1 << 20);
}

TEST(output, a_full_tmpfs_in_place_leaves_the_earlier_picture_whole) {
  TNoNewFiles locked("8m");
  expect_no_room_keeps_the_earlier_picture(locked, 0);
}

TEST(output, a_refused_master_in_place_leaves_the_earlier_picture_whole) {
  // The masters are read band by band; a picture written in place must not
  // be begun before they are known good (here a flat that is the bias).
  TNoNewFiles locked;
  TEST_NEEDS(locked.why.empty(), locked.why);
  const std::string input = readable_frame(locked.base, "frame.raw", test::small_frame_bytes, 23);
  const std::string master = readable_frame(locked.base, "master.raw", test::small_frame_bytes, 24);
  const TBytes earlier = earlier_picture();
  ASSERT_TRUE(locked.place("out.psd", earlier));
  ASSERT_TRUE(locked.lock()) << "chmod 0555 does not keep new files out of the directory";
  const std::string output = locked.path + "/out.psd";
  const TEnd end = run(locked.launch_of({"--bias=" + master, "--flat=" + master, input, output}));
  EXPECT_EQ(end.status, 0) << describe(end);
  EXPECT_EQ(end.out, "error: \"" + master + "\" - less the bias is zero or negative at column 0, row 0\n");
  EXPECT_TRUE(same_bytes(read_file(output), earlier));
  EXPECT_EQ(list_dir(locked.path), std::vector<std::string>{"out.psd"});
}

// ---- Sizes a PSD cannot hold ----------------------------------------------

TEST(output, sizes_a_psd_cannot_hold_are_refused) {
  struct TCase {
    std::vector<std::string> switches;
    const char* size;
  };
  const std::vector<TCase> cases = {
      {{"-w:0"}, "0x4"},          {{"-w:08"}, "0x4"},    {{"-w:0x"}, "0x4"},
      {{"-h:0"}, "4x0"},          {{"-w:30001"}, "30001x4"}, {{"-h:30001"}, "4x30001"},
      {{"-w:40000", "-h:2"}, "40000x2"}, {{"-w:-4"}, "-4x4"},
  };
  TTempDir dir;
  const std::string input = tiny_frame(dir, "in.raw", 20);
  const std::string output = dir / "out.psd";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.switches.size() > 1 ? c.switches[0] + " " + c.switches[1] : c.switches[0]);
    unlink(output.c_str());
    const TEnd end = run(concat(concat(test::tiny_switches, c.switches), {input, output}));
    EXPECT_EQ(end.status, 0) << describe(end);
    EXPECT_EQ(end.out, std::string("error: invalid frame size ") + c.size + "\n");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"in.raw"});
  }
}

TEST(output, the_widest_row_a_psd_holds_is_written) {
  TTempDir dir;
  const std::string input = dir / "wide.raw";
  ASSERT_TRUE(write_file(input, random_frame(45000, 21)));
  const std::string output = dir / "wide.psd";
  const TEnd end = run({"-w:30000", "-h:1", "-c:GMYC", "-b0:0", "-n0:1", "-b1:0", "-n1:0", input, output});
  EXPECT_EQ(end.status, 1) << describe(end);
  const TBytes psd = read_file(output);
  ASSERT_EQ(psd.size(), 180040u);
  const TBytes header = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0x75, 0x30, 0, 16, 0, 3};
  EXPECT_TRUE(same_bytes(TBytes(psd.begin(), psd.begin() + 26), header));

  TEST_NEEDS(!test::imagemagick().empty(), test::missing("ImageMagick (Debian package imagemagick)"));
  // Debian's policy caps widths at 16K pixels to spare memory; that is a
  // local limit, not the format's, so this run gets a policy of its own.
  ASSERT_TRUE(write_file(dir / "policy.xml", test::bytes_of("<policymap>\n"
                                                              "  <policy domain=\"resource\" name=\"width\" value=\"64KP\"/>\n"
                                                              "</policymap>\n")));
  TLaunch how;
  how.program = test::imagemagick();
  how.args = {output, "-format", "%w %h", "info:"};
  how.stderr_merged = true;
  how.env = {"MAGICK_CONFIGURE_PATH=" + dir.path};
  const TEnd seen = run(how);
  EXPECT_EQ(seen.status, 0) << seen.out;
  EXPECT_EQ(seen.out, "30000 1");
}

// ---- Progress reaches a pipe as it happens --------------------------------

TEST(output, progress_lines_reach_a_pipe_while_the_program_runs) {
  TTempDir dir;
  const std::string input = tiny_frame(dir, "in.raw", 22);
  const TBytes picture = picture_of(concat(test::tiny_switches, {input}));
  const std::string fifo = dir / "out.psd";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // With no reader yet, the program waits in opening the FIFO, after
  // "interpolate colors"; the lines up to there must already be in the pipe.
  TLaunch how;
  how.args = concat(concat({"-v"}, test::tiny_switches), {input, fifo});
  TChild child = launch(how);
  ASSERT_GT(child.pid, 0);
  const std::string expected = tiny_verbose_head(input) + read_and_interpolate;
  std::string seen;
  const auto deadline = test::TClock::now() + std::chrono::seconds(30);
  while (seen.find("interpolate colors\n") == std::string::npos && test::TClock::now() < deadline) {
    pollfd p{child.out, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - test::TClock::now());
    if (poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(test::starts_with(seen, expected)) << "read while the program waits: \"" << seen << "\"";
  EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0) << "the program ended before the FIFO had a reader";

  TFifoReader reader(fifo);
  const TEnd end = test::finish(child);
  reader.join();
  EXPECT_EQ(end.status, 1) << describe(end);
  EXPECT_EQ(seen + end.out, expected + "write picture to: " + fifo + "\nOK\n");
  EXPECT_TRUE(same_bytes(reader.got, picture));
}
