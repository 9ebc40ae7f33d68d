#pragma once

// Runs a child process, the converter or any other program, with no shell
// between: with its own arguments, working directory, environment, limits,
// umask, user and standard descriptors, always within a bounded wait, and
// keeps what it printed.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace test {

// How a child is started. The program is looked up in PATH unless it holds
// a slash; it defaults to the converter.
struct TLaunch {
  std::vector<std::string> args;
  std::string program = CMYG2PSD_PATH;
  std::string cwd;                     // empty: the test's own
  std::vector<std::string> env;        // NAME=VALUE set over the test's environment
  int stdin_fd = -1;                   // -1: the test's own standard input
  int stdout_fd = -1;                  // -1: a pipe the test reads into out
  bool stderr_merged = false;          // standard error where standard output goes
  int stderr_fd = -1;                  // else this descriptor; -1: a pipe read into err
  std::vector<int> closed;             // standard descriptors closed before exec
  uint64_t file_size_limit = 0;        // RLIMIT_FSIZE in bytes, 0 for none
  bool sigxfsz_ignored = false;        // so a write past the limit fails rather than kills
  uint64_t address_space_limit = 0;    // RLIMIT_AS in bytes, to make an allocation fail; 0 for none
  int umask_bits = -1;                 // -1: the test's own
  uid_t uid = static_cast<uid_t>(-1);  // the user the child becomes (root only); -1: the test's own
  gid_t gid = static_cast<gid_t>(-1);  // its group, with no supplementary groups
};

// A running child and the read ends of its output pipes. A child still
// running when its record goes away is killed, so a failed assertion
// leaves no process behind.
struct TChild {
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  TChild() = default;
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  TChild(TChild&& other) noexcept : pid(other.pid), out(other.out), err(other.err) {
    other.pid = other.out = other.err = -1;
  }
  TChild& operator=(TChild&& other) noexcept {
    std::swap(pid, other.pid);
    std::swap(out, other.out);
    std::swap(err, other.err);
    return *this;
  }
  ~TChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
};

inline void close_pipe(int (&fds)[2]) {
  for (int& fd : fds)
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
}

inline bool same_name(const std::string& entry, const std::string& name_value) {
  const size_t eq = name_value.find('=');
  return eq != std::string::npos && entry.compare(0, eq + 1, name_value, 0, eq + 1) == 0;
}

inline TChild launch(const TLaunch& how) {
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls, as the test may run threads.
  std::vector<std::string> args = how.args;
  std::string program = how.program;
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (std::none_of(how.env.begin(), how.env.end(), [&](const std::string& v) { return same_name(entry, v); }))
      env.push_back(entry);
  }
  env.insert(env.end(), how.env.begin(), how.env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  TChild child;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (how.stdout_fd < 0 && pipe2(out_pipe, O_CLOEXEC) != 0) return child;
  const bool err_piped = !how.stderr_merged && how.stderr_fd < 0;
  if (err_piped && pipe2(err_pipe, O_CLOEXEC) != 0) {
    close_pipe(out_pipe);
    return child;
  }
  const int out_target = how.stdout_fd >= 0 ? how.stdout_fd : out_pipe[1];
  const int err_target = how.stderr_merged ? out_target : err_piped ? err_pipe[1] : how.stderr_fd;
  const pid_t pid = fork();
  if (pid == 0) {
    // The child must meet every signal with its default action.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (how.sigxfsz_ignored) signal(SIGXFSZ, SIG_IGN);
    if (how.stdin_fd >= 0 && dup2(how.stdin_fd, STDIN_FILENO) < 0) _exit(126);
    if (dup2(out_target, STDOUT_FILENO) < 0) _exit(126);
    if (dup2(err_target, STDERR_FILENO) < 0) _exit(126);
    for (const int fd : how.closed) ::close(fd);
    if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) _exit(126);
    if (how.file_size_limit) {
      const rlimit limit{how.file_size_limit, how.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (how.address_space_limit) {
      const rlimit limit{how.address_space_limit, how.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    if (how.umask_bits >= 0) umask(static_cast<mode_t>(how.umask_bits));
    // The group first, while the process may still change it.
    if (how.gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(how.gid) != 0)) _exit(126);
    if (how.uid != static_cast<uid_t>(-1) && setuid(how.uid) != 0) _exit(126);
    execvpe(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  if (pid < 0) {
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
    return child;
  }
  child.pid = pid;
  child.out = out_pipe[0];
  child.err = err_pipe[0];
  return child;
}

// How a child ended.
struct TEnd {
  int status = -1;         // exit status, or -1 when it did not exit
  int signal = 0;          // the signal that ended it, or 0
  bool timed_out = false;  // it was killed after the wait ran out
  std::string out;         // what it printed into the output pipe
  std::string err;         // what it printed into the error pipe
};

using TClock = std::chrono::steady_clock;

// Reads the child's pipes to their ends, both at once so that neither can
// fill and stall it, then reaps it; a child that takes longer than the
// bound is killed and marked timed out.
inline TEnd finish(TChild& child, int timeout_seconds = 60) {
  TEnd end;
  if (child.pid <= 0) return end;
  const auto deadline = TClock::now() + std::chrono::seconds(timeout_seconds);
  auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
  };
  while (child.out >= 0 || child.err >= 0) {
    pollfd p[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    const int ready = poll(p, 2, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      end.timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      int& fd = i == 0 ? child.out : child.err;
      std::string& text = i == 0 ? end.out : end.err;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      text.append(buf, static_cast<size_t>(n));
    }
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
  for (int* fd : {&child.out, &child.err})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  if (reaped && WIFEXITED(wstatus)) end.status = WEXITSTATUS(wstatus);
  if (reaped && WIFSIGNALED(wstatus)) end.signal = WTERMSIG(wstatus);
  return end;
}

inline TEnd run(const TLaunch& how, int timeout_seconds = 60) {
  TChild child = launch(how);
  return finish(child, timeout_seconds);
}

// The converter with these arguments.
inline TEnd run(const std::vector<std::string>& args) {
  TLaunch how;
  how.args = args;
  return run(how);
}

// The simulator and the outside readers on the largest frames, and any
// program under the sanitizers, take far longer than a plain conversion.
constexpr int long_timeout_seconds = 600;

// The converter with these arguments; a non-zero address_space_limit caps
// its memory, to make an allocation fail.
inline TEnd run_program(const std::vector<std::string>& args, uint64_t address_space_limit = 0) {
  TLaunch how;
  how.args = args;
  how.address_space_limit = address_space_limit;
  return run(how, long_timeout_seconds);
}

// Any program of the build or of the system (a path, or a name looked up in
// PATH), its standard output and error kept apart.
inline TEnd run_tool(const std::string& program, const std::vector<std::string>& args) {
  TLaunch how;
  how.program = program;
  how.args = args;
  return run(how, long_timeout_seconds);
}

}  // namespace test
