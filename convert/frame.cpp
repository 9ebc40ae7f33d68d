
#include "color/render.h"
#include "common/guard.h"
#include "common/sizes.h"
#include "convert/bands.h"
#include "raw/reader.h"

namespace cmyg2psd {

namespace {

TResult convert_frame_unguarded(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, int mode,
                                const TCmygMatrix& matrix, const TRenderOptions& rendered, TRgb16* rgb,
                                uint64_t rgb_capacity, unsigned threads) {
  // In memory no format applies: a depth of 0 is 16.
  const TResult render_check = check_render(rendered, TFormat::psd);
  if (render_check != TResult::ok) return render_check;
  const TRenderOptions render = effective_render(rendered, TFormat::psd);
  if (mode < 0 || mode > last_mode || !rgb || (!raw && raw_size > 0)) return TResult::bad_argument;
  // In memory only the 32-bit rule holds; no format's limit applies yet.
  TFrameSizes sizes;
  if (pars.width < 1 || pars.height < 1 || !frame_sizes(pars.width, pars.height, sizes))
    return TResult::invalid_frame_size;
  if (rgb_capacity < sizes.pixels) return TResult::bad_argument;
  const TRawSource source{-1, raw, raw_size};
  if (!fields_fit(pars, raw_size)) return TResult::cannot_read;
  TModeSetup setup;
  if (!setup_mode(mode, pars, matrix, setup)) return TResult::invalid_pattern;

  TRenderState rendering;
  TStages stages;
  if (render.rendering == TRendering::display) {
    start_render(render, rendering);
    if (!estimate_render(source, pars, setup, render.auto_balance, render.auto_exposure, rendering))
      return TResult::cannot_read;
    stages.rgb = render_stage(rendering);
  }
  uint64_t failed = 0;
  return convert_into_plane(source, pars, setup, stages, rgb, threads, failed);
}

// The samples the engine gives in each pixel, one a pixel, into a plane in
// memory.
struct TSamplePlane {
  uint16_t* plane;
  size_t width;
};

void pack_samples(void* context, const TRgb16* pixels, const TBandSlots&, uint8_t*, int32_t, int32_t y,
                  int32_t count) {
  const TSamplePlane& s = *static_cast<const TSamplePlane*>(context);
  uint16_t* out = s.plane + static_cast<size_t>(y) * s.width;
  const size_t n = static_cast<size_t>(count) * s.width;
  for (size_t i = 0; i < n; ++i) out[i] = pixels[i].r;
}

TResult convert_mosaic_unguarded(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, uint16_t* plane,
                                 uint64_t plane_capacity, unsigned threads) {
  if (!plane || (!raw && raw_size > 0)) return TResult::bad_argument;
  TFrameSizes sizes;
  if (pars.width < 1 || pars.height < 1 || !frame_sizes(pars.width, pars.height, sizes))
    return TResult::invalid_frame_size;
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
  render.rendering = TRendering::display;
  const TResult render_check = check_render(render, TFormat::psd);
  if (render_check != TResult::ok) return render_check;
  TFrameSizes sizes;
  if (width < 1 || height < 1 || !frame_sizes(width, height, sizes)) return TResult::invalid_frame_size;
  if (rgb_capacity < sizes.pixels) return TResult::bad_argument;
  TRenderState state;
  start_render(render, state);
  estimate_render_plane(rgb, width, height, render.auto_balance, render.auto_exposure, state);
  render_rows(state, rgb, 0, height, width, nullptr, height);
  return TResult::ok;
}

}  // namespace

TResult convert_frame(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, int mode,
                      const TCmygMatrix& matrix, TRgb16* rgb, uint64_t rgb_capacity, unsigned threads) {
  const TRenderOptions linear;
  return without_exceptions(
      [&] { return convert_frame_unguarded(raw, raw_size, pars, mode, matrix, linear, rgb, rgb_capacity, threads); });
}

TResult convert_frame(const uint8_t* raw, uint64_t raw_size, const TFramePars& pars, int mode,
                      const TCmygMatrix& matrix, const TRenderOptions& render, TRgb16* rgb, uint64_t rgb_capacity,
                      unsigned threads) {
  return without_exceptions(
      [&] { return convert_frame_unguarded(raw, raw_size, pars, mode, matrix, render, rgb, rgb_capacity, threads); });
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
