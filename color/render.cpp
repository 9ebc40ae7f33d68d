#include "color/render.h"

#include <algorithm>
#include <cmath>

#include "color/matrix.h"
#include "common/buff.h"
#include "common/simd.h"
#include "convert/sink.h"

namespace cmyg2psd {

namespace {

// A highlight fades towards neutral from this sample level on, and is
// neutral once a sample around it reaches clipping: 95 % of the 12 bits.
constexpr double highlight_knee = 3900.0;

// The statistics look at no more than this many rows and columns, spread
// evenly over the frame: enough for a robust estimate, a few hundred
// kilobytes whatever the frame.
constexpr int32_t sampled_rows = 64;
constexpr int32_t sampled_columns = 256;

// The auto exposure maps the luminance below which this share of the
// pixels lies to near white, the highlights left out: they are rendered
// neutral at their own level, and at white once they reach it.
constexpr double exposure_percentile = 0.995;
constexpr double near_white = 0.98;

// A pixel counts for the white balance when its luminance is above this
// share of the brightest such pixel's: near-black ones are mostly noise.
constexpr double near_black = 0.02;
// How near neutral a balanced pixel must be to count, as the distance of
// its (r, g) chromaticity from (1/3, 1/3): for scoring a light, and in each
// round that refines one.
constexpr double score_radius = 0.02;
constexpr double refine_radii[] = {0.08, 0.03, 0.01};
// The lights on the loci that are tried, evenly spaced in the logarithm,
// and the histogram they are scored on: bins of log chromaticity over
// -4..4 (a factor of 55 either way), a light scored on the light within
// two bins of its own, about the score radius near neutral.
constexpr double locus_first = 2000, locus_last = 12000;
constexpr int locus_steps = 120;
constexpr double log_chroma_span = 4.0;
constexpr double log_chroma_bin = 0.04;
constexpr int locus_window = 2;
// A round keeps its result only with at least this share of the pixels.
constexpr double enough_neutral = 0.01;

double luminance(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }

// One sampled pixel: its linear r, g, b and the largest sample around it.
struct TSampled {
  float r, g, b;
  uint16_t largest;
};

// The largest sample of the 3 x 3 window around (x, y), within the frame.
uint16_t largest_around(const TSampleRows& mosaic, int32_t x, int32_t y, int32_t width, int32_t height) {
  uint16_t m = 0;
  for (int32_t yy = std::max(0, y - 1); yy <= std::min(height - 1, y + 1); ++yy) {
    const uint16_t* row = mosaic.data + static_cast<size_t>(yy - mosaic.first) * static_cast<size_t>(width);
    for (int32_t xx = std::max(0, x - 1); xx <= std::min(width - 1, x + 1); ++xx) m = std::max(m, row[xx]);
  }
  return m;
}

// The colour of light on the blackbody locus below 4000 K and on the
// daylight locus above (D65 at 6504 K), as linear sRGB with green 1: the
// illuminants a frame is likely to have been taken under.
std::array<double, 3> locus_light(double kelvin) {
  const double t = kelvin, t2 = t * t, t3 = t2 * t;
  double x, y;
  if (t < 4000) {
    // Kim et al.'s cubic fit of the Planckian locus.
    x = -0.2661239e9 / t3 - 0.2343589e6 / t2 + 0.8776956e3 / t + 0.179910;
    y = t < 2222 ? -1.1063814 * x * x * x - 1.34811020 * x * x + 2.18555832 * x - 0.20219683
                 : -0.9549476 * x * x * x - 1.37418593 * x * x + 2.09137015 * x - 0.16748867;
  } else {
    // The CIE daylight locus.
    x = t <= 7000 ? -4.6070e9 / t3 + 2.9678e6 / t2 + 0.09911e3 / t + 0.244063
                  : -2.0064e9 / t3 + 1.9018e6 / t2 + 0.24748e3 / t + 0.237040;
    y = -3.000 * x * x + 2.870 * x - 0.275;
  }
  const double X = x / y, Z = (1 - x - y) / y;
  // XYZ to linear sRGB (IEC 61966-2-1).
  const double r = 3.2406 * X - 1.5372 - 0.4986 * Z;
  const double g = -0.9689 * X + 1.8758 + 0.0415 * Z;
  const double b = 0.0557 * X - 0.2040 + 1.0570 * Z;
  return {r / g, 1.0, b / g};
}

// How the mode renders a flat light of this colour (linear sRGB, green 1)
// through the sensor's filters, green 1: the colour a neutral surface
// takes under that light in this mode's output, where the light is to be
// found. A 4 x 4 plane of the filters' samples, its middle 2 x 2 averaged.
std::array<double, 3> mode_light(const TModeSetup& setup, const std::array<double, 3>& light) {
  // A level well inside 12 bits, where no sample clips.
  constexpr double level = 1500.0;
  const double peak = std::max({light[0], light[1], light[2]});
  uint16_t plane[16];
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const int f = setup.pattern.filters[2 * (y % 2) + x % 2];
      double v = 0;
      for (int c = 0; c < 3; ++c) v += filter_response[static_cast<size_t>(f)][static_cast<size_t>(c)] * light[c];
      plane[4 * y + x] = static_cast<uint16_t>(std::lround(std::min(4095.0, level * v / peak)));
    }
  TModeSetup small = setup;
  small.width = 4;
  small.height = 4;
  TRgb16 out[16];
  interpolate_rows(small, TSampleRows{plane, 0}, out, 0, 4);
  std::array<double, 3> sum{0, 0, 0};
  for (const int i : {5, 6, 9, 10}) {
    sum[0] += out[i].r;
    sum[1] += out[i].g;
    sum[2] += out[i].b;
  }
  if (sum[1] <= 0) return {1.0, 1.0, 1.0};
  return {sum[0] / sum[1], 1.0, sum[2] / sum[1]};
}

// The distance of a colour balanced by light from neutral, in (r, g)
// chromaticity; negative when it has no light.
double off_neutral(const TSampled& p, const std::array<double, 3>& light) {
  const double r = p.r / light[0], g = p.g / light[1], b = p.b / light[2];
  const double sum = r + g + b;
  if (sum <= 0) return -1;
  const double cr = r / sum - 1.0 / 3.0, cg = g / sum - 1.0 / 3.0;
  return std::sqrt(cr * cr + cg * cg);
}

// The light of the pixels that light balances to within radius of
// neutral, their luminance summed; false when there are too few of them.
bool neutral_light(const std::vector<const TSampled*>& valid, const std::array<double, 3>& light, double radius,
                   std::array<double, 3>& mean, double& weight) {
  std::array<double, 3> sum{0, 0, 0};
  size_t kept = 0;
  weight = 0;
  for (const TSampled* p : valid) {
    const double d = off_neutral(*p, light);
    if (d < 0 || d > radius) continue;
    sum[0] += p->r;
    sum[1] += p->g;
    sum[2] += p->b;
    weight += luminance(p->r, p->g, p->b);
    ++kept;
  }
  if (kept == 0 || sum[1] <= 0) return false;
  mean = {sum[0] / sum[1], 1.0, sum[2] / sum[1]};
  return static_cast<double>(kept) >= enough_neutral * static_cast<double>(valid.size());
}

// A light refined from seed: in each round, the mean light of the pixels
// it balances to near neutral, nearer each round.
std::array<double, 3> refined(const std::vector<const TSampled*>& valid, std::array<double, 3> light) {
  for (const double radius : refine_radii) {
    std::array<double, 3> mean;
    double weight;
    if (!neutral_light(valid, light, radius, mean, weight)) break;
    light = mean;
  }
  return light;
}

// How much light a light balances to near neutral.
double neutral_score(const std::vector<const TSampled*>& valid, const std::array<double, 3>& light) {
  std::array<double, 3> mean;
  double weight = 0;
  neutral_light(valid, light, score_radius, mean, weight);
  return weight;
}

// The white balance of the sampled pixels, G kept at 1. Two estimates of
// the light are refined, and the one that balances more light (pixels
// weighted by their luminance) to near neutral is taken: the light on the
// blackbody and daylight loci from 2000 K to 12000 K, as the mode renders
// it through the sensor's filters, that does so best,
// and the mean colour of the pixels (a grey world). Each is refined in
// rounds on the pixels it balances to near neutral, nearer each round, so
// a light off the loci is met too. Only pixels neither near clipping nor
// near black take part.
std::array<double, 3> estimate_balance(const std::vector<TSampled>& pixels, const TModeSetup* setup) {
  std::vector<const TSampled*> valid;
  double brightest = 0;
  for (const TSampled& p : pixels)
    if (p.largest < highlight_knee) brightest = std::max(brightest, luminance(p.r, p.g, p.b));
  for (const TSampled& p : pixels)
    if (p.largest < highlight_knee && luminance(p.r, p.g, p.b) > near_black * brightest && p.r > 0 && p.g > 0 &&
        p.b > 0)
      valid.push_back(&p);
  if (valid.empty()) return {1.0, 1.0, 1.0};

  // The light on the loci is chosen on a histogram of the pixels' log
  // chromaticity (log r/g, log b/g), weighted by their luminance: a light
  // moves every pixel's there by the same step, so the light near which
  // most light lies is read off summed areas, whatever the pixel count.
  constexpr int bins = 2 * static_cast<int>(log_chroma_span / log_chroma_bin);
  std::vector<double> area(static_cast<size_t>((bins + 1) * (bins + 1)), 0.0);
  auto bin_of = [](double v) {
    const double at = (v + log_chroma_span) / log_chroma_bin;
    return at < 0 ? -1 : at >= bins ? bins : static_cast<int>(at);
  };
  for (const TSampled* p : valid) {
    const int i = bin_of(std::log(p->r / p->g)), j = bin_of(std::log(p->b / p->g));
    if (i < 0 || j < 0 || i >= bins || j >= bins) continue;
    area[static_cast<size_t>((i + 1) * (bins + 1) + j + 1)] += luminance(p->r, p->g, p->b);
  }
  for (int i = 1; i <= bins; ++i)
    for (int j = 1; j <= bins; ++j)
      area[static_cast<size_t>(i * (bins + 1) + j)] += area[static_cast<size_t>((i - 1) * (bins + 1) + j)] +
                                                       area[static_cast<size_t>(i * (bins + 1) + j - 1)] -
                                                       area[static_cast<size_t>((i - 1) * (bins + 1) + j - 1)];
  auto summed = [&](int i0, int j0, int i1, int j1) {  // bins i0 <= i < i1, j0 <= j < j1
    i0 = std::clamp(i0, 0, bins), i1 = std::clamp(i1, 0, bins), j0 = std::clamp(j0, 0, bins), j1 = std::clamp(j1, 0, bins);
    const auto at = [&](int i, int j) { return area[static_cast<size_t>(i * (bins + 1) + j)]; };
    return at(i1, j1) - at(i0, j1) - at(i1, j0) + at(i0, j0);
  };
  std::array<double, 3> on_locus{1.0, 1.0, 1.0};
  double best = -1;
  for (int k = 0; k < locus_steps; ++k) {
    const double kelvin = locus_first * std::pow(locus_last / locus_first, k / (locus_steps - 1.0));
    // The light as this mode renders it; a plane of pixels has no mode,
    // its colours are taken as linear sRGB.
    const std::array<double, 3> candidate = setup ? mode_light(*setup, locus_light(kelvin)) : locus_light(kelvin);
    const int i = bin_of(std::log(candidate[0])), j = bin_of(std::log(candidate[2]));
    const double score = summed(i - locus_window, j - locus_window, i + locus_window + 1, j + locus_window + 1);
    if (score > best) {
      best = score;
      on_locus = candidate;
    }
  }
  std::array<double, 3> sum{0, 0, 0};
  for (const TSampled* p : valid) {
    sum[0] += p->r;
    sum[1] += p->g;
    sum[2] += p->b;
  }
  const std::array<double, 3> grey_world{sum[0] / sum[1], 1.0, sum[2] / sum[1]};

  const std::array<double, 3> a = refined(valid, on_locus), b = refined(valid, grey_world);
  const std::array<double, 3>& light = neutral_score(valid, b) > neutral_score(valid, a) ? b : a;
  if (!(light[0] > 0) || !(light[2] > 0)) return {1.0, 1.0, 1.0};
  return {1.0 / light[0], 1.0, 1.0 / light[2]};
}

// The pixel, balanced and exposed, with its highlight rendered: linear
// light, 1 is white.
void balanced(const TRenderState& state, double r, double g, double b, uint16_t largest, double (&c)[3]) {
  const double k = state.gain / 65535.0;
  c[0] = r * state.balance[0] * k;
  c[1] = g * state.balance[1] * k;
  c[2] = b * state.balance[2] * k;
  // A sample at clipping says only that the light was at least this bright:
  // the pixel goes neutral at the level of its brightest channel, and on to
  // white as its samples reach clipping, so a clipped colour fades to white
  // without taking a cast.
  const double w = highlight_weight(largest);
  if (w > 0) {
    const double level = std::max({c[0], c[1], c[2]});
    const double target = level + w * std::max(0.0, 1.0 - level);
    for (double& v : c) v += w * (target - v);
  }
}

// The gain that maps the chosen percentile of the balanced luminance to
// white, within the limit.
double estimate_gain(const TRenderState& state, const std::vector<TSampled>& pixels) {
  std::vector<double> lum;
  lum.reserve(pixels.size());
  TRenderState unit = state;
  unit.gain = 1.0;
  for (const TSampled& p : pixels) {
    if (highlight_weight(p.largest) > 0) continue;
    double c[3];
    balanced(unit, p.r, p.g, p.b, p.largest, c);
    lum.push_back(luminance(c[0], c[1], c[2]));
  }
  if (lum.empty()) return max_auto_gain;
  const size_t at = std::min(lum.size() - 1, static_cast<size_t>(exposure_percentile * static_cast<double>(lum.size())));
  std::nth_element(lum.begin(), lum.begin() + static_cast<std::ptrdiff_t>(at), lum.end());
  const double level = lum[at];
  if (level <= 0) return max_auto_gain;
  return std::min(max_auto_gain, near_white / level);
}

// Rows and columns the statistics look at: evenly spread, at most the
// caps above.
std::vector<int32_t> spread(int32_t count, int32_t most) {
  std::vector<int32_t> at;
  const int32_t n = std::min(count, most);
  for (int32_t k = 0; k < n; ++k)
    at.push_back(static_cast<int32_t>((static_cast<int64_t>(2 * k + 1) * count) / (2 * static_cast<int64_t>(n))));
  return at;
}

void apply_estimates(const std::vector<TSampled>& pixels, const TModeSetup* setup, bool auto_balance,
                     bool auto_exposure, TRenderState& state) {
  if (auto_balance) state.balance = estimate_balance(pixels, setup);
  if (auto_exposure) state.gain = estimate_gain(state, pixels);
}

uint16_t encode(const TRenderState& state, double linear) {
  const double x = linear <= 0 ? 0.0 : linear >= 1 ? 1.0 : linear;
  return state.curve[static_cast<size_t>(x * 65535.0 + 0.5)];
}

}  // namespace

