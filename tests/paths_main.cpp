// The main of the test binaries whose stages have vector paths. With
// --portable-loops every stage takes its portable loop for the whole run,
// so one build tests both; ctest runs each of these binaries both ways.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "common/simd.h"

using namespace cmyg2psd;

// Named per binary by the build, so that each binary's copy of the test
// below has a name of its own.
#ifndef CMYG_PATHS_SUITE
#define CMYG_PATHS_SUITE paths
#endif

namespace {

bool portable_run = false;

bool processor_has_avx2() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

// A build that silently lost its vector paths would pass every other test
// on the portable loops alone, so any processor with AVX2 holds it to them.
// Only a build that leaves them out on purpose (CMYG_PORTABLE_ONLY) is let
// off.
TEST(CMYG_PATHS_SUITE, vector_paths_are_taken_unless_the_run_asks_for_the_portable_loops) {
  if (portable_run) {
    EXPECT_FALSE(vector_paths());
    return;
  }
  if (!processor_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
#ifdef CMYG_PORTABLE_ONLY
  GTEST_SKIP() << "built without the vector paths (CMYG_PORTABLE_ONLY)";
#else
  EXPECT_TRUE(vector_paths());
#endif
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--portable-loops") == 0) {
      portable_run = true;
    } else {
      std::fprintf(stderr, "unknown argument %s (only --portable-loops and GoogleTest's own)\n", argv[i]);
      return 2;
    }
  }
  if (portable_run) set_vector_paths(false);
  return RUN_ALL_TESTS();
}
