// The sensor simulator: its packing against the real reader, its samples
// against the filter model, its command line, and the converter's colour
// against the light the simulator put in.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cmyg2psd/version.h"
#include "common/frame_pars.h"
#include "color/matrix.h"
#include "raw/reader.h"
#include "process.h"
#include "support.h"
#include "tools/packer.h"
#include "tools/scene.h"
#include "whole_frame.h"

using namespace cmyg2psd;

namespace {

using test::be16;
using test::read_file;
using test::run_tool;
using test::temp_path;

// file_size gets the largest 32-bit value, not the size of this layout, so a test that cares about
// the length passes it to the packer separately.
TFramePars geometry(int width, int height, const char* pattern, int offset0, int rows0, int offset1, int rows1) {
  TFramePars p;
  p.width = width;
  p.height = height;
  p.file_size = 0xFFFFFFFFu;
  // Copies exactly four letters and no terminator, so pattern must hold at least four, and
  // cfa_pattern can only be turned into a string with an explicit length.
  std::copy(pattern, pattern + 4, p.cfa_pattern);
  p.field[0] = {offset0, rows0};
  p.field[1] = {offset1, rows1};
  return p;
}

// Gives the index of a letter's row in filter_response. A letter other than G, M or C counts as Y,
// so callers must pass valid letters.
int filter_of(char letter) {
  switch (letter) {
    case 'G': return 0;
    case 'M': return 1;
    case 'C': return 2;
    default: return 3;
  }
}

// The filter model written out: the sum of the three responses times the
// light, rounded and clamped to 12 bits.
unsigned model_sample(char letter, const TLight& light) {
  const auto& k = filter_response[static_cast<size_t>(filter_of(letter))];
  // Rounding comes before the clamp and halves go away from zero: 4094.6 becomes 4095, which is
  // then within the limit, while 4095.7 becomes 4096 and is cut to 4095.
  const double v = std::round(double{k[0]} * light.r + double{k[1]} * light.g + double{k[2]} * light.b);
  return static_cast<unsigned>(std::clamp(v, 0.0, 4095.0));
}

// Reads a raw file back through the converter's own reader.
std::vector<uint16_t> read_back(const std::string& path, const TFramePars& pars) {
  std::vector<uint16_t> plane;
  const std::vector<uint8_t> bytes = test::read_file(path);
  EXPECT_TRUE(fields_fit(pars, bytes.size()));
  EXPECT_TRUE(test::read_all_rows(TRawSource{-1, bytes.data(), bytes.size()}, pars, plane));
  return plane;
}

// Runs of white space count as one separator, and empty text gives no words. A name of several
// words is therefore spread over several entries.
std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// One geometry for the packer and the file it should give. file_size is the length to pad up to,
// and a target below the end of the fields adds nothing. The name in what becomes part of the
// test's name and of its temporary file, so it must be unique and hold only letters, digits and
// underscores.
struct TPackCase {
  const char* what;
  TFramePars pars;
  uint64_t file_size;  // what the packer is asked to reach
  uint64_t expected_size;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TPackCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const TPackCase& c, std::ostream* os) { *os << c.what; }

class packer_round_trip : public ::testing::TestWithParam<TPackCase> {};

TEST_P(packer_round_trip, reads_back_as_rendered) {
  const TPackCase& c = GetParam();
  uint64_t fields_end = 0;
  ASSERT_EQ(check_geometry(c.pars, fields_end), TGeometryFault::ok);
  const size_t pixels = static_cast<size_t>(c.pars.width) * static_cast<size_t>(c.pars.height);
  std::vector<uint16_t> plane(pixels);
  ASSERT_TRUE(render_scene(TScene::gradient, c.pars, {}, plane.data()));

  const std::string path = temp_path(std::string("pack-") + c.what + ".raw");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const bool written = write_ccd_data(fd, plane.data(), c.pars, c.file_size);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(path).size(), c.expected_size);