double srgb_encode(double linear) {
  if (linear <= 0.0031308) return 12.92 * linear;
  return 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

void prepare_render(TRenderState& state, int depth) {
  state.depth = depth;
  // One entry more than the steps: the vector path's gathers read four
  // bytes at the last step.
  state.curve.resize(65537);
  const double top = depth == 8 ? 255.0 : 65535.0;
  for (size_t i = 0; i < 65536; ++i)
    state.curve[i] = static_cast<uint16_t>(srgb_encode(static_cast<double>(i) / 65535.0) * top + 0.5);
}

double highlight_weight(uint16_t largest_sample) {
  if (largest_sample >= clip_sample) return 1.0;
  if (largest_sample <= highlight_knee) return 0.0;
  return (largest_sample - highlight_knee) / (clip_sample - highlight_knee);
}

bool estimate_render(const TRawSource& source, const TFramePars& pars, const TModeSetup& setup, bool auto_balance,
                     bool auto_exposure, TRenderState& state, const TMosaicStage* mosaic_stage) {
  if (!auto_balance && !auto_exposure) return true;
  const int32_t width = pars.width, height = pars.height;
  const auto w = static_cast<size_t>(width);
  TBuff<uint16_t> samples;
  TBuff<uint8_t> scratch;
  TBuff<TRgb16> row;
  const bool staged = mosaic_stage && mosaic_stage->apply;
  const int32_t context = mode_context_rows(setup.mode) + (staged ? mosaic_stage->context_rows : 0);
  if (!samples.allocate(static_cast<uint64_t>(2 * context + 1) * w, false) || !row.allocate(w, false)) return false;
  const std::vector<int32_t> columns = spread(width, sampled_columns);
  std::vector<TSampled> pixels;
  pixels.reserve(columns.size() * static_cast<size_t>(std::min(height, sampled_rows)));
  for (const int32_t y : spread(height, sampled_rows)) {
    const int32_t r0 = std::max(0, y - context), r1 = std::min(height, y + context + 1);
    if (!read_plane_rows(source, pars, r0, r1, samples.data, scratch)) return false;
    if (staged && !mosaic_stage->apply(mosaic_stage->context, samples.data, r0, r1 - r0, width)) return false;
    const TSampleRows mosaic{samples.data, r0};
    interpolate_rows(setup, mosaic, row.data, y, y + 1);
    for (const int32_t x : columns) {
      const TRgb16& p = row.data[x];
      pixels.push_back({static_cast<float>(p.r), static_cast<float>(p.g), static_cast<float>(p.b),
                        largest_around(mosaic, x, y, width, height)});
    }
  }
  apply_estimates(pixels, &setup, auto_balance, auto_exposure, state);
  return true;
}

void estimate_render_plane(const TRgb16* rgb, int32_t width, int32_t height, bool auto_balance, bool auto_exposure,
                           TRenderState& state) {
  if (!auto_balance && !auto_exposure) return;
  std::vector<TSampled> pixels;
  const std::vector<int32_t> columns = spread(width, sampled_columns);
  for (const int32_t y : spread(height, sampled_rows))
    for (const int32_t x : columns) {
      const TRgb16& p = rgb[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
      pixels.push_back({static_cast<float>(p.r), static_cast<float>(p.g), static_cast<float>(p.b), 0});
    }
  apply_estimates(pixels, nullptr, auto_balance, auto_exposure, state);
}

#if CMYG_HAVE_AVX2_PATH
// A row without highlights, eight pixels (24 samples) at a time: each
// sample times its channel's factor, rounded, looked up in the curve. The
// factors repeat every three samples, so three vectors of them cover 24.
// Returns the pixels done.
CMYG_AVX2 inline void plain8_avx2(uint16_t* at, __m256 factor, const int* table) {
  const __m256 half = _mm256_set1_ps(0.5f), top = _mm256_set1_ps(65535.0f);
  const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  const __m256 scaled = _mm256_min_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(v), factor), half), top);
  const __m256i looked =
      _mm256_and_si256(_mm256_i32gather_epi32(table, _mm256_cvttps_epi32(scaled), 2), _mm256_set1_epi32(0xFFFF));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                   _mm_packus_epi32(_mm256_castsi256_si128(looked), _mm256_extracti128_si256(looked, 1)));
}

