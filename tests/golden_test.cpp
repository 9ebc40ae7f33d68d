// Golden checksums: every PSD of a few fixed frames, and every TIFF and PNG
// without the provenance, in every mode and
// with both matrices, must hash to the value recorded in data/golden.txt.
// Any change to any output byte shows up here and in the file's diff.
//
// To record new values after an intended change of the pictures:
//   CMYG_GOLDEN_UPDATE=1 ./build/tests/test_golden
// rewrites tests/data/golden.txt in the source tree; review its diff.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "support.h"

namespace {

// FNV-1a, 64 bits.
uint64_t fnv1a64(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

struct TFrame {
  const char* name;
  size_t size;
  uint64_t seed;
  std::vector<std::string> options;  // geometry switches; none for built-in sizes
};

const std::vector<TFrame>& frames() {
  static const std::vector<TFrame> list = {
      // The two built-in geometries.
      {"builtin-1616x1204", 2940928, 1, {}},
      {"builtin-2288x1708", 5865472, 2, {}},
      // A built-in size with the pattern overridden.
      {"builtin-1616x1204-MYGC", 2940928, 3, {"-c:MYGC"}},
      // Odd height, every value given; field 1 directly after field 0.
      {"custom-10x7", 105, 4, {"-w:10", "-h:7", "-c:YCGM", "-b0:0", "-n0:4", "-b1:60", "-n1:3"}},
      // A width that leaves a remainder after whole blocks of pixels, and an
      // odd count of interior columns.
      {"custom-38x5", 285, 5, {"-w:38", "-h:5", "-c:GMYC", "-b0:0", "-n0:3", "-b1:171", "-n1:2"}},
      // A duplicated letter, fields in reverse order, and rows 5 and 7
      // reached by no field.
      {"custom-16x9-GGMC", 200, 6, {"-w:16", "-h:9", "-c:GGMC", "-b0:0x30", "-n0:5", "-b1:0", "-n1:2"}},
      // The narrowest frames with both fields.
      {"custom-2x2", 6, 7, {"-w:2", "-h:2", "-c:CMYG", "-b0:0", "-n0:1", "-b1:3", "-n1:1"}},
      {"custom-2x1", 3, 8, {"-w:2", "-h:1", "-c:YMCG", "-b0:0", "-n0:1", "-b1:0", "-n1:0"}},
      {"custom-4x3", 18, 9, {"-w:4", "-h:3", "-c:MCGY", "-b0:0", "-n0:2", "-b1:12", "-n1:1"}},
  };
  return list;
}

const char* const modes[] = {"-i:0", "-i:1", "-i:2"};
const char* const matrices[] = {"-m:0", "-m:1"};

// The PSD, and the TIFF and PNG without the provenance, which hold the
// bytes they held before it was written.
struct TForm {
  const char* name;  // after the matrix in the table; none for the PSD
  std::vector<std::string> switches;
};
const TForm forms[] = {{"", {}}, {"tiff", {"--format=tiff", "--no-metadata"}}, {"png", {"--format=png", "--no-metadata"}}};

std::string golden_path() { return std::string(CMYG_TEST_DATA) + "/golden.txt"; }

// "frame mode matrix [form] hash" per line; '#' starts a comment line.
std::map<std::string, std::string> read_golden() {
  std::map<std::string, std::string> table;
  std::ifstream in(golden_path());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t last = line.find_last_of(' ');
    if (last != std::string::npos) table[line.substr(0, last)] = line.substr(last + 1);
  }
  return table;
}

std::string hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

TEST(golden, every_picture_matches_its_recorded_checksum) {
  const bool update = std::getenv("CMYG_GOLDEN_UPDATE") != nullptr;
  const std::map<std::string, std::string> golden = read_golden();
  if (!update) {
    ASSERT_FALSE(golden.empty()) << "no checksums in " << golden_path();
  }

  std::ostringstream recorded;
  recorded << "# FNV-1a 64 of each whole picture: frame, mode, matrix, form (none: the PSD), hash.\n"
              "# Written by tests/golden_test.cpp with CMYG_GOLDEN_UPDATE=1; do not edit by hand.\n";
  for (const TFrame& frame : frames()) {
    const std::string raw = test::temp_path(std::string(frame.name) + ".raw");
    test::write_file(raw, test::random_frame(frame.size, frame.seed));
    for (const TForm& form : forms) {
      for (const char* mode : modes) {
        for (const char* matrix : matrices) {
          const std::string key =
              std::string(frame.name) + " " + mode + " " + matrix + (*form.name ? std::string(" ") + form.name : "");
          const std::string picture = test::temp_path("golden.picture");
          std::vector<std::string> args = frame.options;
          args.insert(args.end(), form.switches.begin(), form.switches.end());
          args.insert(args.end(), {mode, matrix, raw, picture});
          ASSERT_EQ(test::run_program(args).status, 1) << key;
          const std::string hash = hex64(fnv1a64(test::read_file(picture)));
          recorded << key << " " << hash << "\n";
          if (update) continue;
          const auto found = golden.find(key);
          if (found == golden.end()) {
            ADD_FAILURE() << key << ": no recorded checksum";
          } else {
            EXPECT_EQ(hash, found->second) << key;
          }
        }
      }
    }
  }
  if (update) {
    std::ofstream out(golden_path(), std::ios::trunc);
    out << recorded.str();
    ASSERT_TRUE(out.good()) << "cannot write " << golden_path();
    std::printf("recorded %s\n", golden_path().c_str());
  }
}
