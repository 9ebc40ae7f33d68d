#pragma once

// The SHA-256 of the input file, made on a thread of its own that reads the
// file in order while the workers read its bands, and waited for only where
// a writer needs it. The file is in the page cache once either has read it.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace cmyg2psd {

struct TInputHash {
  int fd = -1;
  uint64_t size = 0;
  std::thread thread;
  bool started = false;
  bool done = false;
  bool ok = false;    // the whole size was read
  bool no_memory = false;  // its buffer or digest could not be had ...
  uint64_t failed_bytes = 0;  // ... of this many bytes
  std::vector<uint8_t> piece;  // obtained before the thread starts
  std::atomic<bool> cancelled{false};  // the conversion ended without it
  std::string hex;
  TInputHash() = default;
  TInputHash(const TInputHash&) = delete;
  TInputHash& operator=(const TInputHash&) = delete;
  ~TInputHash();
};

// Starts hashing size bytes of fd, which stays open until the hash is
// waited for or the record is gone. Where no thread can start, the hash is
// made when it is waited for.
void start_input_hash(TInputHash& hash, int fd, uint64_t size);

// The digest; false when the file did not hold its size any more, or
// with no_memory when the memory for it could not be had.
bool wait_input_hash(TInputHash& hash);

}  // namespace cmyg2psd
