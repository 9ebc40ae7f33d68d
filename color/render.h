#pragma once

// The display rendering: the interpolated linear samples turned into a
// picture ready for any screen, as an RGB-row stage of the band engine.
// In order: white balance, exposure, highlights, the sRGB transfer curve.

#include <array>
#include <cstdint>
#include <vector>

#include "color/interpolate.h"
#include "common/frame_pars.h"
#include "raw/reader.h"

namespace cmyg2psd {

// The sample level at which the sensor clips (12 bits).
constexpr uint16_t clip_sample = 4095;

// What one rendering applies, settled once per frame; the rows of any band
// are then rendered on their own, on any thread.
struct TRenderState {
  std::array<double, 3> balance{1.0, 1.0, 1.0};  // multipliers of r, g, b
  double gain = 1.0;                              // exposure: linear 65535 becomes gain
  int depth = 16;                                 // 8: values 0..255, 16: 0..65535
  // The encoded value of each 16-bit step of linear light 0..1, rounded to
  // the depth: one lookup a channel.
  std::vector<uint16_t> curve;
};

// The sRGB transfer curve: linear light 0..1 to the encoded value 0..1.
double srgb_encode(double linear);

// Settles the state's curve and depth; balance and gain as given.
void prepare_render(TRenderState& state, int depth);

// The light of a highlight: how far a pixel is rendered towards neutral,
// 0 (not at all) to 1 (neutral), from the largest sample around it.
double highlight_weight(uint16_t largest_sample);

struct TMosaicStage;

// Estimates the white balance and the exposure of a frame from a spread of
// its rows, converted by the mode: see render.cpp for the method. Only the
// quantities asked for (auto_balance, auto_exposure) are changed; the
// exposure is estimated after the balance in state. False when the rows
// cannot be read.
// The rows go through mosaic first, when it is given.
bool estimate_render(const TRawSource& source, const TFramePars& pars, const TModeSetup& setup, bool auto_balance,
                     bool auto_exposure, TRenderState& state, const TMosaicStage* mosaic = nullptr);

// The same from a plane already converted, which tells nothing of clipped
// samples: its highlights are not known.
void estimate_render_plane(const TRgb16* rgb, int32_t width, int32_t height, bool auto_balance, bool auto_exposure,
                           TRenderState& state);

// Renders count rows of width pixels in place. mosaic holds the sample
// rows of these pixels and the row above and below wherever they lie in
// the frame (height rows), or is null where the samples are not known.
void render_rows(const TRenderState& state, TRgb16* rows, int32_t first, int32_t count, int32_t width,
                 const TSampleRows* mosaic, int32_t height);

// The largest exposure gain auto exposure gives: 16, four stops.
constexpr double max_auto_gain = 16.0;

}  // namespace cmyg2psd

namespace cmyg2psd {

// The options as they apply to a format: a JPEG is always rendered for
// display, and depth 0 is the format's own.
TRenderOptions effective_render(const TRenderOptions& render, TFormat format);

// The stage that renders rows with state, which must outlive the run.
struct TRgbStage;
TRgbStage render_stage(const TRenderState& state);

// The state of a display rendering as the options ask, its estimates still
// to be made (auto balance and exposure).
void start_render(const TRenderOptions& render, TRenderState& state);

}  // namespace cmyg2psd
