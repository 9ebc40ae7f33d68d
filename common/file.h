#pragma once

#include <cstdio>

namespace cmyg2psd {

// Owns one open stream, or none. close() reports whether everything written
// reached the file; the destructor closes quietly only as a fallback.
struct TFile {
  FILE* stream = nullptr;

  TFile() = default;
  explicit TFile(FILE* s) : stream(s) {}
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  TFile(TFile&& other) noexcept : stream(other.stream) { other.stream = nullptr; }
  TFile& operator=(TFile&& other) noexcept {
    if (this != &other) {
      close();
      stream = other.stream;
      other.stream = nullptr;
    }
    return *this;
  }
  ~TFile() { close(); }

  bool open(const char* name, const char* mode) {
    close();
    stream = std::fopen(name, mode);
    return stream != nullptr;
  }

  // True when the stream had no error, its buffer was flushed and it closed
  // cleanly. Closing an empty owner succeeds and does nothing.
  bool close() {
    if (!stream) return true;
    bool ok = std::fflush(stream) == 0;
    ok = !std::ferror(stream) && ok;
    ok = std::fclose(stream) == 0 && ok;
    stream = nullptr;
    return ok;
  }
};

}  // namespace cmyg2psd
