#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace cmyg2psd {

// Owns one anonymous mapping, aligned to 2 MiB and offered to the kernel
// for huge pages: a buffer that is written once per band by many threads
// then costs a few page faults instead of one per 4 KiB.
struct TPages {
  uint8_t* data = nullptr;
  size_t count = 0;  // bytes usable at data

  TPages() = default;
  TPages(const TPages&) = delete;
  TPages& operator=(const TPages&) = delete;
  ~TPages() { release(); }

  bool allocate(uint64_t bytes) {
    release();
    constexpr uint64_t huge = 2 << 20;
    if (bytes > SIZE_MAX - 2 * huge) return false;
    // Rounded up to whole huge pages, with room to align the start.
    const size_t length = static_cast<size_t>((bytes + huge - 1) / huge * huge + huge);
    void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return false;
    map_base = static_cast<uint8_t*>(at);
    map_length = length;
    const auto address = reinterpret_cast<uintptr_t>(at);
    data = reinterpret_cast<uint8_t*>((address + huge - 1) / huge * huge);
    count = static_cast<size_t>(bytes);
#ifdef MADV_HUGEPAGE
    // The whole huge pages within bytes: a last one partly used would be
    // resident whole, so the rest takes small pages where it is touched.
    // Refused where the kernel has no huge pages: small pages then serve.
    if (bytes >= huge) madvise(data, static_cast<size_t>(bytes / huge * huge), MADV_HUGEPAGE);
#endif
    return true;
  }

  void release() {
    if (map_base) munmap(map_base, map_length);
    map_base = data = nullptr;
    map_length = count = 0;
  }

 private:
  uint8_t* map_base = nullptr;
  size_t map_length = 0;
};

}  // namespace cmyg2psd