CMYG_AVX2 size_t plain_row_avx2(TRgb16* row, size_t width, const float (&k)[3], const uint16_t* curve) {
  auto* s = reinterpret_cast<uint16_t*>(row);
  const __m256 ka = _mm256_setr_ps(k[0], k[1], k[2], k[0], k[1], k[2], k[0], k[1]);
  const __m256 kb = _mm256_setr_ps(k[2], k[0], k[1], k[2], k[0], k[1], k[2], k[0]);
  const __m256 kc = _mm256_setr_ps(k[1], k[2], k[0], k[1], k[2], k[0], k[1], k[2]);
  const auto* table = reinterpret_cast<const int*>(curve);
  size_t x = 0;
  for (; x + 8 <= width; x += 8, s += 24) {
    plain8_avx2(s, ka, table);
    plain8_avx2(s + 8, kb, table);
    plain8_avx2(s + 16, kc, table);
  }
  return x;
}
#endif

void render_rows(const TRenderState& state, TRgb16* rows, int32_t first, int32_t count, int32_t width,
                 const TSampleRows* mosaic, int32_t height) {
  const auto w = static_cast<size_t>(width);
  // A sample of 65535 balanced and exposed, in steps of the curve: a pixel
  // away from the highlights takes one product and one lookup a channel.
  const float k[3] = {static_cast<float>(state.balance[0] * state.gain),
                      static_cast<float>(state.balance[1] * state.gain),
                      static_cast<float>(state.balance[2] * state.gain)};
  const uint16_t* curve = state.curve.data();
  auto step = [](float v) {
    const float s = v + 0.5f;
    return s >= 65535.0f ? static_cast<size_t>(65535) : static_cast<size_t>(s);
  };
  std::vector<uint16_t> column(mosaic ? w : 0);
  for (int32_t r = 0; r < count; ++r) {
    TRgb16* row = rows + static_cast<size_t>(r) * w;
    const int32_t y = first + r;
    // The largest sample of each column's three rows: a row with none near
    // clipping has no highlight.
    uint16_t row_largest = 0;
    if (mosaic) {
      std::fill(column.begin(), column.end(), 0);
      for (int32_t yy = std::max(0, y - 1); yy <= std::min(height - 1, y + 1); ++yy) {
        const uint16_t* s = mosaic->data + static_cast<size_t>(yy - mosaic->first) * w;
        for (size_t x = 0; x < w; ++x) column[x] = std::max(column[x], s[x]);
      }
      for (size_t x = 0; x < w; ++x) row_largest = std::max(row_largest, column[x]);
    }
    const bool highlights = row_largest > highlight_knee;
    size_t x = 0;
#if CMYG_HAVE_AVX2_PATH
    if (!highlights && vector_paths()) x = plain_row_avx2(row, w, k, curve);
#endif
    for (; x < w; ++x) {
      TRgb16& p = row[x];
      uint16_t largest = 0;
      if (highlights) {
        // The 3 x 3 window: the column maxima of three neighbouring columns.
        largest = column[x];
        if (x > 0) largest = std::max(largest, column[x - 1]);
        if (x + 1 < w) largest = std::max(largest, column[x + 1]);
      }
      if (largest <= highlight_knee) {
        p = {curve[step(p.r * k[0])], curve[step(p.g * k[1])], curve[step(p.b * k[2])]};
        continue;
      }
      double c[3];
      balanced(state, p.r, p.g, p.b, largest, c);
      p = {encode(state, c[0]), encode(state, c[1]), encode(state, c[2])};
    }
  }
}

}  // namespace cmyg2psd

