#pragma once

// What the tests of outside readers share: the frames they convert (both
// built-in sizes and a geometry of one's own, in every mode), the real
// programs making the pictures, and the samples a PSD stores.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "picture_checks.h"
#include "process.h"
#include "support.h"

namespace test {

struct TCase {
  const char* name;
  std::vector<std::string> simulate;  // scene and geometry switches
  std::vector<std::string> geometry;  // what cmyg2psd needs for the frame
  int width, height;
  int mode;
};

inline const std::vector<TCase>& reader_cases() {
  // Odd height, field 1 first in the file, another pattern: width and
  // height cannot be swapped unnoticed.
  static const std::vector<std::string> custom = {"-w:70", "-h:45", "-c:MGCY", "-b0:0x1000",
                                                  "-n0:23", "-b1:0", "-n1:22"};
  static const std::vector<TCase> cases = {
      {"builtin_mode0", {"chart"}, {}, 1616, 1204, 0},
      {"builtin_mode1", {"chart"}, {}, 1616, 1204, 1},
      {"builtin_mode2", {"chart"}, {}, 1616, 1204, 2},
      {"builtin_large_mode0", {"-g:1", "gradient"}, {}, 2288, 1708, 0},
      {"builtin_large_mode1", {"-g:1", "gradient"}, {}, 2288, 1708, 1},
      {"builtin_large_mode2", {"-g:1", "gradient"}, {}, 2288, 1708, 2},
      {"custom_mode0", {"gradient"}, custom, 70, 45, 0},
      {"custom_mode1", {"gradient"}, custom, 70, 45, 1},
      {"custom_mode2", {"gradient"}, custom, 70, 45, 2},
  };
  return cases;
}

inline void PrintTo(const TCase& c, std::ostream* os) { *os << c.name; }
inline std::string case_name(const ::testing::TestParamInfo<TCase>& info) { return info.param.name; }

inline size_t pixels_of(const TCase& c) { return static_cast<size_t>(c.width) * static_cast<size_t>(c.height); }

// Simulates the case's frame into base + ".raw" and gives that name.
inline std::string simulate_frame(const TCase& c, const std::string& base) {
  std::vector<std::string> sim = c.simulate;
  sim.insert(sim.end(), c.geometry.begin(), c.geometry.end());
  sim.push_back(base + ".raw");
  const auto simulated = run_tool(CMYG_SIMULATE_PATH, sim);
  EXPECT_EQ(simulated.status, 0) << simulated.err;
  return base + ".raw";
}

// Runs cmyg2psd on the frame with the case's geometry and mode, the extra
// switches and the file names; it must write a picture (status 1).
inline void convert_frame(const TCase& c, const std::vector<std::string>& extra,
                          const std::vector<std::string>& names) {
  std::vector<std::string> convert = c.geometry;
  convert.push_back("-i:" + std::to_string(c.mode));
  convert.insert(convert.end(), extra.begin(), extra.end());
  convert.insert(convert.end(), names.begin(), names.end());
  const auto converted = run_tool(CMYG2PSD_PATH, convert);
  EXPECT_EQ(converted.status, 1) << converted.out;
}

// The channel planes of a PSD, which start at data, as R, G, B per pixel,
// big-endian: the order every reader dumps in.
inline std::vector<uint8_t> interleave_planes(const std::vector<uint8_t>& psd, size_t data, size_t pixels) {
  std::vector<uint8_t> interleaved;
  EXPECT_EQ(psd.size(), data + 6 * pixels);
  if (psd.size() != data + 6 * pixels) return interleaved;
  interleaved.resize(6 * pixels);
  for (size_t i = 0; i < pixels; ++i)
    for (size_t ch = 0; ch < 3; ++ch) {
      interleaved[6 * i + 2 * ch] = psd[data + 2 * (ch * pixels + i)];
      interleaved[6 * i + 2 * ch + 1] = psd[data + 2 * (ch * pixels + i) + 1];
    }
  return interleaved;
}

// A PSD of the case, written by the real programs, and its samples.
struct TPicture {
  std::string raw;   // the simulated frame
  std::string path;  // the PSD
  std::vector<uint8_t> interleaved;
};

// A plain PSD has no image resources, so its samples start at byte 40.
inline TPicture make_picture(const TCase& c, const std::string& reader) {
  const std::string base = temp_path(reader + "-" + c.name);
  TPicture picture{simulate_frame(c, base), base + ".psd", {}};
  convert_frame(c, {}, {picture.raw, picture.path});
  picture.interleaved = interleave_planes(read_file(picture.path), 40, pixels_of(c));
  return picture;
}

}  // namespace test
