// The simulator's sensor model: every effect measured in the frames it
// writes, each frame made again from its seed, and the hot-pixel list
// against the frame.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/frame_pars.h"
#include "process.h"
#include "raw/reader.h"
#include "support.h"
#include "whole_frame.h"

using namespace cmyg2psd;

namespace {

using test::read_file;
using test::run_tool;
using test::temp_path;

// A small frame of our own keeps each run quick: 128 x 96, GMYC.
constexpr int width = 128, height = 96;
const std::vector<std::string> geometry = {"-w:128", "-h:96", "-c:GMYC", "-b0:0", "-n0:48", "-b1:9216", "-n1:48"};

TFramePars small_pars() {
  TFramePars p = no_frame_pars();
  p.width = width;
  p.height = height;
  std::copy_n("GMYC", 4, p.cfa_pattern);
  p.field[0] = {0, 48};
  p.field[1] = {9216, 48};
  return p;
}

// Runs the simulator on the small geometry and reads the frame back
// through the converter's reader.
std::vector<uint16_t> simulate(const std::string& name, std::vector<std::string> args) {
  const std::string path = temp_path("sensor-" + name + ".raw");
  args.insert(args.begin(), geometry.begin(), geometry.end());
  args.push_back(path);
  const auto run = run_tool(CMYG_SIMULATE_PATH, args);
  EXPECT_EQ(run.status, 0) << name << ": " << run.err;
  const std::vector<uint8_t> bytes = read_file(path);
  std::vector<uint16_t> plane;
  EXPECT_TRUE(test::read_all_rows(TRawSource{-1, bytes.data(), bytes.size()}, small_pars(), plane)) << name;
  return plane;
}

struct TStats {
  double mean = 0, sd = 0;
};

// Over the sites of one filter position (2 x row parity + column parity),
// or all sites with position -1, leaving out the listed samples.
TStats stats(const std::vector<uint16_t>& plane, int position = -1, const std::set<std::pair<int, int>>& skip = {}) {
  double sum = 0, squares = 0, n = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (position >= 0 && 2 * (y % 2) + x % 2 != position) continue;
      if (skip.count({x, y})) continue;
      const double v = plane[static_cast<size_t>(y * width + x)];
      sum += v;
      squares += v * v;
      n += 1;
    }
  TStats s;
  s.mean = sum / n;
  s.sd = std::sqrt(std::fmax(0.0, squares / n - s.mean * s.mean));
  return s;
}

std::set<std::pair<int, int>> read_hot_list(const std::string& path) {
  std::set<std::pair<int, int>> hot;
  std::ifstream in(path);
  for (int x = 0, y = 0; in >> x >> y;) hot.insert({x, y});
  return hot;
}

const std::vector<std::string> every_effect = {"--bias=180",      "--dark-current=6", "--hot-pixels=40", "--prnu=0.02",
                                               "--vignetting=0.3", "--read-noise=3",  "--shot-noise=2",  "--exposure=1.5"};

TEST(sensor, same_seed_same_frame_other_seed_other_noise_same_sensor) {
  std::vector<std::string> args = every_effect;
  args.push_back("chart");
  const std::vector<uint16_t> first = simulate("seed-a", args);
  EXPECT_EQ(simulate("seed-a-again", args), first);
  args.insert(args.begin(), "--seed=2");
  const std::vector<uint16_t> other = simulate("seed-b", args);
  EXPECT_NE(other, first);
  // The noise differs, the sensor does not: the means stay within noise.
  EXPECT_NEAR(stats(other).mean, stats(first).mean, 0.5);
}

TEST(sensor, hot_list_follows_the_sensor_seed_and_is_what_the_dark_shows) {
  const std::string list = temp_path("sensor-hot.txt"), other_list = temp_path("sensor-hot-other.txt");
  const std::vector<uint16_t> dark = simulate("hot", {"--frame=dark", "--bias=100", "--hot-pixels=40",
                                                      "--hot-current=1000", "--exposure=2", "--seed=9",
                                                      "--write-hot-list=" + list});
  const std::set<std::pair<int, int>> hot = read_hot_list(list);
  ASSERT_EQ(hot.size(), 40u) << "forty distinct samples";
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      EXPECT_EQ(dark[static_cast<size_t>(y * width + x)], hot.count({x, y}) ? 2100 : 100) << x << " " << y;
  // Another frame's noise seed keeps the places; another sensor moves them.
  simulate("hot-seed", {"--frame=dark", "--hot-pixels=40", "--seed=10", "--write-hot-list=" + other_list});
  EXPECT_EQ(read_hot_list(other_list), hot);
  simulate("hot-sensor", {"--frame=dark", "--hot-pixels=40", "--sensor-seed=2", "--write-hot-list=" + other_list});
  EXPECT_NE(read_hot_list(other_list), hot);
}

TEST(sensor, bias_frame_mean_is_the_level_and_spread_the_read_noise) {
  const TStats s = stats(simulate("bias", {"--frame=bias", "--bias=200", "--read-noise=4", "--dark-current=50",
                                           "--hot-pixels=30", "--exposure=3"}));
  EXPECT_NEAR(s.mean, 200, 0.15);  // no dark current or hot pixel without an exposure
  EXPECT_NEAR(s.sd, 4, 0.2);       // 4 and the rounding's 1/12 in quadrature: 4.01
}

