#pragma once

// The outside readers that open the converter's pictures, each found once
// per test binary, and what a test that needs a missing one says when it
// skips (or, in CI, fails; see TEST_NEEDS).

#include <map>
#include <string>
#include <vector>

#include "process.h"
#include "support.h"

namespace test {

// Whether the program is there to start (it may still refuse the arguments).
inline bool program_runs(const std::string& program, const std::vector<std::string>& args) {
  return run_tool(program, args).status != 127;
}

// Whether this Python imports the modules ("a, b"); asked once each.
inline bool python_has(const std::string& python, const std::string& modules) {
  static std::map<std::string, bool> known;
  const std::string key = python + "\n" + modules;
  const auto at = known.find(key);
  if (at != known.end()) return at->second;
  const bool found = run_tool(python, {"-c", "import " + modules}).status == 0;
  known.emplace(key, found);
  return found;
}

// ImageMagick 7 is "magick"; 6, as Debian ships it, "convert". A program of
// that name that is not ImageMagick does not count. Empty when missing.
inline std::string imagemagick() {
  static const std::string found = [] {
    for (const char* name : {"magick", "convert"}) {
      const auto run = run_tool(name, {"-version"});
      if (run.status == 0 && run.out.find("ImageMagick") != std::string::npos) return std::string(name);
    }
    return std::string();
  }();
  return found;
}

inline bool pngcheck() {
  static const bool found = program_runs("pngcheck", {"-h"});
  return found;
}

inline bool tiffinfo() {
  static const bool found = program_runs("tiffinfo", {"-h"});
  return found;
}

// The Pythons are the build's choice (CMYG_PSD_TOOLS_PYTHON and
// CMYG_FORMATS_PYTHON in tests/CMakeLists.txt).
inline bool psd_tools() { return python_has(CMYG_PSD_TOOLS_PYTHON, "numpy, psd_tools"); }
inline bool tifffile() { return python_has(CMYG_FORMATS_PYTHON, "tifffile, numpy"); }
inline bool pypng() { return python_has(CMYG_FORMATS_PYTHON, "png"); }

// What a test needing the missing reader says, for TEST_NEEDS.
inline std::string missing(const std::string& what) {
  return what + " is missing: install it (see .ci/run) to run this test";
}

}  // namespace test
