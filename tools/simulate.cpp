// cmyg-simulate: renders a scene through the filters of a CMYG sensor into
// a raw frame that cmyg2psd reads, so the converter can be tried and checked
// without a camera.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "cmyg2psd/version.h"
#include "common/frame_pars.h"
#include "color/interpolate.h"
#include "common/buff.h"
#include "common/output.h"
#include "common/sizes.h"
#include "common/write_all.h"
#include "tools/image.h"
#include "tools/packer.h"
#include "tools/scene.h"
#include "tools/sensor.h"

using namespace cmyg2psd;

namespace {

// Every text the simulator prints, in one place.
namespace text {
// Neither this prefix nor the messages below end a line, except see_help and written.
// usage_error() closes its line with see_help, fail() with a bare newline.
constexpr const char* error = "cmyg-simulate: error: ";
constexpr const char* see_help = " (see cmyg-simulate -?)\n";
constexpr const char* unknown_switch = "unknown switch: %s";
constexpr const char* bad_number = "bad number in %s";
constexpr const char* bad_row = "no built-in geometry %s";
constexpr const char* bad_pattern_switch = "bad pattern in %s: four letters of C, M, Y, G";
constexpr const char* bad_light = "bad light in %s: three numbers R,G,B, each 0 or more";
constexpr const char* bad_illuminant = "bad illuminant in %s: D65, A or three weights R,G,B, each 0 or more";
constexpr const char* unknown_scene = "unknown scene: %s: chart, gradient, flat or image";
constexpr const char* missing_arguments = "a scene and an output file are needed";
constexpr const char* missing_image = "the image scene needs a picture file and an output file";
// Takes two strings, the picture's name and the reason, so it is printed directly and not through
// usage_error() or fail(), which pass on one.
constexpr const char* image_fault = "%s: %s";
constexpr const char* too_narrow = "the picture must be at least 2 pixels wide";
constexpr const char* extra_argument = "too many arguments: %s";
constexpr const char* bad_width = "the width must be even and above 0";
constexpr const char* bad_height = "the height must be above 0";
constexpr const char* bad_pattern = "the pattern must be four letters of C, M, Y, G";
constexpr const char* bad_offset = "a field offset must be 0 or more";
constexpr const char* bad_rows = "a field has more rows than the frame has for it, or fewer than 0";
constexpr const char* too_large = "the frame is too large";
constexpr const char* overlap = "the two fields overlap";
constexpr const char* no_memory = "out of memory";
constexpr const char* cannot_write = "can not write %s";
constexpr const char* is_picture = "%s is a picture; not overwritten";
constexpr const char* no_null_device = "can not open /dev/null";
// %4.4s reads at most four characters, so the pattern needs no terminating zero.
constexpr const char* written = "%s: %dx%d %4.4s, %llu bytes; cmyg2psd reads it with %s\n";
constexpr const char* no_switches = "no geometry switches";
constexpr const char* bad_sensor_value = "bad value in %s";
constexpr const char* bad_frame = "bad frame in %s: light, bias, dark, flat or clean";
constexpr const char* frame_without_scene = "the frames bias, dark and flat take no scene, only an output file";
}  // namespace text

// Exit statuses, as the help text and the manual page state them.
constexpr int exit_ok = 0;
// Also the status when memory runs out, from fail() and load_picture().
constexpr int exit_write_failed = 1;
constexpr int exit_usage = 2;

void print_usage() {
  std::fputs(
      "usage: cmyg-simulate [options] SCENE OUTPUT\n"
      "       cmyg-simulate [options] image FILE OUTPUT\n"
      "       cmyg-simulate --patches [geometry options]\n"
      "Renders SCENE through the filters of a CMYG sensor into the raw frame OUTPUT,\n"
      "packed and interlaced the way cmyg2psd reads it.\n"
      "scenes:\n"
      "  chart       6 x 4 flat patches of known light: greys, primaries, secondaries\n"
      "  gradient    bands of neutral, red, green and blue light, from none to just\n"
      "              below clipping, left to right\n"
      "  flat        one light over the whole frame (-l)\n"
      "  image FILE  a PNG or TIFF picture, 8 or 16 bits, grey or RGB (alpha is\n"
      "              ignored), decoded to linear light through its ICC profile, as\n"
      "              linear for a PNG of gAMA 1.0, or else through the sRGB curve;\n"
      "              its white is light of 2150,2150,2150, just below clipping.\n"
      "              Without -g, -w or -h the frame takes the picture's size (less\n"
      "              its last column when the width is odd) in pattern YCGM, field 1\n"
      "              right after field 0; with them the picture is resampled to the\n"
      "              frame by area averaging in linear light\n"
      "geometry (numbers: decimal, hexadecimal after 0x, octal after a leading 0):\n"
      "  -g:N        start from built-in geometry N (default 0):\n",
      stdout);
  // Read from default_pars itself, the table that -g indexes, so the numbers shown here are the
  // ones scan() accepts.
  for (size_t n = 0; n < std::size(default_pars); ++n) {
    const TFramePars& row = default_pars[n];
    std::printf(
        "                %zu: %dx%d %4.4s, %u bytes: field 0 at 0x%X, %d rows;\n"
        "                   field 1 at 0x%X, %d rows\n",
        n, row.width, row.height, row.cfa_pattern, row.file_size, static_cast<unsigned>(row.field[0].offset),
        row.field[0].rows, static_cast<unsigned>(row.field[1].offset), row.field[1].rows);
  }
  std::fputs(
      "  -w:N -h:N -c:PPPP -b0:N -n0:N -b1:N -n1:N\n"
      "              width, height, pattern, and offset and rows of field 0 and 1, as\n"
      "              for cmyg2psd; each replaces its built-in value, and the file keeps\n"
      "              the built-in size unless the fields reach beyond it. All seven\n"
      "              make a geometry of your own, and the file ends with its fields.\n"
      "other options:\n"
      "  -l:R,G,B    light of the flat scene, in sample counts (default 1000,1000,1000)\n"
      "  --illuminant=D65|A|R,G,B\n"
      "              weights on the red, green and blue light of any scene: D65 (the\n"
      "              default) is 1,1,1; A, incandescent light of 2856 K, is\n"
      "              1.844984,0.826222,0.233278 (its white point in linear sRGB, of\n"
      "              luminance 1); or three weights, each 0 or more\n"
      "sensor (any of these switches the sensor model on; see the manual page):\n"
      "  --frame=light|bias|dark|flat|clean\n"
      "              what to write: the scene (default); no exposure; the shutter\n"
      "              closed; the flat scene's light (-l); or the scene as a perfect\n"
      "              sensor of the same mean gain per filter would give it. bias,\n"
      "              dark and flat take no SCENE\n"
      "  --bias=C    counts added to every sample (default 0)\n"
      "  --dark-current=R  counts per second in every sample (default 0)\n"
      "  --hot-pixels=N    N hot samples (default 0), each of --hot-current\n"
      "  --hot-current=R   a hot sample's dark current, counts per second (1000)\n"
      "  --prnu=S    relative standard deviation of each sample's gain (default 0)\n"
      "  --vignetting=V    gain 1 at the centre, 1 - V at the corners (default 0)\n"
      "  --read-noise=S    standard deviation of the read noise in counts (0)\n"
      "  --shot-noise=E    Poisson noise of light and dark, E electrons a count\n"
      "  --exposure=T      seconds; the scene's light is per second (default 1)\n"
      "  --seed=N    the noise of this frame (default 1)\n"
      "  --sensor-seed=N   the sensor's gains and hot pixels (default 1)\n"
      "  --write-hot-list=FILE\n"
      "              the hot samples, one \"x y\" a line (column, row, from 0)\n"
      "  --patches   print where the chart's patches lie in this geometry, their light\n"
      "              and the levels cmyg2psd -i:1 should give them\n"
      "  -?, --help  print this help\n"
      "  --version   print the version\n"
      "Each sample is the sum of its filter's responses to red, green and blue times\n"
      "the light, rounded and clamped to 0..4095.\n"
      "OUTPUT is replaced only by a whole frame, and never when it is a picture\n"
      "(PSD, TIFF, PNG).\n"
      "exit status: 0 when OUTPUT (or the patch list) was written, 1 when it could\n"
      "not be written or is a picture, 2 for a bad command line or geometry, or a\n"
      "picture FILE that cannot be read.\n",
      stdout);
}

// A command-line mistake: one line on standard error, then exit status 2.
[[noreturn]] void usage_error(const char* format, const char* argument = "") {
  std::fputs(text::error, stderr);
  // A format without %s simply ignores the argument, so one call serves both sorts of message. A
  // format with two conversions must not come here.
  std::fprintf(stderr, format, argument);
  std::fputs(text::see_help, stderr);
  std::exit(exit_usage);
}

// The whole of text as a number from 0 to 2^31 - 1, in %i notation.
bool parse_count(const char* text, int32_t& value) {
  // strtoll would skip a leading space and take a sign, so both are refused first. Empty text
  // needs its own test: strtoll would return 0 with *end at the terminating zero, and "-w:" would
  // pass as 0.
  if (*text == '\0' || *text == '-' || *text == '+' || *text == ' ') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 reads the prefix: "0x10" is 16, "010" is 8, and "08" fails below because reading stops
  // at the 8.
  const long long n = std::strtoll(text, &end, 0);
  // errno catches numbers beyond long long, the last test those beyond int32_t. On failure value
  // keeps what it had.
  if (errno != 0 || *end != '\0' || n < 0 || n > INT32_MAX) return false;
  value = static_cast<int32_t>(n);
  return true;
}

// R,G,B: three finite numbers, each 0 or more.
bool parse_light(const char* text, TLight& light) {
  // The parts are stored as they are read, so a failure at the third leaves the first two changed.
  // The callers in scan() end the program then.
  double* parts[3] = {&light.r, &light.g, &light.b};
  const char* p = text;
  for (int i = 0; i < 3; ++i) {
    // Tested before each part, since strtod would skip the space: "1, 2,3" is refused.
    if (*p == '\0' || *p == ' ') return false;
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    // end == p means no number was there, as between the commas of "1,,3". strtod also reads "inf"
    // and "nan", which isfinite refuses. The upper limit of 1e9 applies to lights and illuminant
    // weights alike.
    if (end == p || !std::isfinite(v) || v < 0 || v > 1e9) return false;
    *parts[i] = v;
    p = end;
    // The comma is required after the first two parts and stepped over in the same test. After the
    // third, p stays where the number ended.
    if (i < 2 && *p++ != ',') return false;
  }
  // Anything left over fails, such as the ",4" of "1,2,3,4".
  return *p == '\0';
}

// The command line as scan() leaves it; main() settles the geometry from it afterwards. The char
// pointers point into argv or at a literal, so nothing here owns or frees them.
struct TOptions {
  // Index into default_pars, below its size once scan() has accepted it.
  size_t row = 0;
  // Kept apart from row because -g:0 names the default row and still counts: it makes an image
  // scene resample to that geometry instead of taking the picture's size.
  bool row_given = false;
  TFramePars given;  // every byte 0xFF until a switch sets a member
  TLight flat_light = {1000, 1000, 1000};
  TLight illuminant = illuminant_d65;
  bool patches = false;
  // The first argument that is not a switch. For the frames bias, dark and flat that is really the
  // output name, and scan() moves it.
  const char* scene = nullptr;
  const char* image_file = nullptr;  // the image scene's picture
  const char* output = nullptr;
  // Chooses render_sensor_frame() over render_scene() in main(). An option that merely repeats a
  // default sets it too.
  bool sensor_used = false;  // any sensor option given
  TSensor sensor;
  TFrameKind kind = TFrameKind::light;
  // Null when no list was asked for.
  const char* hot_list = nullptr;
};

// A finite number from low to high, the whole text.
bool parse_real(const char* text, double low, double high, double& value) {
  // Only empty text and a leading space need a test of their own. For text such as "abc" strtod
  // leaves end at the start, and the *end test below refuses it.
  if (*text == '\0' || *text == ' ') return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Both bounds are themselves allowed: --prnu=1 passes, --prnu=1.5 does not.
  if (*end != '\0' || !std::isfinite(v) || v < low || v > high) return false;
  value = v;
  return true;
}

// A decimal number of 64 bits, the whole text.
bool parse_seed(const char* text, uint64_t& value) {
  // strtoull accepts a minus sign and negates in unsigned arithmetic, so "-1" would become 2^64 -
  // 1. Asking for a digit first rules that out, along with empty text and spaces.
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  // Base 10, unlike parse_count(): "010" is ten here, not eight.
  const unsigned long long n = std::strtoull(text, &end, 10);
  // A number of 2^64 or more sets errno to ERANGE and is refused, not cut down to the largest
  // seed.
  if (errno != 0 || *end != '\0') return false;
  value = n;
  return true;
}

// The sensor's long options; false when arg is none of them.
bool scan_sensor(const char* arg, TOptions& opt) {
  // One option with a real value: its name up to and including the '=', the TSensor member it
  // sets, and its allowed range. A further option of this sort needs only a row in the table.
  struct TReal {
    const char* name;
    double TSensor::*member;
    // Inclusive. The low bound of --shot-noise is above 0, so shot noise is turned off by leaving
    // the option out, not by giving 0.
    double low, high;
  };
  // The bounds keep every sum far inside the doubles and a frame sensible.
  static const TReal reals[] = {
      {"--bias=", &TSensor::bias, 0, 4095},
      {"--dark-current=", &TSensor::dark_current, 0, 1e6},
      {"--hot-current=", &TSensor::hot_current, 0, 1e6},
      {"--prnu=", &TSensor::prnu, 0, 1},
      {"--vignetting=", &TSensor::vignetting, 0, 0.999},
      {"--read-noise=", &TSensor::read_noise, 0, 4095},
      {"--shot-noise=", &TSensor::shot_gain, 1e-3, 1e3},
      {"--exposure=", &TSensor::exposure, 0, 1e6},
  };
  TSensor& s = opt.sensor;
  for (const TReal& r : reals) {
    const size_t n = std::strlen(r.name);
    // The '=' is part of the compared name, so "--bias" without a value matches no row, and scan()
    // ends up reporting it as an unknown switch.
    if (std::strncmp(arg, r.name, n) != 0) continue;
    // usage_error() does not return, so the lines after it run only once the value is stored.
    if (!parse_real(arg + n, r.low, r.high, s.*r.member)) usage_error(text::bad_sensor_value, arg);
    opt.sensor_used = true;
    return true;
  }
  // The lengths given to strncmp here and below count the '=' and must match their literals:
  // "--hot-pixels=" has 13 characters, and the value starts at arg + 13.
  if (std::strncmp(arg, "--hot-pixels=", 13) == 0) {
    if (!parse_count(arg + 13, s.hot_pixels)) usage_error(text::bad_sensor_value, arg);
  } else if (std::strncmp(arg, "--seed=", 7) == 0) {
    if (!parse_seed(arg + 7, s.seed)) usage_error(text::bad_sensor_value, arg);
  } else if (std::strncmp(arg, "--sensor-seed=", 14) == 0) {
    if (!parse_seed(arg + 14, s.sensor_seed)) usage_error(text::bad_sensor_value, arg);
  } else if (std::strncmp(arg, "--write-hot-list=", 17) == 0) {
    // An empty name is refused here, before any rendering, rather than when the list is written
    // after the frame.
    if (arg[17] == '\0') usage_error(text::bad_sensor_value, arg);
    opt.hot_list = arg + 17;
  } else if (std::strncmp(arg, "--frame=", 8) == 0) {
    // In the order of TFrameKind's enumerators, because the index is cast to it below: "dark" is
    // at 2, and so is TFrameKind::dark. A new kind must go to the same place in both.
    static const char* const kinds[] = {"light", "bias", "dark", "flat", "clean"};
    size_t k = 0;
    while (k < std::size(kinds) && std::strcmp(arg + 8, kinds[k]) != 0) ++k;
    // The search stops at the array's size when no word matched, and that index must not reach the
    // cast.
    if (k == std::size(kinds)) usage_error(text::bad_frame, arg);
    opt.kind = static_cast<TFrameKind>(k);
  } else {
    // Returns before sensor_used is set, so an argument that belongs to another part of scan()
    // does not switch the sensor model on.
    return false;
  }
  // Reached by the seeds and --write-hot-list too, so either of them alone brings in the sensor
  // model.
  opt.sensor_used = true;
  return true;
}

// Accepts null, since scan() asks this before it knows that a scene was given.
bool is_image_scene(const char* scene) { return scene && std::strcmp(scene, "image") == 0; }

// The value of a switch: the text after its ':' at position at, or a usage
// error.
const char* switch_value(const char* arg, size_t at) {
  // The length is tested first so that arg[at] lies inside the text: "-w" has length 2 and fails
  // for at = 2. "-w:" passes with an empty value, which the parsers then refuse.
  if (std::strlen(arg) < at + 1 || arg[at] != ':') usage_error(text::unknown_switch, arg);
  return arg + at + 1;
}

// at is the place of the ':', 2 after a letter as in "-w:" and 3 after a letter and digit as in
// "-b0:".
void set_count(const char* arg, size_t at, int32_t& member) {
  if (!parse_count(switch_value(arg, at), member)) usage_error(text::bad_number, arg);
}

// Goes through the arguments once, long options first, then names, then one-letter switches. When
// a switch is repeated the later one wins. Switches and names may be mixed in any order, so what
// depends on several of them is settled after the loop.
TOptions scan(int argc, char** argv) {
  TOptions opt;
  // An int32_t of 0xFF bytes is -1, a value parse_count() never stores, so a switch given as 0
  // stays distinct from one not given.
  std::memset(&opt.given, 0xFF, sizeof opt.given);
  for (int n = 1; n < argc; ++n) {
    const char* arg = argv[n];
    if (std::strcmp(arg, "-?") == 0 || std::strcmp(arg, "--help") == 0) {
      print_usage();
      // Standard output is buffered, so a full disk or closed pipe may show only at the flush.
      // Testing it here lets the exit status tell.
      std::exit(std::fflush(stdout) == 0 ? exit_ok : exit_write_failed);
    }
    if (std::strcmp(arg, "--version") == 0) {
      std::printf("cmyg-simulate %s\n", CMYG2PSD_VERSION);
      std::exit(std::fflush(stdout) == 0 ? exit_ok : exit_write_failed);
    }
    if (std::strncmp(arg, "--illuminant=", 13) == 0) {
      const char* value = arg + 13;
      if (std::strcmp(value, "D65") == 0)
        opt.illuminant = illuminant_d65;
      else if (std::strcmp(value, "A") == 0)
        opt.illuminant = illuminant_a;
      else if (!parse_light(value, opt.illuminant))
        usage_error(text::bad_illuminant, arg);
      continue;
    }
    if (std::strcmp(arg, "--patches") == 0) {
      opt.patches = true;
      continue;
    }
    // Must come before the switch below, where any argument starting with "--" is an unknown
    // switch.
    if (scan_sensor(arg, opt)) continue;
    // A lone "-" counts as a name, not a switch.
    if (arg[0] != '-' || arg[1] == '\0') {
      // Names fill scene, then image_file for the image scene only, then output. "chart out.raw"
      // sets scene and output; "image in.png out.raw" sets the three of them.
      if (!opt.scene)
        opt.scene = arg;
      else if (is_image_scene(opt.scene) && !opt.image_file)
        opt.image_file = arg;
      else if (!opt.output)
        opt.output = arg;
      else
        usage_error(text::extra_argument, arg);
      continue;
    }
    switch (arg[1]) {
      case 'w': set_count(arg, 2, opt.given.width); break;
      case 'h': set_count(arg, 2, opt.given.height); break;
      case 'c': {
        const char* value = switch_value(arg, 2);
        // Exactly four, so that the copy below neither reads past the value nor leaves a letter
        // unset.
        if (std::strlen(value) != 4) usage_error(text::bad_pattern_switch, arg);
        std::memcpy(opt.given.cfa_pattern, value, 4);
        int filters[4];
        // Called only to test the letters; the filters are thrown away and worked out again when
        // the frame is rendered.
        if (!decode_pattern(opt.given.cfa_pattern, filters)) usage_error(text::bad_pattern_switch, arg);
        break;
      }
      case 'b':
      case 'n': {
        // For a bare "-b" arg[2] is the terminating zero and fails here, so the index below is 0
        // or 1.
        if (arg[2] != '0' && arg[2] != '1') usage_error(text::unknown_switch, arg);
        TFieldPars& field = opt.given.field[arg[2] - '0'];
        set_count(arg, 3, arg[1] == 'b' ? field.offset : field.rows);
        break;
      }
      case 'g': {
        int32_t row = 0;
        const char* value = switch_value(arg, 2);
        // parse_count() gives no negative number, so the cast to size_t keeps the value and one
        // comparison bounds the index.
        if (!parse_count(value, row) || static_cast<size_t>(row) >= std::size(default_pars))
          usage_error(text::bad_row, arg);
        opt.row = static_cast<size_t>(row);
        opt.row_given = true;
        break;
      }
      case 'l':
        if (!parse_light(switch_value(arg, 2), opt.flat_light)) usage_error(text::bad_light, arg);
        break;
      default: usage_error(text::unknown_switch, arg);
    }
  }
  // Tested after the loop because --frame may stand after the name it gives a new meaning to.
  const bool sceneless =
      opt.kind == TFrameKind::bias || opt.kind == TFrameKind::dark || opt.kind == TFrameKind::flat;
  if (sceneless && !opt.patches) {
    // The one file name is the output.
    if (opt.output || opt.image_file || !opt.scene) usage_error(text::frame_without_scene);
    // With "--frame=dark out.raw" the loop has put out.raw in scene. It becomes the output, and
    // "flat" takes its place because main() still looks the scene up by name and
    // render_sensor_frame() needs one it can accept without a picture.
    opt.output = opt.scene;
    opt.scene = "flat";
  }
  if (opt.patches) {
    // The first name given goes to scene, so testing scene alone finds any stray name.
    if (opt.scene) usage_error(text::extra_argument, opt.scene);
  } else if (!opt.output) {
    // The loop sets output only after scene, and for the image scene only after image_file. Past
    // this test main() can therefore use the names it needs without testing for null.
    usage_error(is_image_scene(opt.scene) ? text::missing_image : text::missing_arguments);
  }
  return opt;
}

// True when the seven geometry values were given on the command line; file_size has no switch and
// is not asked for.
bool all_given(const TFramePars& g) {
  return is_given(g.width) && is_given(g.height) && is_pattern_given(g.cfa_pattern) && is_given(g.field[0].offset) &&
         is_given(g.field[0].rows) && is_given(g.field[1].offset) && is_given(g.field[1].rows);
}

// The built-in row with the given values over it, by the converter's own
// merge; file_size is the row's, or not given for a geometry given whole.
TFramePars settle_geometry(const TOptions& opt) {
  // A row chosen with -g plays no part then. file_size still holds its 0xFF bytes, which makes
  // main() end the file with its fields.
  if (all_given(opt.given)) return opt.given;
  return merge_frame_pars(default_pars[opt.row], opt.given);
}

// Returns only for a geometry that check_geometry() accepts, with fields_end set for main() to
// size the file by; any fault ends the program.
void check(const TFramePars& pars, uint64_t& fields_end) {
  switch (check_geometry(pars, fields_end)) {
    case TGeometryFault::ok: return;
    case TGeometryFault::bad_width: usage_error(text::bad_width);
    case TGeometryFault::bad_height: usage_error(text::bad_height);
    case TGeometryFault::bad_pattern: usage_error(text::bad_pattern);
    case TGeometryFault::bad_offset: usage_error(text::bad_offset);
    case TGeometryFault::bad_rows: usage_error(text::bad_rows);
    case TGeometryFault::too_large: usage_error(text::too_large);
    case TGeometryFault::fields_overlap: usage_error(text::overlap);
  }
  // Reached only if the fault is none of the enumerators above, as their calls do not return.
  usage_error(text::too_large);
}

// The switches cmyg2psd needs for a file of this size: those that differ
// from the built-in row it will find by the size, or all seven.
std::string converter_switches(const TFramePars& pars, uint64_t file_size) {
  // Null when no built-in row has this size. Each test below starts with row && so that it is
  // never followed then.
  const TFramePars* row = find_default_pars(file_size);
  std::string out;
  char buf[64];
  // Adds one numeric switch, with a space before it unless it is the first. Without a row it adds
  // whatever differs says; with one, only a value that differs. A frame matching its row but for a
  // width of 640 gives just "-w:640".
  auto add = [&](bool differs, const char* format, unsigned value) {
    if (row && !differs) return;
    std::snprintf(buf, sizeof buf, format, value);
    out += out.empty() ? "" : " ";
    out += buf;
  };
  add(row && row->width != pars.width, "-w:%u", static_cast<unsigned>(pars.width));
  add(row && row->height != pars.height, "-h:%u", static_cast<unsigned>(pars.height));
  // The pattern is text of exactly four characters, compared and copied by length, so it cannot go
  // through add().
  if (!row || std::memcmp(row->cfa_pattern, pars.cfa_pattern, 4) != 0) {
    out += out.empty() ? "" : " ";
    out += "-c:" + std::string(pars.cfa_pattern, 4);
  }
  for (int i = 0; i < 2; ++i) {
    const char* offset_format = i == 0 ? "-b0:0x%X" : "-b1:0x%X";
    const char* rows_format = i == 0 ? "-n0:%u" : "-n1:%u";
    add(row && row->field[i].offset != pars.field[i].offset, offset_format,
        static_cast<unsigned>(pars.field[i].offset));
    add(row && row->field[i].rows != pars.field[i].rows, rows_format, static_cast<unsigned>(pars.field[i].rows));
  }
  return out.empty() ? text::no_switches : out;
}

// Needs only the width and height, so main() calls it before the fields are checked. Light and
// levels are the chart table's own, without --illuminant.
void print_patches(const TFramePars& pars) {
  std::printf(
      "# chart patches of a %dx%d frame: k, x0 y0 x1 y1 (x1 and y1 exclusive), light R G B,\n"
      "# cmyg2psd -i:1 levels R G B with the default matrix (light x 16/4.0136423)\n"
      "# and with -m:0 (light x 4/0.8864), whether the patch clips, and its name\n"
      "#  k    x0    y0    x1    y1  light_r  light_g  light_b     m1_r     m1_g     m1_b     m0_r     m0_g     "
      "m0_b  clips  name\n",
      pars.width, pars.height);
  for (size_t k = 0; k < chart_patches; ++k) {
    const TRect r = patch_rect(k, pars.width, pars.height);
    const TLight& l = chart_table[k].light;
    // The levels are plain products, neither rounded to counts nor clamped: a light of 1000 gives
    // 3986.4 with the first gain and 4512.6 with the second.
    std::printf("%3zu %5d %5d %5d %5d %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f  %-5s  %s\n", k, r.x0,
                r.y0, r.x1, r.y1, l.r, l.g, l.b, l.r * computed_matrix_gain, l.g * computed_matrix_gain,
                l.b * computed_matrix_gain, l.r * lsq_matrix_gain, l.g * lsq_matrix_gain, l.b * lsq_matrix_gain,
                clips(l) ? "yes" : "no", chart_table[k].name);
  }
}

// Ends the program for an unknown name, so the caller always gets a scene.
TScene scene_named(const char* name) {
  if (std::strcmp(name, "chart") == 0) return TScene::chart;
  if (std::strcmp(name, "gradient") == 0) return TScene::gradient;
  if (std::strcmp(name, "flat") == 0) return TScene::flat;
  if (is_image_scene(name)) return TScene::image;
  usage_error(text::unknown_scene, name);
}

// Descriptors 0, 1 and 2 that are closed get /dev/null, so that the output
// can never become standard output or error and take their text.
bool fill_standard_descriptors() {
  // The order matters: going up from 0, the lower descriptors are open by the time fd is reached,
  // which is why open() returns fd itself.
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: fd itself, as those below it are open.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) return false;
    if (null != fd) {
      // Covers the case that open() gave another number: the copy is put at fd and the spare
      // closed, whether or not dup2 worked.
      const bool moved = dup2(null, fd) == fd;
      ::close(null);
      if (!moved) return false;
    }
  }
  return true;
}

