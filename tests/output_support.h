#pragma once

// Helpers of the output tests: a fresh directory per test, its listing,
// frames of random bytes, and the real program run as a child process with
// its own limits, umask, working directory and standard output, always
// within a bounded wait.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace otest {

using TBytes = std::vector<uint8_t>;

inline TBytes bytes_of(const std::string& text) { return TBytes(text.begin(), text.end()); }

// Random contents: the converter reads any bytes as samples.
inline TBytes random_bytes(size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  TBytes bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(engine());
  return bytes;
}

inline bool write_file(const std::string& path, const TBytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// Whether the name exists, even as a dangling link.
inline bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The file's bytes; an empty vector for a missing one.
inline TBytes read_file(const std::string& path) {
  TBytes bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  ::close(fd);
  return bytes;
}

// The file's bytes, or nothing when it cannot be opened (errno tells why).
inline std::optional<TBytes> read_existing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  TBytes bytes;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  ::close(fd);
  return bytes;
}

// Every name in the directory, hidden ones included, sorted.
inline std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

inline int remove_entry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

inline std::string temp_base() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// A fresh directory of one test, removed with all it holds at the end.
struct TTempDir {
  std::string path;

  explicit TTempDir(const std::string& base = temp_base()) {
    std::string pattern = base + "/cmyg-output-XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  ~TTempDir() {
    if (!path.empty()) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }

  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string make_subdir(const TTempDir& dir, const std::string& name) {
  const std::string path = dir / name;
  mkdir(path.c_str(), 0755);
  return path;
}

// How a child is started. The program is looked up in PATH unless it holds
// a slash; it defaults to the converter.
struct TLaunch {
  std::vector<std::string> args;
  std::string program = CMYG2PSD_PATH;
  std::string cwd;                   // empty: the test's own
  uint64_t file_size_limit = 0;      // RLIMIT_FSIZE in bytes, 0 for none
  int umask_bits = -1;               // -1: the test's own
  int stdout_fd = -1;                // -1: a pipe the test reads
  bool stderr_too = false;           // standard error into the same place
  int stderr_fd = -1;                // else this descriptor, when given
  std::vector<int> closed;           // standard descriptors closed before exec
  std::vector<std::string> env;      // NAME=VALUE added to the environment
  uid_t uid = static_cast<uid_t>(-1);  // the user the child becomes (root only); -1: the test's own
  gid_t gid = static_cast<gid_t>(-1);  // its group, with no supplementary groups
};

// A running child and the read end of its output pipe. A child still
// running when its record goes away is killed, so a failed assertion
// leaves no process behind.
struct TChild {
  pid_t pid = -1;
  int out = -1;

