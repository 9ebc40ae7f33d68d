#pragma once

// Runs any program of the build or of the system, with no shell between,
// and keeps what it printed: for the simulator and the outside readers.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support.h"

namespace test {

struct TToolRun {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// What the child meets besides its arguments.
struct TToolSetting {
  uint64_t file_size_limit = 0;  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored; 0 for none
  bool stdout_closed = false;    // started with descriptor 1 closed
};

// Runs program (a path, or a name looked up in PATH) with these arguments.
// Its output goes through files, so a large dump cannot stall on a pipe.
inline TToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                         const TToolSetting& setting = {}) {
  static int serial = 0;
  const std::string base = temp_path("run-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
  const std::string out_path = base + ".out", err_path = base + ".err";
  TToolRun result;
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    if (!std::freopen(out_path.c_str(), "wb", stdout) || !std::freopen(err_path.c_str(), "wb", stderr)) _exit(126);
    if (setting.stdout_closed) close(STDOUT_FILENO);
    if (setting.file_size_limit) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{setting.file_size_limit, setting.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string name = program;
    argv.push_back(name.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(name.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  const std::vector<uint8_t> out = read_file(out_path), err = read_file(err_path);
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return result;
}

// Whether the tests run in CI, where a missing outside tool is a failure
// rather than a reason to skip. CI services set CI=true, .ci/run CI=1; any
// value but an empty one or a plain "no" counts.
inline bool in_ci() {
  const char* ci = std::getenv("CI");
  if (!ci || !*ci) return false;
  std::string value(ci);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value != "0" && value != "false" && value != "no" && value != "off";
}

}  // namespace test