  const std::vector<uint16_t> back = read_back(path, c.pars);
  size_t mismatches = 0;
  for (int y = 0; y < c.pars.height; ++y) {
    // Rows beyond a short field are not in the file; the reader gives 0 there.
    const bool reached = y / 2 < c.pars.field[y % 2].rows;
    for (int x = 0; x < c.pars.width; ++x) {
      const size_t at = static_cast<size_t>(y) * static_cast<size_t>(c.pars.width) + static_cast<size_t>(x);
      const unsigned expected = reached ? plane[at] : 0u;
      if (back[at] != expected && ++mismatches < 5) ADD_FAILURE() << "sample (" << y << ", " << x << ")";
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Two pixels take three bytes, so a row of 70 takes 105 and field1_first ends at 4096 + 23 x 105 =
// 6511, with a target of 0 adding no padding. In short_fields a row takes 12 bytes: field 0 fills
// bytes 0 to 35, field 1 bytes 40 to 63, and padding brings the file to 100.
INSTANTIATE_TEST_SUITE_P(
    geometries, packer_round_trip,
    ::testing::Values(TPackCase{"row0", default_pars[0], default_pars[0].file_size, 2940928},
                      TPackCase{"row1", default_pars[1], default_pars[1].file_size, 5865472},
                      // Field 1 first in the file, an odd height, and a gap between the fields.
                      TPackCase{"field1_first", geometry(70, 45, "MGCY", 0x1000, 23, 0, 22), 0, 0x1000 + 23 * 105},
                      // Fields shorter than the frame, and padding after them.
                      TPackCase{"short_fields", geometry(8, 10, "GMYC", 0, 3, 40, 2), 100, 100}),
    [](const auto& info) { return std::string(info.param.what); });

// A row of 8 pixels takes 12 bytes, so two rows end at byte 24: field 1 at 23 overlaps by one byte
// and at 24 just fits. In the too_large case a row takes 98304 bytes, so field 1 at 1 << 20 is
// clear of field 0 and the size of the frame is left as the fault.
TEST(packer, geometry_faults_are_named) {
  struct {
    TFramePars pars;
    TGeometryFault fault;
  } cases[] = {
      {geometry(7, 4, "GMYC", 0, 2, 100, 2), TGeometryFault::bad_width},
      {geometry(0, 4, "GMYC", 0, 2, 100, 2), TGeometryFault::bad_width},
      {geometry(8, 0, "GMYC", 0, 0, 100, 0), TGeometryFault::bad_height},
      {geometry(8, 4, "GMYX", 0, 2, 100, 2), TGeometryFault::bad_pattern},
      {geometry(8, 4, "GMYC", -1, 2, 100, 2), TGeometryFault::bad_offset},
      {geometry(8, 5, "GMYC", 0, 3, 100, 3), TGeometryFault::bad_rows},  // field 1 has 2 rows of 5
      {geometry(8, 4, "GMYC", 0, 2, 23, 2), TGeometryFault::fields_overlap},
      {geometry(8, 4, "GMYC", 0, 2, 24, 2), TGeometryFault::ok},  // field 0 ends at byte 24
      {geometry(65536, 65536, "GMYC", 0, 1, 1 << 20, 1), TGeometryFault::too_large},
  };
  for (const auto& c : cases) {
    uint64_t end = 0;
    EXPECT_EQ(check_geometry(c.pars, end), c.fault) << c.pars.width << "x" << c.pars.height;
  }
}

// The expected samples are plain numbers, not results of model_sample, so light_sample is checked
// without leaning on the model written out above.
TEST(scene, sample_is_rounded_clamped_sum_of_responses) {
  struct {
    int filter;
    TLight light;
    unsigned sample;
  } cases[] = {
      {filter_g, {1000, 1000, 1000}, 1050},  // 0.11 + 0.86 + 0.08
      {filter_m, {0, 0, 4000}, 2040},        // 0.51 x 4000
      {filter_y, {1000, 0, 0}, 810},
      {filter_c, {0, 1000, 0}, 920},
      {filter_y, {0, 1, 0}, 1},              // 0.98 rounds up
      {filter_g, {1, 0, 0}, 0},              // 0.11 rounds down
      {filter_c, {3000, 3000, 3000}, 4095},  // 5340 clips
      {filter_y, {0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(light_sample(c.filter, c.light), c.sample)
        << "filter " << c.filter << " light " << c.light.r << "," << c.light.g << "," << c.light.b;
  }
}

// Compares the unclamped sum with the limit, because a clamped sample of 4095 can not tell a
// clipped patch from one that just reaches it.
TEST(chart, only_the_clipped_patches_clip) {
  for (const TPatch& p : chart_table) {
    unsigned brightest = 0;
    double sum_max = 0;
    for (const char letter : {'G', 'M', 'C', 'Y'}) {
      brightest = std::max(brightest, model_sample(letter, p.light));
      const auto& k = filter_response[static_cast<size_t>(filter_of(letter))];
      sum_max = std::max(sum_max, double{k[0]} * p.light.r + double{k[1]} * p.light.g + double{k[2]} * p.light.b);
    }
    // The word in the name is what marks a patch as meant to clip. A new clipping patch needs it
    // too, or this test fails and chart_conversion compares its levels as if they followed the
    // light.
    const bool meant = std::string(p.name).find("clipped") != std::string::npos;
    EXPECT_EQ(sum_max > 4095, meant) << p.name;
    EXPECT_EQ(clips(p.light), meant) << p.name;
    if (!meant) {
      // Stricter than the check on the sum: 4094.7 is not above 4095, yet it rounds to 4095 and
      // would look clipped in the file.
      EXPECT_LT(brightest, 4095u) << p.name;
    }
  }
}

TEST(chart, patches_are_disjoint_and_inside_the_frame) {
  const int sizes[][2] = {{1616, 1204}, {2288, 1708}, {70, 45}, {120, 80}};
  for (const auto& s : sizes) {
    for (size_t k = 0; k < chart_patches; ++k) {
      // Rectangles are half open: x1 and y1 lie just outside the patch, so they may equal the
      // frame's size.
      const TRect r = patch_rect(k, s[0], s[1]);
      EXPECT_TRUE(r.x0 >= 0 && r.y0 >= 0 && r.x1 <= s[0] && r.y1 <= s[1] && r.x0 < r.x1 && r.y0 < r.y1)
          << s[0] << "x" << s[1] << " patch " << k;
      for (size_t j = 0; j < k; ++j) {
        const TRect o = patch_rect(j, s[0], s[1]);
        // Two rectangles overlap only if they do so in both directions. The strict comparisons let
        // patches share an edge, and j < k tests each pair once.
        EXPECT_FALSE(r.x0 < o.x1 && o.x0 < r.x1 && r.y0 < o.y1 && o.y0 < r.y1)
            << s[0] << "x" << s[1] << " patches " << j << " and " << k;
      }
    }
  }
}

// The simulator's own file, read by the converter's reader: at the middle of
// every patch each of the four filters holds the model's sample.
TEST(simulate, frame_holds_the_model_samples_of_each_patch) {
  for (size_t row = 0; row < 2; ++row) {
    const TFramePars& pars = default_pars[row];
    const std::string path = temp_path("model-" + std::to_string(row) + ".raw");
    // The switch follows the scene and file here but comes first in chart_conversion, so both
    // orders have to work.
    const auto run = run_tool(CMYG_SIMULATE_PATH, {"chart", path, "-g:" + std::to_string(row)});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(read_file(path).size(), pars.file_size);
    const std::vector<uint16_t> plane = read_back(path, pars);
    for (size_t k = 0; k < chart_patches; ++k) {
      const TRect r = patch_rect(k, pars.width, pars.height);
      // The & binds last, so the middle is halved first and then rounded down to an even number:
      // 35 becomes 34. The 2 x 2 block below thus starts at the tile's first letter and meets each
      // of its four places once.
      const int x0 = (r.x0 + r.x1) / 2 & ~1, y0 = (r.y0 + r.y1) / 2 & ~1;
      for (int y = y0; y < y0 + 2; ++y)
        for (int x = x0; x < x0 + 2; ++x) {
          const char letter = pars.cfa_pattern[2 * (y % 2) + x % 2];
          EXPECT_EQ(plane[static_cast<size_t>(y) * static_cast<size_t>(pars.width) + static_cast<size_t>(x)],
                    model_sample(letter, chart_table[k].light))
              << chart_table[k].name << " filter " << letter << " geometry " << row;
        }
    }
  }
}

// An empty matrix_switch means that no switch is passed and the computed matrix is used; "-m:0"
// selects the other one, named lsq in the test names.
struct TLevelCase {
  size_t row;
  const char* matrix_switch;
  double gain;  // output counts per unit of light
};

void PrintTo(const TLevelCase& c, std::ostream* os) { *os << "geometry " << c.row << " " << c.matrix_switch; }

class chart_conversion : public ::testing::TestWithParam<TLevelCase> {};

// Mode 1 of a flat patch is the matrix times the model: the light times
// the matrix's gain, whatever the interpolation does at the edges.
TEST_P(chart_conversion, patch_levels_follow_the_light) {
  const TLevelCase& c = GetParam();
  const TFramePars& pars = default_pars[c.row];
  // The name differs by geometry and matrix, so the four instances do not overwrite each other's
  // files in the shared directory.
  const std::string base = temp_path("levels-" + std::to_string(c.row) + (c.matrix_switch[0] ? "-lsq" : ""));
  ASSERT_EQ(run_tool(CMYG_SIMULATE_PATH, {"-g:" + std::to_string(c.row), "chart", base + ".raw"}).status, 0);
  std::vector<std::string> args = {"-i:1", base + ".raw", base + ".psd"};
  // The switch is added only when there is one, as an empty string would reach the program as an
  // argument of its own.
  if (c.matrix_switch[0]) args.insert(args.begin(), c.matrix_switch);
  // The converter ends with status 1 after writing a picture, unlike the simulator, which ends
  // with 0.
  ASSERT_EQ(run_tool(CMYG2PSD_PATH, args).status, 1);

  const std::vector<uint8_t> psd = read_file(base + ".psd");
  const size_t w = static_cast<size_t>(pars.width), h = static_cast<size_t>(pars.height), plane = 2 * w * h;
  // 40 bytes come before three whole planes of 16-bit samples, one per channel. It must stop here
  // on a wrong size, since the loops below index up to the last plane.
  ASSERT_EQ(psd.size(), 40 + 3 * plane);
  constexpr int margin = 4;  // well beyond the interpolation's reach of one pixel
  for (const TPatch& p : chart_table) {
    // Clipped samples no longer grow with the light, so a fixed gain can not predict their levels.
    if (std::string(p.name).find("clipped") != std::string::npos) continue;
    // The pointer difference gives the patch's index. It holds only while p is a reference into
    // chart_table; a copy would have an unrelated address.
    const TRect r = patch_rect(static_cast<size_t>(&p - chart_table), pars.width, pars.height);
    const double light[3] = {p.light.r, p.light.g, p.light.b};
    double worst[3] = {0, 0, 0};
    for (int y = r.y0 + margin; y < r.y1 - margin; ++y)
      for (int x = r.x0 + margin; x < r.x1 - margin; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          // In a frame 1616 wide, the red sample at row 1, column 2 lies at 40 + 2 x (1616 + 2) =
          // 3276; green and blue lie one and two planes further on.
          const double got = be16(psd, 40 + ch * plane + 2 * (static_cast<size_t>(y) * w + static_cast<size_t>(x)));
          // Keeps the largest error per channel, so a bad patch gives at most three failures and
          // not one per pixel.
          worst[ch] = std::max(worst[ch], std::fabs(got - light[ch] * c.gain));
        }
    for (int ch = 0; ch < 3; ++ch) {
      const double expected = light[ch] * c.gain;
      // Allows half a percent, but at least 12 counts, because samples are rounded to whole
      // numbers and a relative limit would shrink to nothing for a dark channel. The two limits
      // meet at 2400 counts; at 10000 the allowance is 50.
      EXPECT_LE(worst[ch], std::max(0.005 * expected, 12.0))
          << p.name << " channel " << "RGB"[ch] << " expected " << expected;
    }
  }
}

// The gains are about 3.986 for the computed matrix and 4.513 for "-m:0", so a light of 1000
// should give about 3986 or 4513 counts.
INSTANTIATE_TEST_SUITE_P(matrices, chart_conversion,
                         ::testing::Values(TLevelCase{0, "", 16 / 4.0136423}, TLevelCase{1, "", 16 / 4.0136423},
                                           TLevelCase{0, "-m:0", 4 / 0.8864}, TLevelCase{1, "-m:0", 4 / 0.8864}),
                         [](const auto& info) {
                           return "geometry" + std::to_string(info.param.row) +
                                  (info.param.matrix_switch[0] ? "_lsq" : "_computed");
                         });

// A refusal must leave three traces: status 2, the message on the error stream, and neither normal
// output nor a file. The number 3000000000 is above the largest 32-bit signed value, and 603 rows
// is one more than the 602 a field has in a frame 1204 high.
TEST(simulate, bad_command_lines_are_refused_with_status_2) {
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "a scene and an output file are needed"},
      {{"chart"}, "a scene and an output file are needed"},
      {{"chart", "a.raw", "b.raw"}, "too many arguments: b.raw"},
      {{"sunset", "a.raw"}, "unknown scene: sunset"},
      {{"-x", "chart", "a.raw"}, "unknown switch: -x"},
      {{"-w", "chart", "a.raw"}, "unknown switch: -w"},
      {{"-b2:0", "chart", "a.raw"}, "unknown switch: -b2:0"},
      {{"-w:abc", "chart", "a.raw"}, "bad number in -w:abc"},
      {{"-w:12x", "chart", "a.raw"}, "bad number in -w:12x"},
      {{"-h:-4", "chart", "a.raw"}, "bad number in -h:-4"},
      {{"-n0:3000000000", "chart", "a.raw"}, "bad number in -n0:3000000000"},
      {{"-g:2", "chart", "a.raw"}, "no built-in geometry -g:2"},
      {{"-c:GMYX", "chart", "a.raw"}, "bad pattern in -c:GMYX"},
      {{"-c:GMY", "chart", "a.raw"}, "bad pattern in -c:GMY"},
      {{"-l:1,2", "flat", "a.raw"}, "bad light in -l:1,2"},
      {{"-l:1,2,-3", "flat", "a.raw"}, "bad light in -l:1,2,-3"},
      {{"-w:1615", "chart", "a.raw"}, "the width must be even and above 0"},
      {{"-n1:603", "chart", "a.raw"}, "a field has more rows than the frame has for it"},
      {{"-b1:0x100", "chart", "a.raw"}, "the two fields overlap"},
      {{"--patches", "chart"}, "too many arguments: chart"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The placeholder becomes a path in the temporary directory, the same one that is looked for
    // below. "b.raw" stays as it is because the expected message quotes it.
    for (auto& a : args)
      if (a == "a.raw") a = temp_path("refused.raw");
    const auto run = run_tool(CMYG_SIMULATE_PATH, args);
    // args[0] must not be read when the list is empty, as in the first case.
    const std::string shown = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_NE(run.err.find(std::string("cmyg-simulate: error: ") + c.message), std::string::npos)
        << shown << ": " << run.err;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_FALSE(test::file_exists(temp_path("refused.raw"))) << shown;
  }
}

// The command line is valid here and only opening the file fails, hence status 1 and not 2. The
// whole error text is compared, so an extra line would fail the test.
TEST(simulate, unwritable_output_gives_status_1) {
  const std::string path = temp_path("no-such-dir/out.raw");
  const auto run = run_tool(CMYG_SIMULATE_PATH, {"flat", path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "cmyg-simulate: error: can not write " + path + "\n");
}

// The frame every output case writes, made once under a fresh name.
const std::vector<uint8_t>& reference_frame() {
  static const std::vector<uint8_t> frame = [] {
    const std::string path = temp_path("reference.raw");
    const auto run = run_tool(CMYG_SIMULATE_PATH, {"chart", path});
    EXPECT_EQ(run.status, 0) << run.err;
    return read_file(path);
  }();
  return frame;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Every name in dir, hidden ones included, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

enum class TAfter { unchanged, replaced, created_nothing, device_kept };

struct TOutputCase {
  const char* what;
  const char* name;               // the output, within the case's own directory
  std::vector<uint8_t> before;    // the file there before the run; empty for none
  bool device;                    // a character device like /dev/full (1, 7) there instead
  uint64_t file_size_limit;       // 0 for none
  int status;
  const char* message;            // after "cmyg-simulate: error: ", @ for the output; empty for none
  TAfter after;
};

void PrintTo(const TOutputCase& c, std::ostream* os) { *os << c.what; }

class simulate_output : public ::testing::TestWithParam<TOutputCase> {};

// Whatever happens, the name holds its earlier file or the whole new frame,
// a device stays a device, and no new file is left beside it.
TEST_P(simulate_output, leaves_the_name_whole) {
  const TOutputCase& c = GetParam();
  const std::vector<uint8_t>& frame = reference_frame();
  ASSERT_FALSE(frame.empty());
  const std::string dir = temp_path(std::string("output-") + c.what);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/" + c.name;
  if (c.device) {
    TEST_NEEDS(geteuid() == 0, "a device node needs root");
    ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << std::strerror(errno);
  } else if (!c.before.empty()) {
    test::write_file(path, c.before);
  }
  const std::vector<std::string> names_before = names_in(dir);

  test::TLaunch how;
  how.program = CMYG_SIMULATE_PATH;
  how.args = {"chart", path};
  how.file_size_limit = c.file_size_limit;
  how.sigxfsz_ignored = true;
  const auto run = test::run(how, test::long_timeout_seconds);
  EXPECT_EQ(run.status, c.status) << run.err;
  if (*c.message) {
    std::string message = c.message;
    message.replace(message.find('@'), 1, path);
    EXPECT_EQ(run.err, "cmyg-simulate: error: " + message + "\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(names_in(dir), names_before);

  struct stat info;
  switch (c.after) {
    case TAfter::unchanged: EXPECT_EQ(read_file(path), c.before); break;
    case TAfter::replaced: EXPECT_TRUE(read_file(path) == frame) << read_file(path).size() << " bytes"; break;
    case TAfter::created_nothing: EXPECT_NE(lstat(path.c_str(), &info), 0); break;
    case TAfter::device_kept:
      ASSERT_EQ(lstat(path.c_str(), &info), 0) << "the device node is gone";
      EXPECT_TRUE(S_ISCHR(info.st_mode));
      EXPECT_EQ(info.st_rdev, makedev(1, 7));
      break;
  }
}

const std::vector<uint8_t> earlier_frame(5000, 0x5A);

INSTANTIATE_TEST_SUITE_P(
    cases, simulate_output,
    ::testing::Values(
        TOutputCase{"device", "full", {}, true, 0, 1, "can not write @", TAfter::device_kept},
        TOutputCase{"psd", "v.psd", bytes_of(std::string("8BPS\0\1\0\0", 8) + "rest"), false, 0, 1,
                    "@ is a picture; not overwritten", TAfter::unchanged},
        TOutputCase{"tiff_le", "v.tif", bytes_of(std::string("II*\0\x08\0\0\0", 8)), false, 0, 1,
                    "@ is a picture; not overwritten", TAfter::unchanged},
        TOutputCase{"tiff_be", "v.TIF", bytes_of(std::string("MM\0*\0\0\0\x08", 8)), false, 0, 1,
                    "@ is a picture; not overwritten", TAfter::unchanged},
        TOutputCase{"png", "v.png", bytes_of(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16)), false, 0, 1,
                    "@ is a picture; not overwritten", TAfter::unchanged},
        TOutputCase{"fits", "v.fits", bytes_of(std::string("SIMPLE  =                    T", 30)), false, 0, 1,
                    "@ is a picture; not overwritten", TAfter::unchanged},
        TOutputCase{"earlier_frame", "old.raw", earlier_frame, false, 0, 0, "", TAfter::replaced},
        TOutputCase{"missing_directory", "missing/out.raw", {}, false, 0, 1, "can not write @", TAfter::created_nothing},
        // The limit lets the old file be, but stops the new frame a third of the way.
        TOutputCase{"file_size_limit", "old.raw", earlier_frame, false, 1 << 20, 1, "can not write @",
                    TAfter::unchanged}),
    [](const auto& info) { return std::string(info.param.what); });

// Started with standard output closed, the program must not take descriptor
// 1 for its frame, where its own line would land.
TEST(simulate, closed_standard_output_keeps_the_frame_clean) {
  const std::string path = temp_path("stdout-closed.raw");
  test::TLaunch how;
  how.program = CMYG_SIMULATE_PATH;
  how.args = {"chart", path};
  how.closed = {STDOUT_FILENO};
  const auto run = test::run(how, test::long_timeout_seconds);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> bytes = read_file(path);
  EXPECT_NE(std::string(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64)).find(path),
            0u) << "the frame starts with the program's message";
  EXPECT_TRUE(bytes == reference_frame()) << bytes.size() << " bytes";
}

TEST(simulate, help_lists_the_built_in_geometries_with_status_0) {
  const auto run = run_tool(CMYG_SIMULATE_PATH, {"-?"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("usage: cmyg-simulate"), std::string::npos);
  for (const TFramePars& row : default_pars) {
    // The length of 4 is needed because cfa_pattern has no terminator.
    const std::string geometry = std::to_string(row.width) + "x" + std::to_string(row.height) + " " +
                                 std::string(row.cfa_pattern, 4) + ", ";
    EXPECT_NE(run.out.find(geometry), std::string::npos) << geometry;
    EXPECT_NE(run.out.find(std::to_string(row.file_size) + " bytes"), std::string::npos);
  }
  EXPECT_EQ(run_tool(CMYG_SIMULATE_PATH, {"--help"}).out, run.out);
}

TEST(simulate, version_is_the_projects_with_status_0) {
  const auto run = run_tool(CMYG_SIMULATE_PATH, {"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string("cmyg-simulate ") + CMYG2PSD_VERSION + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run_tool(CMYG_SIMULATE_PATH, {"--help"}).out.find("  --version "), std::string::npos);
}

// The patch list is what users check a picture against: each line's place
// and levels, the levels being the light times each matrix's gain.
TEST(simulate, patch_list_gives_place_light_and_expected_levels) {
  const auto run = run_tool(CMYG_SIMULATE_PATH, {"--patches", "-w:70", "-h:45"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  size_t k = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = split(line);
    // The columns are the index, four edges, three light values, three levels for each of the two
    // matrices, the clipping mark at 14 and the name from 15 on. A name may be several words, so
    // there can be more than 16, and the name is looked for in the whole line.
    ASSERT_GE(f.size(), 16u) << line;
    // Guards the reads of chart_table[k] below against a list with too many lines.
    ASSERT_LT(k, chart_patches);
    const TRect r = patch_rect(k, 70, 45);
    EXPECT_EQ(std::stoi(f[0]), static_cast<int>(k));
    EXPECT_EQ(std::stoi(f[1]), r.x0);
    EXPECT_EQ(std::stoi(f[2]), r.y0);
    EXPECT_EQ(std::stoi(f[3]), r.x1);
    EXPECT_EQ(std::stoi(f[4]), r.y1);
    const double light[3] = {chart_table[k].light.r, chart_table[k].light.g, chart_table[k].light.b};
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(std::stod(f[5 + static_cast<size_t>(ch)]), light[ch], 0.05) << line;
      // Levels are the plain product even for patches that clip, so these numbers can lie above
      // what the converted picture shows. The 0.05 is the most that rounding to one decimal can
      // move a value.
      EXPECT_NEAR(std::stod(f[8 + static_cast<size_t>(ch)]), light[ch] * 16 / 4.0136423, 0.05) << line;
      EXPECT_NEAR(std::stod(f[11 + static_cast<size_t>(ch)]), light[ch] * 4 / 0.8864, 0.05) << line;
    }
    EXPECT_EQ(f[14], clips(chart_table[k].light) ? "yes" : "no") << line;
    EXPECT_NE(line.find(chart_table[k].name), std::string::npos) << line;
    ++k;
  }
  // Catches a list that ends early, which the checks inside the loop would not notice.
  EXPECT_EQ(k, chart_patches);
}

// What the simulator prints as cmyg2psd's switches is enough to convert
// its frame, for a geometry of one's own and for a changed built-in one.
TEST(simulate, printed_switches_convert_the_frame) {
  // The expected switches are in the simulator's own spelling: offsets come back in hexadecimal,
  // so "-b1:0" is printed as "-b1:0x0", and a changed built-in geometry lists only what was
  // changed.
  struct {
    const char* name;
    std::vector<std::string> geometry;
    const char* switches;
    int width, height;
  } cases[] = {
      {"own", {"-w:70", "-h:45", "-c:MGCY", "-b0:0x1000", "-n0:23", "-b1:0", "-n1:22"},
       "-w:70 -h:45 -c:MGCY -b0:0x1000 -n0:23 -b1:0x0 -n1:22", 70, 45},
      {"pattern", {"-c:GMYC"}, "-c:GMYC", 1616, 1204},
      {"builtin", {"-g:1"}, "no geometry switches", 2288, 1708},
  };
  for (const auto& c : cases) {
    const std::string raw = temp_path(std::string("switches-") + c.name + ".raw");
    std::vector<std::string> args = c.geometry;
    args.push_back("chart");
    args.push_back(raw);
    const auto run = run_tool(CMYG_SIMULATE_PATH, args);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    const std::string marker = "cmyg2psd reads it with ";
    const size_t at = run.out.find(marker);
    ASSERT_NE(at, std::string::npos) << run.out;
    // Takes the text from the end of the marker to the end of its line. The marker has 23
    // characters, so with at = 0 and the line break at 30 the length is 30 - 0 - 23 = 7, which
    // fits "-c:GMYC".
    const std::string printed = run.out.substr(at + marker.size(), run.out.find('\n', at) - at - marker.size());
    EXPECT_EQ(printed, c.switches) << c.name;

    // This phrase is a message and not a list of switches; splitting it would hand the converter
    // three stray arguments.
    std::vector<std::string> convert = printed == "no geometry switches" ? std::vector<std::string>{} : split(printed);
    convert.push_back(raw);
    const auto converted = run_tool(CMYG2PSD_PATH, convert);
    EXPECT_EQ(converted.status, 1) << c.name << ": " << converted.out;
    // No output name was given, so the picture is expected beside the raw file, under the same
    // name with the extension .PSD in capitals.
    const std::vector<uint8_t> psd = read_file(temp_path(std::string("switches-") + c.name + ".PSD"));
    // Six bytes per pixel are three channels of 16 bits: 70 x 45 pixels give 40 + 18900 = 18940
    // bytes. The size does not depend on the pattern, so the comparison of the printed switches is
    // what covers that.
    EXPECT_EQ(psd.size(), 40 + 6 * static_cast<size_t>(c.width) * static_cast<size_t>(c.height)) << c.name;
  }
}

// The default illuminant leaves every scene's frame as it was, byte for byte.
TEST(illuminant, d65_gives_the_frame_of_no_option) {
  for (const char* scene : {"chart", "gradient", "flat"}) {
    const std::string plain = temp_path(std::string("d65-plain-") + scene + ".raw");
    const std::string d65 = temp_path(std::string("d65-named-") + scene + ".raw");
    const std::string ones = temp_path(std::string("d65-ones-") + scene + ".raw");
    ASSERT_EQ(run_tool(CMYG_SIMULATE_PATH, {"-l:700,1200,300", scene, plain}).status, 0) << scene;
    ASSERT_EQ(run_tool(CMYG_SIMULATE_PATH, {"--illuminant=D65", "-l:700,1200,300", scene, d65}).status, 0) << scene;
    ASSERT_EQ(run_tool(CMYG_SIMULATE_PATH, {"-l:700,1200,300", scene, ones, "--illuminant=1,1,1"}).status, 0) << scene;
    const std::vector<uint8_t> expected = read_file(plain);
    EXPECT_EQ(expected.size(), default_pars[0].file_size) << scene;
    EXPECT_TRUE(read_file(d65) == expected) << scene;
    EXPECT_TRUE(read_file(ones) == expected) << scene;
  }
}

// Illuminant A from its white point, worked out here on its own: X = x / y,
// Z = (1 - x - y) / y, through the XYZ to linear sRGB matrix, scaled to a
// luminance of 1.
TLight illuminant_a_weights() {
  const double x = 0.44757, y = 0.40745;
  const double X = x / y, Z = (1 - x - y) / y;
  const double r = 3.2406 * X - 1.5372 - 0.4986 * Z;
  const double g = -0.9689 * X + 1.8758 + 0.0415 * Z;
  const double b = 0.0557 * X - 0.2040 + 1.0570 * Z;
  const double luminance = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {r / luminance, g / luminance, b / luminance};
}

TEST(illuminant, a_weights_are_its_white_point_of_luminance_1) {
  const TLight w = illuminant_a_weights();
  EXPECT_NEAR(w.r, 1.844984, 1e-6);
  EXPECT_NEAR(w.g, 0.826222, 1e-6);
  EXPECT_NEAR(w.b, 0.233278, 1e-6);
  EXPECT_NEAR(illuminant_a.r, w.r, 1e-12);
  EXPECT_NEAR(illuminant_a.g, w.g, 1e-12);
  EXPECT_NEAR(illuminant_a.b, w.b, 1e-12);
}

struct TIlluminantCase {
  const char* what;
  const char* option;
  TLight flat_light;
  TLight weights;
};

void PrintTo(const TIlluminantCase& c, std::ostream* os) { *os << c.what; }

class illuminant_flat : public ::testing::TestWithParam<TIlluminantCase> {};

// Each filter of the flat scene gives the model's sample of the light times
// the weights.
TEST_P(illuminant_flat, samples_follow_the_weighted_light) {
  const TIlluminantCase& c = GetParam();
  const std::string path = temp_path(std::string("illuminant-") + c.what + ".raw");
  char light[96];
  std::snprintf(light, sizeof light, "-l:%g,%g,%g", c.flat_light.r, c.flat_light.g, c.flat_light.b);
  const auto run = run_tool(CMYG_SIMULATE_PATH, {c.option, light, "-w:8", "-h:4", "-c:YCGM", "-b0:0", "-n0:2",
                                                 "-b1:24", "-n1:2", "flat", path});
  ASSERT_EQ(run.status, 0) << run.err;
  const TFramePars pars = geometry(8, 4, "YCGM", 0, 2, 24, 2);
  const std::vector<uint16_t> plane = read_back(path, pars);
  const TLight lit = {c.flat_light.r * c.weights.r, c.flat_light.g * c.weights.g, c.flat_light.b * c.weights.b};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      const char letter = pars.cfa_pattern[2 * (y % 2) + x % 2];
      EXPECT_EQ(plane[static_cast<size_t>(y * 8 + x)], model_sample(letter, lit)) << "filter " << letter;
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, illuminant_flat,
    ::testing::Values(TIlluminantCase{"a_grey", "--illuminant=A", {1000, 1000, 1000}, illuminant_a_weights()},
                      TIlluminantCase{"a_colour", "--illuminant=A", {300, 1700, 2500}, illuminant_a_weights()},
                      TIlluminantCase{"weights", "--illuminant=0.5,2,0", {1000, 1000, 1000}, {0.5, 2, 0}},
                      // The weights may drive a filter past 4095.
                      TIlluminantCase{"clipping", "--illuminant=3,3,3", {1000, 1000, 1000}, {3, 3, 3}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(illuminant, bad_values_are_refused_with_status_2) {
  for (const char* option : {"--illuminant=", "--illuminant=D50", "--illuminant=a", "--illuminant=1,2",
                             "--illuminant=1,2,3,4", "--illuminant=1,-2,3", "--illuminant=1,x,3", "--illuminant=nan,1,1",
                             "--illuminant=1,1,inf"}) {
    const std::string path = temp_path("illuminant-refused.raw");
    const auto run = run_tool(CMYG_SIMULATE_PATH, {option, "flat", path});
    EXPECT_EQ(run.status, 2) << option;
    EXPECT_EQ(run.err, std::string("cmyg-simulate: error: bad illuminant in ") + option +
                           ": D65, A or three weights R,G,B, each 0 or more (see cmyg-simulate -?)\n");
    EXPECT_FALSE(test::file_exists(path)) << option;
  }
  const auto run = run_tool(CMYG_SIMULATE_PATH, {"--illuminant", "flat", temp_path("illuminant-refused.raw")});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("unknown switch: --illuminant"), std::string::npos) << run.err;
}

}  // namespace