namespace cmyg2psd {

namespace {

void apply_render(void* context, TRgb16* rows, int32_t first, int32_t count, int32_t width, const TSampleRows* mosaic,
                  int32_t height) {
  render_rows(*static_cast<const TRenderState*>(context), rows, first, count, width, mosaic, height);
}

}  // namespace

TRenderOptions effective_render(const TRenderOptions& render, TFormat format) {
  TRenderOptions effective = render;
  if (format == TFormat::jpeg) effective.rendering = TRendering::display;
  if (effective.depth == 0) effective.depth = format == TFormat::jpeg ? 8 : 16;
  return effective;
}

TResult check_render(const TRenderOptions& render, TFormat format) {
  if (render.depth != 0 && render.depth != 8 && render.depth != 16) return TResult::bad_argument;
  if (render.quality < 1 || render.quality > 100) return TResult::bad_argument;
  if (!std::isfinite(render.exposure_ev) || render.exposure_ev < -64 || render.exposure_ev > 64)
    return TResult::bad_argument;
  for (const double m : render.balance)
    if (!std::isfinite(m) || m <= 0 || m > 1e6) return TResult::bad_argument;
  const TRenderOptions effective = effective_render(render, format);
  if (format == TFormat::jpeg && effective.depth != 8) return TResult::bad_depth;
  if (effective.rendering == TRendering::linear && effective.depth == 8) return TResult::linear_8_bit;
  return TResult::ok;
}

TRgbStage render_stage(const TRenderState& state) {
  TRgbStage stage;
  stage.context = const_cast<TRenderState*>(&state);
  stage.apply = apply_render;
  return stage;
}

void start_render(const TRenderOptions& render, TRenderState& state) {
  prepare_render(state, render.depth == 8 ? 8 : 16);
  state.balance = render.auto_balance ? std::array<double, 3>{1.0, 1.0, 1.0} : render.balance;
  state.gain = render.auto_exposure ? 1.0 : std::exp2(render.exposure_ev);
}

}  // namespace cmyg2psd
