/*
 * Combines the processor's AVX2 support with one process-wide switch, atomic so that threads may
 * read it while another sets it.
 */
#include "common/simd.h"

#include <atomic>

namespace cmyg2psd {

namespace {

std::atomic<bool> vector_paths_allowed{true};

}  // namespace

void set_vector_paths(bool allowed) { vector_paths_allowed.store(allowed, std::memory_order_relaxed); }

bool vector_paths() {
#if CMYG_HAVE_AVX2_PATH
  return cpu_has_avx2() && vector_paths_allowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

}  // namespace cmyg2psd
