#pragma once

// Helpers shared by the test binaries: scratch directories, files, frames
// of pseudo-random bytes, packing of 12-bit samples the way the sensor
// delivers them, and how a test that cannot run here skips or, in CI, fails.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

using TBytes = std::vector<uint8_t>;

inline TBytes bytes_of(const std::string& text) { return TBytes(text.begin(), text.end()); }

// ---- Skipping --------------------------------------------------------------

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

// What the test needs and this machine may lack: without it the test is
// skipped, except in CI, which has everything and so fails instead.
#define TEST_NEEDS(met, why)                                                  \
  do {                                                                        \
    if (!(met)) {                                                             \
      if (test::in_ci()) FAIL() << (why) << ", and CI must run this test";    \
      GTEST_SKIP() << (why);                                                  \
    }                                                                         \
  } while (0)

namespace test {

// ---- Scratch directories ---------------------------------------------------

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

inline std::string temp_base() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// A fresh directory, removed with all it holds when the object goes: the
// frames and pictures of a run take gigabytes. Only the process that made
// it removes it, not a forked child that exits on its own. The path is
// empty when the directory could not be made.
struct TTempDir {
  std::string path;
  pid_t owner = 0;

  explicit TTempDir(const std::string& base = temp_base()) {
    std::string pattern = base + "/cmyg-test-XXXXXX";
    if (mkdtemp(pattern.data())) {
      path = pattern;
      owner = getpid();
    }
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  ~TTempDir() {
    if (!path.empty() && getpid() == owner) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }

  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The directory of this test binary's run, removed when the binary ends.
inline const std::string& temp_dir() {
  static const TTempDir dir;
  if (dir.path.empty()) std::abort();
  return dir.path;
}

inline std::string temp_path(const std::string& name) { return temp_dir() + "/" + name; }

inline std::string make_subdir(const TTempDir& dir, const std::string& name) {
  const std::string path = dir / name;
  mkdir(path.c_str(), 0755);
  return path;
}

// ---- Files -----------------------------------------------------------------

inline bool write_file(const std::string& path, const TBytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // An empty vector may hold no buffer at all, which fwrite must not see.
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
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

// The file's bytes; an empty vector for a missing one.
inline TBytes read_file(const std::string& path) { return read_existing(path).value_or(TBytes()); }

// Whether the name leads to a file (a link to one counts, a dangling one not).
inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Whether the name exists, even as a dangling link.
inline bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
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

// Whether a new file can be made in the directory right now.
inline bool can_create_in(const std::string& dir) {
  const std::string probe = dir + "/.probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// ---- Frames ----------------------------------------------------------------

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
inline TBytes random_frame(size_t size, uint64_t seed) {
  TRandom random{seed};
  TBytes bytes(size);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = random.next();
    for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  return bytes;
}

// Packs samples (an even count) two to three bytes, most significant first.
inline TBytes pack12(const std::vector<uint16_t>& samples) {
  TBytes bytes;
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
inline void put_bytes(TBytes& file, size_t offset, const TBytes& bytes) {
  if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Big-endian 16-bit value at offset.
inline unsigned be16(const TBytes& b, size_t offset) {
  return static_cast<unsigned>(b.at(offset)) << 8 | b.at(offset + 1);
}

// ---- Text ------------------------------------------------------------------

inline std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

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

}  // namespace test
