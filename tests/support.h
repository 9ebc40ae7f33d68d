#pragma once

// Helpers shared by the test binaries: temporary files, frames of
// pseudo-random bytes, packing of 12-bit samples the way the sensor delivers
// them, and running the real program.

#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Whether this build runs under AddressSanitizer, whose shadow memory needs
// far more address space than any RLIMIT_AS cap a test can set.
#if defined(CMYG_SANITIZE) || defined(__SANITIZE_ADDRESS__)
#define CMYG_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CMYG_TEST_ASAN 1
#endif
#endif
#ifndef CMYG_TEST_ASAN
#define CMYG_TEST_ASAN 0
#endif

namespace test {

// The directory of this test binary's run and the process that made it;
// only that process removes it, not a child that exits on its own.
struct TTempDir {
  std::string path;
  pid_t owner = 0;
};

inline TTempDir& temp_dir_record() {
  static TTempDir dir;
  return dir;
}

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A fresh directory that lives for the test binary's run, and goes with it:
// the frames and pictures of a run take gigabytes.
inline std::string temp_dir() {
  TTempDir& dir = temp_dir_record();
  if (dir.path.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/cmyg-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    dir.path = buf.data();
    dir.owner = getpid();
    std::atexit([] {
      const TTempDir& made = temp_dir_record();
      if (getpid() == made.owner) nftw(made.path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    });
  }
  return dir.path;
}

inline std::string temp_path(const std::string& name) { return temp_dir() + "/" + name; }

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// splitmix64: a fixed, portable stream, so the frames never depend on the
// standard library's generators (the golden checksums rest on it).
struct TRandom {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

// A frame of size pseudo-random bytes, its own for each seed: the converter
// reads any bytes as samples, so every 12-bit sample of every field is
// random, and so are the gaps that the reader must skip.
inline std::vector<uint8_t> random_frame(size_t size, uint64_t seed) {
  TRandom random{seed};
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = random.next();
    for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  return bytes;
}

// Packs samples (an even count) two to three bytes, most significant first.
inline std::vector<uint8_t> pack12(const std::vector<uint16_t>& samples) {
  std::vector<uint8_t> bytes;
  bytes.reserve(samples.size() / 2 * 3);
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    const unsigned a = samples[i] & 0xFFF, b = samples[i + 1] & 0xFFF;
    bytes.push_back(static_cast<uint8_t>(a >> 4));
    bytes.push_back(static_cast<uint8_t>(((a & 0xF) << 4) | (b >> 8)));
    bytes.push_back(static_cast<uint8_t>(b & 0xFF));
  }
  return bytes;
}

// Places packed bytes at offset inside bytes, growing it as needed.
inline void put_bytes(std::vector<uint8_t>& file, size_t offset, const std::vector<uint8_t>& bytes) {
  if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Big-endian 16-bit value at offset.
inline unsigned be16(const std::vector<uint8_t>& b, size_t offset) {
  return static_cast<unsigned>(b.at(offset)) << 8 | b.at(offset + 1);
}

struct TRun {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // everything printed on standard output
};

// Runs the real program with these arguments (no shell involved). A
// non-zero address_space_limit caps the child's memory, to make an
// allocation fail.
inline TRun run_program(const std::vector<std::string>& args, uint64_t address_space_limit = 0) {
  TRun result;
  int pipefd[2];
  if (pipe(pipefd) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    if (address_space_limit) {
      const rlimit limit{address_space_limit, address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    dup2(pipefd[1], STDOUT_FILENO);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> argv;
    std::string program = CMYG2PSD_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

}  // namespace test
