#pragma once

// cmyg2psd: turns one raw frame of an interlaced CCD sensor with a cyan,
// magenta, yellow and green filter mosaic into a 16-bit RGB picture.
//
// Plain records, result codes and free functions. Nothing here prints or
// keeps state between calls: every setting of one conversion is passed in,
// so any number of conversions may run one after another or at once on
// different threads.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmyg2psd/version.h"

namespace cmyg2psd {

// ---- Frame parameters ----------------------------------------------------

struct TFieldPars {
  int32_t offset;  // byte position of the field's first packed sample
  int32_t rows;
};

// Frame geometry. A member whose 32 bits are all set is "not given";
// cfa_pattern is not given while its first byte is 0xFF.
struct TFramePars {
  int32_t width;
  int32_t height;
  uint32_t file_size;
  char cfa_pattern[4];  // no terminator
  TFieldPars field[2];
};
static_assert(sizeof(TFramePars) == 32, "TFramePars must be 32 bytes");

constexpr int32_t not_given = -1;

inline bool is_given(int32_t value) { return value != not_given; }
inline bool is_pattern_given(const char (&pattern)[4]) {
  return static_cast<unsigned char>(pattern[0]) != 0xFF;
}

// A record with every member not given, as the command line starts it.
TFramePars no_frame_pars();

// The built-in geometries, looked up by exact input size.
extern const TFramePars default_pars[2];

// The built-in row for a file of this size, or null.
const TFramePars* find_default_pars(uint64_t input_size);

// row with every given member of options put over it; file_size stays the
// row's.
TFramePars merge_frame_pars(const TFramePars& row, const TFramePars& options);

// One output pixel.
struct TRgb16 {
  uint16_t r;
  uint16_t g;
  uint16_t b;
};
static_assert(sizeof(TRgb16) == 6, "TRgb16 must be packed as three 16-bit values");

// ---- Results -------------------------------------------------------------

// Every way a call can end. result_message and format_result below give
// the command line's message of each; the library itself prints nothing.
enum class TResult {
  ok,
  cannot_open_input,
  // No built-in row matched and this value was not given.
  unknown_width,
  unknown_height,
  unknown_pattern,
  unknown_offset0,
  unknown_rows0,
  unknown_offset1,
  unknown_rows1,
  invalid_frame_size,  // below 1, above the format's limit, or beyond 32 bits
  overwrite_input,     // the output names the input file
  not_a_picture,       // the output exists and holds something else
  no_memory,
  cannot_read,      // the fields are not in the raw data, or it changed
  invalid_pattern,  // a pattern letter other than C, M, Y, G
  cannot_open_output,
  cannot_write,
  bad_argument,  // a mode, format or plane the call cannot take
  linear_8_bit,  // 8 bits asked for linear light, which would band
  bad_depth,     // a depth the format cannot hold (JPEG: 8 only)
  bad_master,        // a calibration master or hot-pixel list refused: TMessageValues' master and reason
  mosaic_refused,    // --mosaic with JPEG, a display rendering or 8 bits
  compress_refused,  // --compress=deflate for a format other than TIFF and FITS
};

// Looks input_size up in default_pars and merges option_pars over a found
// row; with no row, all seven values must come from option_pars. Gives ok
// or the first unknown_* value that is missing.
TResult settle_frame_pars(uint64_t input_size, const TFramePars& option_pars, TFramePars& pars);

// The printf format of a failed result's message as the command line prints
// it, "error: " to the line end; the write failure names the format. Null
// for ok and for a value outside the enumeration.
enum class TFormat;
const char* result_message(TResult result, TFormat format);

// What a result's message names; each message takes only its own values.
struct TMessageValues {
  const char* input = "";   // cannot_open_input
  const char* output = "";  // overwrite_input, not_a_picture, cannot_open_output
  int32_t width = 0;        // invalid_frame_size
  int32_t height = 0;
  uint64_t failed_allocation = 0;  // no_memory, printed in 32 bits
  TFormat format{};                // cannot_write and bad_argument; psd by default
  const char* master = "";         // bad_master: the file (or the master's kind)
  const char* reason = "";         // bad_master: what is wrong with it
};

// result_message filled with the values; empty for ok.
std::string format_result(TResult result, const TMessageValues& values);

// ---- Colour matrix -------------------------------------------------------

// Rows R, G, B; columns by filter index G, M, C, Y.
using TCmygMatrix = std::array<std::array<float, 4>, 3>;

// The matrix one conversion uses: the stored least-squares matrix when
// use_lsq_matrix is set, else the one computed from the filter responses;
// either scaled so its largest coefficient is 4.
TCmygMatrix settle_matrix(bool use_lsq_matrix);

// ---- Output formats ------------------------------------------------------

enum class TFormat { psd, tiff, png, jpeg, fits };

// The format of a name, in any case: "psd", "tiff" or "tif", "png", "jpeg"
// or "jpg", "fits", "fit" or "fts". False for any other.
bool format_named(const char* name, TFormat& format);

// The format an output name asks for by its ending: ".tif", ".tiff",
// ".png", ".jpg", ".jpeg", ".fit", ".fits" or ".fts", in any case. False
// for any other name, which gets a PSD.
bool format_of_output_name(const char* name, TFormat& format);

// "psd", "tiff", "png", "jpeg" or "fits"; null for a value outside the enumeration.
const char* format_name(TFormat format);

// The largest width or height of a version-1 PSD.
constexpr int32_t max_psd_side = 30000;

// Whether a frame of width x height can be converted into this format:
// both at least 1, the RGB plane below 2^32 bytes, and within the format's
// own limits (for PSD each side at most max_psd_side). False for a format
// outside the enumeration.
bool frame_size_ok(int32_t width, int32_t height, TFormat format);

// ---- Rendering for display ----------------------------------------------

// Linear: the samples as the modes give them, linear light filling about a
// quarter of 16 bits. Display: white balance, exposure, clean highlights
// and the sRGB curve, a picture ready for any screen.
enum class TRendering { linear, display };

struct TRenderOptions {
  TRendering rendering = TRendering::linear;
  // The white balance: estimated from the frame, or these multipliers of
  // r, g and b ({1, 1, 1} for none).
  bool auto_balance = true;
  std::array<double, 3> balance{1.0, 1.0, 1.0};
  // The exposure: estimated from the frame, or 2^exposure_ev times the
  // linear samples (65535 is white).
  bool auto_exposure = true;
  double exposure_ev = 0.0;
  int depth = 0;     // bits a sample: 8 (display only) or 16; 0 the format's own (JPEG 8, others 16)
  int quality = 92;  // JPEG quality, 1 to 100
};

// Whether the options can be carried out for this format (a JPEG is always
// a display rendering): ok, bad_argument (a multiplier that is not finite
// and above 0, an exposure that is not finite, a depth other than 0, 8 or
// 16, a quality outside 1..100), linear_8_bit or bad_depth.
TResult check_render(const TRenderOptions& render, TFormat format);

// The ICC profile of sRGB (Little CMS's own), which a display rendering
// carries. The same bytes on every call.
std::vector<uint8_t> srgb_profile();

// ---- Calibration ---------------------------------------------------------

// Hot pixels: none filled, found in the dark master, or listed.
enum class THotPixels { none, automatic, listed };

// Masters in memory, for convert_frame and calibrate_mosaic: each width x
// height values, row-major, or null when not given.
struct TCalibrationPlanes {
  const float* bias = nullptr;
  const float* dark = nullptr;
  const float* flat = nullptr;
  double dark_scale = 1.0;  // k, which scales the dark less the bias
  THotPixels hot_pixels = THotPixels::none;
  std::vector<std::array<int32_t, 2>> hot;  // with listed: x (column), y (row), from 0
};

// Calibrates a mosaic of width x height samples (row-major) in place:
// (raw - bias - k (dark - bias)) * mean_f(flat') / flat', flat' the flat
// less the bias, rounded and clamped to 0..4095, then hot pixels filled
// (see the manual page). Gives ok, bad_argument, invalid_frame_size,
// invalid_pattern or bad_master with master naming the master's kind
// ("bias", "dark", "flat", "hot pixels") and reason what is wrong.
TResult calibrate_mosaic(uint16_t* mosaic, int32_t width, int32_t height, const char (&cfa_pattern)[4],
                         const TCalibrationPlanes& planes, std::string& master, std::string& reason);

// Masters read and checked once for many file conversions: the same cache
// in the options of every frame of a batch, and the masters are read for
// the first frame and again only for a frame of another geometry. Safe to
// share between conversions running at once.
struct TCalibrationCache;
std::shared_ptr<TCalibrationCache> make_calibration_cache();

// The masters of a file conversion, with the settings they are used with:
// what the command line's --bias, --dark, --dark-scale, --flat and
// --hot-pixels give. A master is a raw frame of the input's geometry or a
// 2-D FITS image (16-bit or 32-bit float) of its width x height.
struct TCalibrationOptions {
  std::string bias;  // file names; empty: not given
  std::string dark;
  std::string flat;
  double dark_scale = 1.0;
  THotPixels hot_pixels = THotPixels::none;
  std::string hot_file;  // with listed
  std::shared_ptr<TCalibrationCache> cache;  // null: read for this conversion alone
};

// ---- Conversion in memory ------------------------------------------------

// Converts a whole raw file held in memory (raw_size bytes) into rgb, which
// has room for rgb_capacity pixels and receives pars.width x pars.height of
// them, row-major. mode is 0 (the mosaic), 1 (simple interpolation through
// the matrix), 2 (ccd.pdf formulas) or 3 (fine: luminance to the pixel,
// colour from the 2x2 cell's carriers, through the matrix). threads: 1 works on the calling
// thread, 0 picks a count for the machine; more than help are not started.
// Gives ok, bad_argument (mode, or rgb too small), invalid_frame_size,
// cannot_read, invalid_pattern or no_memory.
TResult convert_frame(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, int mode,
                      const TCmygMatrix& matrix, TRgb16* rgb, uint64_t rgb_capacity, unsigned threads = 1);

// The same, rendered as asked: with TRendering::display the pixels hold the
// display rendering, 0..65535 at depth 16 or 0..255 at depth 8.
TResult convert_frame(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, int mode,
                      const TCmygMatrix& matrix, const TRenderOptions& render, TRgb16* rgb, uint64_t rgb_capacity,
                      unsigned threads);

// The same, calibrated first with the masters in memory (null: none).
// Gives also bad_master, with master and reason as calibrate_mosaic's.
TResult convert_frame(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, int mode,
                      const TCmygMatrix& matrix, const TRenderOptions& render, const TCalibrationPlanes* calibration,
                      TRgb16* rgb, uint64_t rgb_capacity, unsigned threads, std::string& master,
                      std::string& reason);

// The display rendering of a linear plane already converted, in place.
// Its highlights are not known (the samples are gone), so only the white
// balance, the exposure and the curve apply. Gives ok, bad_argument or
// invalid_frame_size.
TResult render_display(TRgb16* rgb, uint64_t rgb_capacity, int32_t width, int32_t height,
                       const TRenderOptions& render);

// The sample plane itself, unpacked from a raw file held in memory as the
// conversion reads it (rows no field reaches hold 0), into plane, which has
// room for plane_capacity samples and receives pars.width x pars.height of
// them, row-major. The pattern is checked as for a conversion. Gives ok,
// bad_argument (plane too small), invalid_frame_size, cannot_read,
// invalid_pattern or no_memory.
TResult convert_mosaic(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, uint16_t* plane,
                       uint64_t plane_capacity, unsigned threads = 1);

// ---- Writing pictures ----------------------------------------------------

// Whether a picture carries its provenance (the program, the geometry, the
// mode, the matrix, the rendering and the input file): by_format as TIFF,
// PNG, JPEG and FITS do and a PSD does not, always, or never.
enum class TMetadata { by_format, always, never };

// An ICC profile of linear light: sRGB primaries, a D65 white and a linear
// tone curve. The same bytes on every call.
std::vector<uint8_t> linear_srgb_profile();

// Writes a 16-bit, 3-channel RGB PSD (version 1, raw data) of the plane to
// the stream, with the profile as its one image resource when it is not
// empty. False at the first short write. Neither flushes nor closes.
bool write_psd(FILE* output, const TRgb16* rgb, int32_t width, int32_t height,
               const std::vector<uint8_t>& profile = {});

// Writes the plane as a picture of the format into path, safely: a new
// file replaces the old one only once it is whole. Gives ok, bad_argument,
// invalid_frame_size, not_a_picture, cannot_open_output, no_memory or
// cannot_write.
// threads: as for convert_frame; 0 (the default) as many as help.
TResult write_picture(const char* path, const TRgb16* rgb, int32_t width, int32_t height, TFormat format,
                      bool profile, unsigned threads = 0);

// The same for a plane that holds what rendered says: a display rendering
// (0..255 at depth 8) gets the sRGB profile and the format's markings of
// it. A JPEG takes a display rendering of depth 8 only.
TResult write_picture(const char* path, const TRgb16* rgb, int32_t width, int32_t height, TFormat format,
                      bool profile, unsigned threads, const TRenderOptions& rendered);

// The same with the provenance as asked; of a plane it holds the program
// and the form alone (rendering, depth, a JPEG's quality). The overloads
// above write none.
TResult write_picture(const char* path, const TRgb16* rgb, int32_t width, int32_t height, TFormat format,
                      bool profile, unsigned threads, const TRenderOptions& rendered, TMetadata metadata);

// ---- Master frames ---------------------------------------------------------

enum class TMasterFrameKind { bias, dark, flat };
enum class TCombine { median, mean, sigma_clip };
// The centre sigma-clip measures distances from.
enum class TClipCentre { median, mean };
// The spread it measures them in: the standard deviation about the mean
// (divided by the count), or the median absolute deviation about the
// median times 1.482602218505602, which a lone outlier cannot inflate.
enum class TClipSpread { std, mad_std };

struct TMasterOptions {
  TMasterFrameKind kind = TMasterFrameKind::bias;  // a flat is scaled before it is combined
  TCombine combine = TCombine::median;
  double sigma = 3;       // sigma-clip: kept within centre +- sigma x standard deviation
  int iterations = 5;     // sigma-clip: at most this many rounds, 1 .. 100
  TClipCentre centre = TClipCentre::median;
  TClipSpread spread = TClipSpread::std;
};

// Combines count frames of width x height samples (frames[i] row-major)
// into master, sample by sample. A flat's frames are first each scaled to
// the mean of all the frames' medians. Gives ok, bad_argument (no frame, a
// bad size or option, a value that is not finite, or a flat whose median
// is not above 0; failed_frame then names the frame where it can) or
// no_memory.
TResult combine_master(const float* const* frames, size_t count, int32_t width, int32_t height,
                       const TMasterOptions& options, float* master, size_t* failed_frame = nullptr);

// ---- Converting one file into another ------------------------------------

struct TConvertOptions {
  TFramePars option_pars = no_frame_pars();
  int mode = 0;  // 0 .. 3 as for convert_frame
  bool use_lsq_matrix = false;
  unsigned threads = 0;  // 0: as many as help on this machine; 1: the calling thread
  TFormat format = TFormat::psd;
  bool profile = false;  // embed the picture's profile in a PSD too
  TRenderOptions render;  // a JPEG is always rendered for display
  // The sample plane itself, one 16-bit channel, instead of RGB: not for a
  // JPEG, a display rendering or 8 bits; mode and matrix do not apply.
  bool mosaic = false;
  // Lossless compression of a TIFF (Adobe Deflate) or a FITS (tiles); the
  // other formats refuse it.
  bool deflate = false;
  TMetadata metadata = TMetadata::by_format;
  TCalibrationOptions calibration;  // none by default
};

// What a file conversion has settled so far, for the caller's messages.
struct TFileConversion {
  uint64_t input_size = 0;
  bool found_default = false;
  TFramePars pars{};
  TCmygMatrix matrix{};
  uint64_t failed_allocation = 0;  // bytes asked for, with no_memory
  std::string temp_name;           // the named temporary file while it exists, else empty
  std::string master;              // with bad_master: the file refused
  std::string master_reason;       // and why
};

// The steps of convert_file, in the order they are reached.
enum class TStep {
  input_measured,  // input_size is known
  looked_up,       // found_default is known
  settled,         // pars and matrix are settled
  reading,
  interpolating,
  writing,          // the new output is open; temp_name names it if it has a name
  committing,       // the picture is whole and about to take the output's name
  temp_name_gone,   // the named temporary file is moved into place or removed
};

// Called at each step, on the calling thread.
struct TObserver {
  void (*step)(void* context, TStep step, const TFileConversion& conversion) = nullptr;
  void* context = nullptr;
};

// Converts the raw file input into the picture output: every check, then
// the conversion, then the safe replacement of the output. Gives ok or the
// first failure; conversion holds what the messages need.
TResult convert_file(const char* input, const char* output, const TConvertOptions& options,
                     TFileConversion& conversion, const TObserver& observer = {});

// The input name with its extension replaced by ".PSD", ".TIF" or ".PNG".
std::string derive_output_name(const char* input_name, TFormat format = TFormat::psd);

}  // namespace cmyg2psd
