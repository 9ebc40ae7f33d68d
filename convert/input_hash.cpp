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

// The thread's whole work: it allocates nothing but the digest's text, and
// lets no exception out.
void hash_file(TInputHash& hash) {
  TSha256 sha;
  uint64_t at = 0;
  while (at < hash.size) {
    if (hash.cancelled.load(std::memory_order_relaxed)) return;
    const uint64_t left = hash.size - at;
    const size_t want = left < hash.piece.size() ? static_cast<size_t>(left) : hash.piece.size();
    const ssize_t n = ::pread(hash.fd, hash.piece.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sha256_update(sha, hash.piece.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  try {
    hash.hex = sha256_hex(sha);
  } catch (const std::bad_alloc&) {
    hash.no_memory = true;
    hash.failed_bytes = 2 * sizeof sha.state + 1;  // the text and its end
    return;
  }
  hash.ok = true;
}

}  // namespace

void start_input_hash(TInputHash& hash, int fd, uint64_t size) {
  hash.fd = fd;
  hash.size = size;
  try {
    hash.piece.resize(piece_bytes);
  } catch (const std::bad_alloc&) {
    hash.no_memory = true;
    hash.failed_bytes = piece_bytes;
    hash.done = true;
    return;
  }
  // Without a thread the digest is made when it is waited for.
  try {
    hash.thread = std::thread([&hash] { hash_file(hash); });
    hash.started = true;
  } catch (const std::system_error&) {
    hash.started = false;
  } catch (const std::bad_alloc&) {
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
