#include "convert/input_hash.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include "common/sha256.h"

namespace cmyg2psd {

namespace {

// Read a piece at a time: small enough to stay in cache while it is
// hashed.
constexpr size_t piece_bytes = 256 * 1024;

void hash_file(TInputHash& hash) {
  TSha256 sha;
  std::vector<uint8_t> piece;
  // Without the memory the digest is missing, as for a file that changed.
  try {
    piece.resize(piece_bytes);
  } catch (const std::bad_alloc&) {
    return;
  }
  uint64_t at = 0;
  while (at < hash.size) {
    if (hash.cancelled.load(std::memory_order_relaxed)) return;
    const uint64_t left = hash.size - at;
    const size_t want = left < piece_bytes ? static_cast<size_t>(left) : piece_bytes;
    const ssize_t n = ::pread(hash.fd, piece.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sha256_update(sha, piece.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  hash.hex = sha256_hex(sha);
  hash.ok = true;
}

}  // namespace

void start_input_hash(TInputHash& hash, int fd, uint64_t size) {
  hash.fd = fd;
  hash.size = size;
  try {
    hash.thread = std::thread([&hash] { hash_file(hash); });
    hash.started = true;
  } catch (const std::system_error&) {
    hash.started = false;
  }
}

bool wait_input_hash(TInputHash& hash) {
  if (!hash.done) {
    if (hash.started)
      hash.thread.join();
    else
      hash_file(hash);
    hash.done = true;
  }
  return hash.ok;
}

TInputHash::~TInputHash() {
  cancelled = true;
  if (thread.joinable()) thread.join();
}

}  // namespace cmyg2psd