  TChild() = default;
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  TChild(TChild&& other) noexcept : pid(other.pid), out(other.out) { other.pid = other.out = -1; }
  TChild& operator=(TChild&& other) noexcept {
    std::swap(pid, other.pid);
    std::swap(out, other.out);
    return *this;
  }
  ~TChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

inline TChild launch(const TLaunch& how) {
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls, as the test may run threads.
  std::vector<std::string> args = how.args;
  std::string program = how.program;
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = how.env;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  TChild child;
  int pipefd[2] = {-1, -1};
  if (how.stdout_fd < 0 && pipe2(pipefd, O_CLOEXEC) != 0) return child;
  const int target = how.stdout_fd >= 0 ? how.stdout_fd : pipefd[1];
  const pid_t pid = fork();
  if (pid == 0) {
    // The converter must meet every signal with its default action.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(target, STDOUT_FILENO) < 0) _exit(126);
    if (how.stderr_too && dup2(target, STDERR_FILENO) < 0) _exit(126);
    if (!how.stderr_too && how.stderr_fd >= 0 && dup2(how.stderr_fd, STDERR_FILENO) < 0) _exit(126);
    for (const int fd : how.closed) ::close(fd);
    if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) _exit(126);
    if (how.file_size_limit) {
      const rlimit limit{how.file_size_limit, how.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (how.umask_bits >= 0) umask(static_cast<mode_t>(how.umask_bits));
    // The group first, while the process may still change it.
    if (how.gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(how.gid) != 0)) _exit(126);
    if (how.uid != static_cast<uid_t>(-1) && setuid(how.uid) != 0) _exit(126);
    execvpe(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (pipefd[1] >= 0) ::close(pipefd[1]);
  if (pid < 0) {
    if (pipefd[0] >= 0) ::close(pipefd[0]);
    return child;
  }
  child.pid = pid;
  child.out = pipefd[0];
  return child;
}

// How a child ended.
struct TEnd {
  int status = -1;         // exit status, or -1 when it did not exit
  int signal = 0;          // the signal that ended it, or 0
  bool timed_out = false;  // it was killed after the wait ran out
  std::string out;         // what it printed into the pipe
};

using TClock = std::chrono::steady_clock;

// Reads the child's pipe to its end, then reaps it; a child that takes
// longer than the bound is killed and marked timed out.
inline TEnd finish(TChild& child, int timeout_seconds = 60) {
  TEnd end;
  if (child.pid <= 0) return end;
  const auto deadline = TClock::now() + std::chrono::seconds(timeout_seconds);
  auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
  };
  while (child.out >= 0) {
    pollfd p{child.out, POLLIN, 0};
    const int ready = poll(&p, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      end.timed_out = true;
      break;
    }
    char buf[65536];
    const ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    end.out.append(buf, static_cast<size_t>(n));
  }
  int wstatus = 0;
  bool reaped = false;
  for (;;) {
    const pid_t r = end.timed_out ? 0 : waitpid(child.pid, &wstatus, WNOHANG);
    if (r == child.pid) {
      reaped = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (end.timed_out || left_ms() == 0) {
      end.timed_out = true;
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  child.pid = -1;
  if (child.out >= 0) ::close(child.out);
  child.out = -1;
  if (reaped && WIFEXITED(wstatus)) end.status = WEXITSTATUS(wstatus);
  if (reaped && WIFSIGNALED(wstatus)) end.signal = WTERMSIG(wstatus);
  return end;
}

inline TEnd run(const TLaunch& how) {
  TChild child = launch(how);
  return finish(child);
}

inline TEnd run(const std::vector<std::string>& args) {
  TLaunch how;
  how.args = args;
  return run(how);
}

// Runs a system tool with its standard error in the output too.
inline TEnd run_tool(const std::string& program, const std::vector<std::string>& args) {
  TLaunch how;
  how.program = program;
  how.args = args;
  how.stderr_too = true;
  return run(how);
}

inline std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The frames: both built-in sizes, and a small one that needs all seven
// switches.
constexpr size_t small_frame_bytes = 2940928;  // 1616 x 1204
constexpr size_t large_frame_bytes = 5865472;  // 2288 x 1708
constexpr size_t small_picture_bytes = 40 + 6 * 1616 * 1204;
constexpr size_t large_picture_bytes = 40 + 6 * 2288 * 1708;
inline const std::vector<std::string> tiny_switches = {"-w:4", "-h:4", "-c:YCGM", "-b0:0", "-n0:2", "-b1:12", "-n1:2"};
constexpr size_t tiny_frame_bytes = 24;
constexpr size_t tiny_picture_bytes = 40 + 6 * 4 * 4;

inline bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Whether the test may mount, chattr and chown.
inline bool is_root() { return geteuid() == 0; }

// The ids of the unprivileged user the tests run the program as when they
// run as root; false when the system has no such user.
inline bool nobody_ids(uid_t& uid, gid_t& gid) {
  const passwd* entry = getpwnam("nobody");
  if (!entry || entry->pw_uid == 0) return false;
  uid = entry->pw_uid;
  gid = entry->pw_gid;
  return true;
}

// A small tmpfs mounted over a directory for the test's lifetime.
struct TMount {
  std::string point;
  bool mounted = false;
  std::string why;  // the tool's message when the mount was refused

  TMount(const std::string& dir, const std::string& size) : point(dir) {
    const TEnd end = run_tool("mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir});
    mounted = end.status == 0;
    if (!mounted) why = end.out;
  }
  TMount(const TMount&) = delete;
  TMount& operator=(const TMount&) = delete;
  ~TMount() {
    if (mounted) run_tool("umount", {point});
  }
};

// A directory made immutable with chattr +i, undone when the record goes,
// however the test ends.
struct TImmutable {
  std::string dir;
  bool set = false;

  explicit TImmutable(const std::string& d) : dir(d) { set = run_tool("chattr", {"+i", dir}).status == 0; }
  TImmutable(const TImmutable&) = delete;
  TImmutable& operator=(const TImmutable&) = delete;
  ~TImmutable() {
    if (set) run_tool("chattr", {"-i", dir});
  }
};

// Whether a new file can be made in the directory right now.
inline bool can_create_in(const std::string& dir) {
  const std::string probe = dir + "/.probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace otest