// main() goes on for none and replaceable and refuses the other two.
enum class TExisting { none, replaceable, picture, unreadable };

// What lies under name now. Pictures are the converter's work, never the
// simulator's to replace; a regular file that cannot be read might be one.
TExisting existing_output(const char* name) {
  struct stat info;
  // Any failure of stat counts as nothing there, a missing name as well as a directory that cannot
  // be searched. Opening the output then shows whether it can be written.
  if (stat(name, &info) != 0) return TExisting::none;
  // Devices and FIFOs hold no picture to protect, and reading from them could take data or wait.
  if (!S_ISREG(info.st_mode)) return TExisting::replaceable;
  // O_NONBLOCK: the name may have turned into a FIFO since the stat.
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return TExisting::unreadable;
  uint8_t head[signature_bytes];
  ssize_t n = 0;
  // Asked again of the open descriptor, since the name may have changed since the stat. If it is
  // no longer a regular file nothing is read and n stays 0.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    do {
      // A signal may interrupt the read before it gets any data; that is no fault of the file, so
      // it is tried again.
      n = pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n < 0) return TExisting::unreadable;
  // n may be less than the array in a short file, and only the first n bytes of head are set.
  return is_picture_signature(head, static_cast<size_t>(n)) ? TExisting::picture : TExisting::replaceable;
}

