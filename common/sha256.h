#pragma once

// SHA-256 (FIPS 180-4), for the provenance a picture carries: the input's
// digest, made on a thread beside the conversion. The processor's SHA
// instructions are used where it has them and the vector paths are
// allowed (common/simd.h); the portable rounds give the same digest.

#include <cstddef>
#include <cstdint>
#include <string>

namespace cmyg2psd {

struct TSha256 {
  uint32_t state[8];
  uint8_t block[64];
  size_t used = 0;      // bytes waiting in block
  uint64_t total = 0;   // bytes taken so far
  TSha256();
};

void sha256_update(TSha256& sha, const void* data, size_t count);

// The digest of everything taken, as 64 lowercase hexadecimal digits. The
// record is spent afterwards.
std::string sha256_hex(TSha256& sha);

}  // namespace cmyg2psd