TEST(sensor, dark_current_scales_with_exposure_and_carries_its_shot_noise) {
  for (const double seconds : {1.0, 3.0}) {
    const TStats s = stats(simulate("dark-" + std::to_string(seconds),
                                    {"--frame=dark", "--bias=100", "--dark-current=50", "--shot-noise=1",
                                     "--exposure=" + std::to_string(seconds)}));
    EXPECT_NEAR(s.mean - 100, 50 * seconds, 0.5) << seconds << " s";
    // Poisson of 50 t electrons at one a count.
    EXPECT_NEAR(s.sd * s.sd, 50 * seconds, 0.1 * 50 * seconds) << seconds << " s";
  }
}

TEST(sensor, flat_shows_the_gain_spread_per_filter) {
  const std::vector<uint16_t> flat = simulate("prnu", {"--frame=flat", "-l:1000,1000,1000", "--prnu=0.02"});
  for (int position = 0; position < 4; ++position) {
    const TStats s = stats(flat, position);
    EXPECT_NEAR(s.sd / s.mean, 0.02, 0.002) << "position " << position;
  }
}

TEST(sensor, flat_shows_the_vignetting_at_the_corners) {
  const std::vector<uint16_t> flat = simulate("vignetting", {"--frame=flat", "-l:1000,1000,1000", "--vignetting=0.3"});
  // The corner (0, 0) against the same filter at the centre, (64, 48).
  const double corner = flat[0], centre = flat[static_cast<size_t>(48 * width + 64)];
  EXPECT_NEAR(corner / centre, 0.7, 0.002);
  // The flat scene itself: filter G (position 0) takes 1050 of this light.
  EXPECT_NEAR(centre, 1050, 1);
}

TEST(sensor, shot_noise_of_the_light_follows_the_gain) {
  const std::vector<uint16_t> flat = simulate("shot", {"--frame=flat", "-l:1000,1000,1000", "--shot-noise=2"});
  const TStats g = stats(flat, 0);
  EXPECT_NEAR(g.mean, 1050, 1);
  EXPECT_NEAR(g.sd * g.sd, 1050.0 / 2, 0.08 * 525);  // Poisson of 2100 electrons, halved
}

TEST(sensor, light_frame_adds_bias_dark_and_exposure) {
  const std::vector<uint16_t> light =
      simulate("light", {"--bias=150", "--dark-current=20", "--exposure=2", "-l:500,500,500", "flat"});
  // Filter G takes 525 of this light a second: 150 + 2 x (525 + 20).
  EXPECT_EQ(light[0], 1240);
}

// The clean frame is the scene as a perfect sensor gives it: without gain
// effects the converter's plain frame, whatever noise, bias and hot pixels
// the others have; with them, each filter at its mean gain.
TEST(sensor, clean_frame_is_the_scene_at_the_mean_gain) {
  const std::vector<uint16_t> plain = simulate("plain", {"chart"});
  EXPECT_EQ(simulate("clean-plain", {"--frame=clean", "--bias=200", "--read-noise=5", "--hot-pixels=50",
                                     "--dark-current=9", "--shot-noise=1", "chart"}),
            plain);
  EXPECT_EQ(simulate("seed-only", {"--seed=7", "chart"}), plain) << "a seed alone changes nothing";
  const std::vector<uint16_t> flat_clean =
      simulate("clean-flat", {"--frame=clean", "--prnu=0.05", "-l:1000,1000,1000", "flat"});
  const std::vector<uint16_t> flat = simulate("flat-prnu", {"--frame=flat", "--prnu=0.05", "-l:1000,1000,1000"});
  for (int position = 0; position < 4; ++position) {
    EXPECT_EQ(stats(flat_clean, position).sd, 0) << "position " << position;
    EXPECT_NEAR(stats(flat_clean, position).mean, stats(flat, position).mean, 0.6) << "position " << position;
  }
}

TEST(sensor, bad_values_are_refused_with_status_2) {
  for (const char* option : {"--bias=-1", "--bias=5000", "--prnu=1.5", "--vignetting=1", "--read-noise=x",
                             "--shot-noise=0", "--exposure=inf", "--exposure=-2", "--hot-pixels=-3", "--seed=-1",
                             "--seed=", "--sensor-seed=1x", "--write-hot-list="}) {
    const std::string path = temp_path("sensor-refused.raw");
    const auto run = run_tool(CMYG_SIMULATE_PATH, {option, "chart", path});
    EXPECT_EQ(run.status, 2) << option;
    EXPECT_EQ(run.err, std::string("cmyg-simulate: error: bad value in ") + option + " (see cmyg-simulate -?)\n");
    EXPECT_FALSE(test::file_exists(path)) << option;
  }
  const std::string path = temp_path("sensor-refused.raw");
  const auto frame = run_tool(CMYG_SIMULATE_PATH, {"--frame=twilight", "chart", path});
  EXPECT_EQ(frame.status, 2);
  EXPECT_NE(frame.err.find("bad frame in --frame=twilight"), std::string::npos) << frame.err;
  const auto scene = run_tool(CMYG_SIMULATE_PATH, {"--frame=dark", "chart", path});
  EXPECT_EQ(scene.status, 2);
  EXPECT_NE(scene.err.find("the frames bias, dark and flat take no scene"), std::string::npos) << scene.err;
  EXPECT_FALSE(test::file_exists(path));
}

}  // namespace