// The picture of the image scene, or exit: status 2 for a picture that
// cannot be used, 1 when out of memory.
void load_picture(const char* file, TLinearImage& image) {
  std::string message;
  const TImageFault fault = read_linear_image(file, image, message);
  if (fault == TImageFault::ok) return;
  std::fputs(text::error, stderr);
  std::fprintf(stderr, text::image_fault, file, message.c_str());
  std::fputc('\n', stderr);
  std::exit(fault == TImageFault::no_memory ? exit_write_failed : exit_usage);
}

// The picture's own geometry: its size (an even width), the first built-in
// pattern, field 1 right after field 0, each value given on the command
// line put over it. The file ends with its fields.
TFramePars picture_geometry(const TOptions& opt, const TLinearImage& image) {
  // Clearing the lowest bit of a width of 1 would leave a frame of width 0.
  if (image.width < 2) {
    std::fputs(text::error, stderr);
    std::fprintf(stderr, text::image_fault, opt.image_file, text::too_narrow);
    std::fputc('\n', stderr);
    std::exit(exit_usage);
  }
  TFramePars own;
  std::memset(&own, 0xFF, sizeof own);
  // Rounds down to even: 641 becomes 640, and 640 stays. The last column of an odd picture is left
  // out, as the frame takes the picture's top left.
  own.width = image.width & ~1;
  own.height = image.height;
  std::memcpy(own.cfa_pattern, default_pars[0].cfa_pattern, 4);
  // Settles width, height and pattern. The field values are worked out below, because their
  // defaults depend on the merged height and width.
  TFramePars pars = merge_frame_pars(own, opt.given);
  // A given value wins. Otherwise the computed one, held in 64 bits, is capped at INT32_MAX so
  // that the cast cannot wrap to a negative number.
  auto pick = [](int32_t given, int64_t own_value) {
    return is_given(given) ? given : static_cast<int32_t>(std::min<int64_t>(own_value, INT32_MAX));
  };
  const TFieldPars* g = opt.given.field;
  pars.field[0].offset = pick(g[0].offset, 0);
  pars.field[0].rows = pick(g[0].rows, static_cast<int64_t>(field_room(static_cast<uint64_t>(pars.height), 0)));
  pars.field[1].rows = pick(g[1].rows, static_cast<int64_t>(field_room(static_cast<uint64_t>(pars.height), 1)));
  // Last, because it starts from field 0's offset and rows, given or not: with -b0:0x100 field 1
  // moves back by 256 bytes too. The sum is made in 64 bits, and the max() calls keep a negative
  // count from turning into a huge unsigned one.
  pars.field[1].offset =
      pick(g[1].offset, pars.field[0].offset + static_cast<int64_t>(field_span(
                                                   static_cast<uint64_t>(std::max(pars.field[0].rows, 0)),
                                                   static_cast<uint64_t>(std::max(pars.width, 0)))));
  return pars;
}

