
/*
 * Converts, calibrates and renders frames held in the caller's memory. Each public function runs
 * an unguarded counterpart inside without_exceptions, and that counterpart checks sizes, pointers
 * and options before it writes to the caller's buffer. Raw frames then go through the band engine
 * into a plane, while a mosaic or an RGB plane already in memory is changed in place. When
 * calibration refuses a master, the result is bad_master, and two strings carry its name and the
 * reason back to the caller.
 */
#include <cmath>

#include "calib/calibrate.h"
#include "color/pattern.h"
#include "color/render.h"
#include "common/guard.h"
#include "common/sizes.h"
#include "convert/bands.h"
#include "raw/reader.h"

namespace cmyg2psd {

namespace {

const char* kind_name(TMasterKind kind) {
  switch (kind) {
    case TMasterKind::bias: return "bias";
    case TMasterKind::dark: return "dark";
    case TMasterKind::flat: return "flat";
    case TMasterKind::hot_pixels: return "hot pixels";
  }
  return "";
}

// The calibration of planes for a width x height frame of filters (a frame
// that passed frame_sizes): ok or bad_master.
TResult settle_planes(const TCalibrationPlanes& planes, int32_t width, int32_t height, const int (&filters)[4],
                      TCalibration& calibration, std::string& master, std::string& reason) {
  // Both sides are widened before the multiplication, so the product is never formed in 32 bits.
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  TMasters masters;
  // Ties each caller's array to the plane of masters it fills. The plane member is a reference, so
  // the assign below lands in masters itself. The order decides which fault is reported when
  // several arrays hold one.
  const struct {
    const float* values;
    TPlane& plane;
    TMasterKind kind;
  } each[] = {{planes.bias, masters.bias, TMasterKind::bias},
              {planes.dark, masters.dark, TMasterKind::dark},
              {planes.flat, masters.flat, TMasterKind::flat}};
  for (const auto& m : each) {
    // A null array means this master was not given; its plane stays as constructed.
    if (!m.values) continue;
    for (size_t i = 0; i < n; ++i)
      if (!std::isfinite(m.values[i])) {
        master = kind_name(m.kind);
        // The index is row-major: at width 640, i = 1283 is column 3 (1283 % 640) of row 2 (1283 /
        // 640).
        reason = "holds a value that is not a finite number at column " + std::to_string(i % static_cast<size_t>(width)) +
                 ", row " + std::to_string(i / static_cast<size_t>(width));
        return TResult::bad_master;
      }
    m.plane.assign(m.values, m.values + n);
  }
  std::vector<uint32_t> listed;
  // Coordinates in planes.hot count only in the listed mode; otherwise they are neither checked
  // nor used.
  if (planes.hot_pixels == THotPixels::listed)
    for (const auto& xy : planes.hot) {
      // This must come before the index is formed. At width 640, pixel 640 2 would give 2 * 640 +
      // 640 = 1920, which is column 0 of row 3, and a negative coordinate would wrap in the cast
      // to unsigned.
      if (xy[0] < 0 || xy[1] < 0 || xy[0] >= width || xy[1] >= height) {
        master = kind_name(TMasterKind::hot_pixels);
        reason = "pixel " + std::to_string(xy[0]) + " " + std::to_string(xy[1]) + " lies outside the frame of " +
                 std::to_string(width) + " x " + std::to_string(height);
        return TResult::bad_master;
      }
      // Row-major like the planes: pixel 3 2 at width 640 becomes 1283. A pixel listed twice is
      // passed on twice.
      listed.push_back(static_cast<uint32_t>(xy[1]) * static_cast<uint32_t>(width) + static_cast<uint32_t>(xy[0]));
    }
  TMasterKind which = TMasterKind::bias;
  if (settle_calibration(masters, width, height, filters, planes.dark_scale, planes.hot_pixels, std::move(listed),
                         calibration, which, reason))
    return TResult::ok;
  master = kind_name(which);
  return TResult::bad_master;
}

// Every check and the settling of the masters come before calibrate_rows, so a refusal leaves the
// mosaic as it was.
TResult calibrate_mosaic_unguarded(uint16_t* mosaic, int32_t width, int32_t height, const char (&cfa_pattern)[4],
                                   const TCalibrationPlanes& planes, std::string& master, std::string& reason) {
  TFrameSizes sizes;
  if (width < 1 || height < 1 || !frame_sizes(width, height, sizes)) return TResult::invalid_frame_size;
  // An infinite or NaN scale is a bad argument, not a bad master, and is refused even when no dark
  // plane is given.
  if (!mosaic || !std::isfinite(planes.dark_scale)) return TResult::bad_argument;
  int filters[4];
  if (!decode_pattern(cfa_pattern, filters)) return TResult::invalid_pattern;
  TCalibration calibration;
  const TResult settled = settle_planes(planes, width, height, filters, calibration, master, reason);
  if (settled != TResult::ok) return settled;
  // The samples are taken as they are, so a value above 12 bits is clamped
  // like any other.
  calibrate_rows(calibration, mosaic, 0, height);
  return TResult::ok;
}

// The common path of the three convert_frame overloads; a null planes means no calibration was
// asked for, and then master and reason are not touched.
TResult convert_frame_unguarded(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, int mode,
                                const TCmygMatrix& matrix, const TRenderOptions& rendered,
                                const TCalibrationPlanes* planes, TRgb16* rgb, uint64_t rgb_capacity, unsigned threads,
                                std::string& master, std::string& reason) {
  // In memory no format applies: a depth of 0 is 16.
  const TResult render_check = check_render(rendered, TFormat::psd);
  if (render_check != TResult::ok) return render_check;
  const TRenderOptions render = effective_render(rendered, TFormat::psd);
  // A null raw passes here when raw_size is 0; whether the fields fit is then for fields_fit to
  // say.
  if (mode < 0 || mode > last_mode || !rgb || (!raw && raw_size > 0)) return TResult::bad_argument;
  // In memory only the 32-bit rule holds; no format's limit applies yet.
  TFrameSizes sizes;
  if (pars.width < 1 || pars.height < 1 || !frame_sizes(pars.width, pars.height, sizes))
    return TResult::invalid_frame_size;
  // The capacity counts pixels, not bytes: a 640 x 480 frame needs 307200 entries of TRgb16. A
  // larger buffer is accepted.
  if (rgb_capacity < sizes.pixels) return TResult::bad_argument;
  // No descriptor, only the pointer: the reverse of the source that convert_file builds.
  const TRawSource source{-1, raw, raw_size};
  if (!fields_fit(pars, raw_size)) return TResult::cannot_read;
  TModeSetup setup;
  // Set up before the calibration, which takes the decoded filters from setup.pattern.
  if (!setup_mode(mode, pars, matrix, setup)) return TResult::invalid_pattern;

  // Declared outside the branch, as rendering is below, so that both last until convert_into_plane
  // has returned: the stages are built from them.
  TCalibration calibration;
  if (planes) {
    if (!std::isfinite(planes->dark_scale)) return TResult::bad_argument;
    const TResult settled = settle_planes(*planes, pars.width, pars.height, setup.pattern.filters, calibration,
                                          master, reason);
    if (settled != TResult::ok) return settled;
  }
  TRenderState rendering;
  TStages stages;
  stages.mosaic = calibration_stage(calibration);
  if (render.rendering == TRendering::display) {
    start_render(render, rendering);
    // The estimates take the mosaic stage too, so balance and exposure are judged on calibrated
    // samples. They must be in rendering before render_stage makes the RGB stage from it.
    if (!estimate_render(source, pars, setup, render.auto_balance, render.auto_exposure, rendering, &stages.mosaic))
      return TResult::cannot_read;
    stages.rgb = render_stage(rendering);
  }
  // The size of a failed allocation is dropped here; the caller learns only no_memory.
  uint64_t failed = 0;
  return convert_into_plane(source, pars, setup, stages, rgb, threads, failed);
}

// The samples the engine gives in each pixel, one a pixel, into a plane in
// memory.
struct TSamplePlane {
  uint16_t* plane;
  size_t width;
};

// Stores count rows from row y straight at their place in the plane, leaving the slot arguments
// unused. Since the place depends on y alone, bands may arrive in any order. At width 640, y = 16
// and count = 8 fill 5120 samples from index 10240.
void pack_samples(void* context, const TRgb16* pixels, const TBandSlots&, uint8_t*, int32_t, int32_t y,
                  int32_t count) {
  const TSamplePlane& s = *static_cast<const TSamplePlane*>(context);
  uint16_t* out = s.plane + static_cast<size_t>(y) * s.width;
  const size_t n = static_cast<size_t>(count) * s.width;
  // In samples mode the one sample of a pixel is read from r; g and b are ignored.
  for (size_t i = 0; i < n; ++i) out[i] = pixels[i].r;
}

TResult convert_mosaic_unguarded(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, uint16_t* plane,
                                 uint64_t plane_capacity, unsigned threads) {
  if (!plane || (!raw && raw_size > 0)) return TResult::bad_argument;
  TFrameSizes sizes;
  if (pars.width < 1 || pars.height < 1 || !frame_sizes(pars.width, pars.height, sizes))
    return TResult::invalid_frame_size;
  // Counted in samples, one for each pixel of the frame.
  if (plane_capacity < sizes.pixels) return TResult::bad_argument;
  const TRawSource source{-1, raw, raw_size};
  if (!fields_fit(pars, raw_size)) return TResult::cannot_read;
  TModeSetup setup;
  if (!setup_samples(pars, setup)) return TResult::invalid_pattern;
  // Through the engine, mosaic stage and all, as --mosaic writes it.
  TSamplePlane state{plane, static_cast<size_t>(pars.width)};
  TSink sink;
  sink.context = &state;
  sink.pack = pack_samples;
  // The sink is filled in first because the plan depends on its shape, and the buffers must come
  // from the same plan that run_bands is given.
  const TBandPlan plan = plan_bands(pars, sink, threads, mode_context_rows(samples_mode));
  TBandBuffers buffers;
  uint64_t failed = 0;
  if (!allocate_bands(plan, buffers, failed)) return TResult::no_memory;
  return run_bands(source, pars, setup, TStages{}, plan, buffers, sink);
}

TResult render_display_unguarded(TRgb16* rgb, uint64_t rgb_capacity, int32_t width, int32_t height,
                                 const TRenderOptions& rendered) {
  if (!rgb) return TResult::bad_argument;
  TRenderOptions render = effective_render(rendered, TFormat::psd);
  // Whatever rendering the caller named, this function runs the display one. It is set before
  // check_render so that the check judges the options really used.
  render.rendering = TRendering::display;
  const TResult render_check = check_render(render, TFormat::psd);
  if (render_check != TResult::ok) return render_check;
  TFrameSizes sizes;
  if (width < 1 || height < 1 || !frame_sizes(width, height, sizes)) return TResult::invalid_frame_size;
  if (rgb_capacity < sizes.pixels) return TResult::bad_argument;
  TRenderState state;
  start_render(render, state);
  // The estimates need the whole linear plane, so they are finished before render_rows starts to
  // overwrite it.
  estimate_render_plane(rgb, width, height, render.auto_balance, render.auto_exposure, state);
  render_rows(state, rgb, 0, height, width, nullptr, height);
  return TResult::ok;
}

}  // namespace

// Linear overload with default render options. The two strings only fill the parameters: with no
// calibration planes nothing is written to them.
TResult convert_frame(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, int mode,
                      const TCmygMatrix& matrix, TRgb16* rgb, uint64_t rgb_capacity, unsigned threads) {
  const TRenderOptions linear;
  std::string master, reason;
  return without_exceptions([&] {
    return convert_frame_unguarded(raw, raw_size, pars, mode, matrix, linear, nullptr, rgb, rgb_capacity, threads,
                                   master, reason);
  });
}

TResult convert_frame(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, int mode,
                      const TCmygMatrix& matrix, const TRenderOptions& render, TRgb16* rgb, uint64_t rgb_capacity,
                      unsigned threads) {
  std::string master, reason;
  return without_exceptions([&] {
    return convert_frame_unguarded(raw, raw_size, pars, mode, matrix, render, nullptr, rgb, rgb_capacity, threads,
                                   master, reason);
  });
}

// The strings are not cleared here, so they are meaningful only when the result is bad_master.
TResult convert_frame(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, int mode,
                      const TCmygMatrix& matrix, const TRenderOptions& render, const TCalibrationPlanes* calibration,
                      TRgb16* rgb, uint64_t rgb_capacity, unsigned threads, std::string& master,
                      std::string& reason) {
  return without_exceptions([&] {
    return convert_frame_unguarded(raw, raw_size, pars, mode, matrix, render, calibration, rgb, rgb_capacity, threads,
                                   master, reason);
  });
}

// No capacity is passed: the mosaic and each plane given must hold width x height values.
TResult calibrate_mosaic(uint16_t* mosaic, int32_t width, int32_t height, const char (&cfa_pattern)[4],
                         const TCalibrationPlanes& planes, std::string& master, std::string& reason) {
  return without_exceptions(
      [&] { return calibrate_mosaic_unguarded(mosaic, width, height, cfa_pattern, planes, master, reason); });
}

TResult convert_mosaic(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, uint16_t* plane,
                       uint64_t plane_capacity, unsigned threads) {
  return without_exceptions(
      [&] { return convert_mosaic_unguarded(raw, raw_size, pars, plane, plane_capacity, threads); });
}

TResult render_display(TRgb16* rgb, uint64_t rgb_capacity, int32_t width, int32_t height,
                       const TRenderOptions& render) {
  return without_exceptions([&] { return render_display_unguarded(rgb, rgb_capacity, width, height, render); });
}

}  // namespace cmyg2psd