// One "x y" a line, safely replaced as the frame is.
bool write_hot_list(const char* name, const std::vector<THotPixel>& hot) {
  std::string text;
  // Long enough for two int32_t values of up to 11 characters each, a space, a newline and the
  // terminating zero, 25 in all.
  char line[32];
  for (const THotPixel& p : hot) {
    std::snprintf(line, sizeof line, "%d %d\n", p.x, p.y);
    text += line;
  }
  TOutput output;
  if (!open_output(name, nullptr, 0, output)) return false;
  // The commit is tried only after the whole text was written; if either fails the new output is
  // discarded.
  if (!write_all(output.fd, reinterpret_cast<const uint8_t*>(text.data()), text.size()) || !commit_output(output)) {
    discard_output(output);
    return false;
  }
  return true;
}

// Returns the status instead of exiting, unlike usage_error(), so main() can write "return
// fail(...)" and its buffers are released on the way out.
int fail(const char* format, const char* argument = "") {
  std::fputs(text::error, stderr);
  std::fprintf(stderr, format, argument);
  std::fputc('\n', stderr);
  return exit_write_failed;
}

}  // namespace

// Settles and checks the geometry, loads the picture if there is one, renders the plane in memory,
// and only then opens the output. Mistakes in the command line and failures of rendering thus
// leave an existing output as it was.
int main(int argc, char** argv) {
  // Has to come before anything that opens a file, since a new file would otherwise take the free
  // number 0, 1 or 2.
  if (!fill_standard_descriptors()) return fail(text::no_null_device);
  // Past a file size limit a write fails and the new file goes, instead of
  // the process ending with the new file left behind.
  signal(SIGXFSZ, SIG_IGN);
  const TOptions opt = scan(argc, argv);
  TFramePars pars = settle_geometry(opt);
  if (opt.patches) {
    // Only the frame's size places the patches.
    if (pars.width <= 0) usage_error(text::bad_width);
    if (pars.height <= 0) usage_error(text::bad_height);
    print_patches(pars);
    return std::fflush(stdout) == 0 ? exit_ok : exit_write_failed;
  }
  uint64_t fields_end = 0;
  TLinearImage image;
  const bool image_scene = is_image_scene(opt.scene);
  // A geometry given on the command line is checked before the picture is
  // read; the picture's own after.
  const bool resample = opt.row_given || is_given(opt.given.width) || is_given(opt.given.height);
  // Without -g, -w or -h an image scene skips this: pars still holds a built-in row that
  // picture_geometry() replaces once the picture's size is known.
  if (!image_scene || resample) check(pars, fields_end);
  // Before the picture is loaded and the output looked at, so an unknown scene name costs no work.
  const TScene scene = scene_named(opt.scene);
  if (image_scene) {
    load_picture(opt.image_file, image);
    if (!resample) {
      pars = picture_geometry(opt, image);
      // fields_end is still 0 on this path and gets its value here.
      check(pars, fields_end);
    } else if (image.width != pars.width || image.height != pars.height) {
      // Resampled into a second image because the source is read meanwhile; the result then takes
      // its place. A picture that already has the frame's size is used as it is.
      TLinearImage resampled;
      if (!resample_image(image, pars.width, pars.height, resampled)) return fail(text::no_memory);
      image = std::move(resampled);
    }
  }
  // Refused before any work, as the converter refuses its own outputs.
  switch (existing_output(opt.output)) {
    case TExisting::picture: return fail(text::is_picture, opt.output);
    case TExisting::unreadable: return fail(text::cannot_write, opt.output);
    case TExisting::none:
    case TExisting::replaceable: break;
  }
  // The larger of the built-in size and the end of the fields: a size of 1000 with fields ending
  // at 800 gives 1000, and with fields ending at 1200 gives 1200. Where no size is given, the
  // fields alone decide.
  const uint64_t file_size = is_given(static_cast<int32_t>(pars.file_size)) && pars.file_size > fields_end
                                 ? pars.file_size
                                 : fields_end;

  TFrameSizes sizes;
  TBuff<uint16_t> plane;
  if (!frame_sizes(pars.width, pars.height, sizes) || !plane.allocate(sizes.pixels, true)) return fail(text::no_memory);
  TSceneSettings settings;
  settings.flat_light = opt.flat_light;
  settings.illuminant = opt.illuminant;
  // Set for any scene, though only the image scene reads it; for the others the image is empty.
  // The pointer is borrowed, so image must outlive the rendering.
  settings.image = &image;
  const bool rendered = opt.sensor_used ? render_sensor_frame(scene, opt.kind, pars, settings, opt.sensor, plane.data)
                                        : render_scene(scene, pars, settings, plane.data);
  // check() has already refused a bad pattern, and the picture is at least as large as the frame
  // by now, so memory is the cause that remains.
  if (!rendered) return fail(text::no_memory);

  TOutput output;
  if (!open_output(opt.output, nullptr, file_size, output)) return fail(text::cannot_write, opt.output);
  bool ok = write_ccd_data(output.fd, plane.data, pars, file_size);
  // A picture may have been put there while the frame was made; the new
  // file goes, and the picture stays.
  if (ok && !output.direct && existing_output(output.target.c_str()) == TExisting::picture) {
    discard_output(output);
    return fail(text::is_picture, opt.output);
  }
  // The commit is skipped after a failed write, so a partial frame does not replace the old file.
  ok = ok && commit_output(output);
  if (!ok) {
    // A frame cut short would only mislead the converter; a device or FIFO
    // written directly is never removed.
    discard_output(output);
    return fail(text::cannot_write, opt.output);
  }
  // After the frame, which is what a run is for; the list is of the sensor.
  if (opt.hot_list && !write_hot_list(opt.hot_list, hot_pixels(opt.sensor, pars.width, pars.height)))
    return fail(text::cannot_write, opt.hot_list);
  // The switches are worked out from the size just written, because that is what selects the
  // converter's built-in row.
  std::printf(text::written, opt.output, pars.width, pars.height, pars.cfa_pattern,
              static_cast<unsigned long long>(file_size), converter_switches(pars, file_size).c_str());
  return exit_ok;
}
