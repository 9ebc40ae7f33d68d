// Mode 3: frequency selection on the 2 x 2 cell.
//
// Write the four filter planes, each divided by its response to grey light,
// as F_k at position k = 2 (y % 2) + (x % 2). The sample plane is then
//   s = a0 + a1 (-1)^x + a2 (-1)^y + a3 (-1)^(x+y),
// where a0 is the mean of the four (luminance, at baseband) and a1 .. a3 are
// colour differences carried at (pi, 0), (0, pi) and (pi, pi). Dividing by
// the grey response makes a0 carry all of a grey scene, so the carriers hold
// colour alone, which is smooth in real scenes. Each carrier is demodulated
// and low-passed with a 9 x 9 binomial, whose zeros at pi remove the
// baseband and the other carriers. A pixel keeps its own sample; the other
// three filters are it plus the differences of the carriers between the
// positions, kept within the range of the 3 x 3 window.
//
// The filter model gives four responses to three colours, so the true
// carriers obey one linear relation, b1 a1 + b2 a2 + b3 a3 = 0. The carrier
// with the largest |b| is taken from the other two through it, which keeps
// luminance at that carrier's frequency from showing as colour. A clipped
// sample answers no light, so within reach of one the relation does not
// hold and that carrier is demodulated like the others: a flat highlight
// stays flat. There an edge puts its luminance on all three carriers, so
// each gives up the most that the same-filter differences about the pixel
// could have put on it (done everywhere, it cost photographs 0.2 to 5 dB:
// their colour edges are real).
//
// A pixel depends on the samples of rows y - 4 .. y + 4 and columns
// x - 5 .. x + 5, reflected into the plane, each intermediate row from its
// own sample row alone: bands of rows convert exactly as the whole plane.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "color/interpolate.h"
#include "color/matrix.h"
#include "color/render.h"

namespace cmyg2psd {

namespace {

constexpr int reach = mode_context_rows(3);  // rows and columns of context on each side
constexpr int span = 2 * reach + 1;
constexpr int pad = reach + 1;  // reflected columns kept on each side of a row
static_assert(reach == 4, "the bounds near clipping use binomials of orders 8 and 6");

// The binomial of order 2 reach: zeros at pi of that order, which take the
// carriers and the baseband apart; and one over the square of its sum.
struct TTaps {
  float k[span];
  float scale;
};
constexpr TTaps binomial() {
  TTaps t{};
  t.k[0] = 1.0f;
  for (int n = 1; n < span; ++n) {
    t.k[n] = 0.0f;
    for (int i = n; i > 0; --i) t.k[i] += t.k[i - 1];
  }
  float sum = 0.0f;
  for (const float k : t.k) sum += k;
  t.scale = 1.0f / (sum * sum);
  return t;
}
constexpr TTaps taps = binomial();

// i reflected into 0 .. n - 1 about the end samples, which keeps its parity
// (the filter's column or row) wherever n allows.
inline int32_t reflect(int32_t i, int32_t n) {
  if (n == 1) return 0;
  const int32_t period = 2 * n - 2;
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - i;
}

// Signs of the carriers at position k: (-1)^x, (-1)^y, (-1)^(x+y).
inline float carrier_sign(int k, int i) {
  const int odd = i == 1 ? (k & 1) : i == 2 ? (k >> 1) : ((k & 1) ^ (k >> 1));
  return odd ? -1.0f : 1.0f;
}

// What the pattern and the filter model fix for the whole frame.
struct TFineTables {
  float to_grey[4];     // per position: sample times this is grey-normalised
  int filter[4];        // per position: its filter
  float from_grey[4];   // per position: back to samples, shared among positions of one filter
  float relation[4];    // b1 .. b3 of the carriers' relation (index 0 unused)
  int settled;          // the carrier of the largest |b|
  float step[4][4][4];  // [own][other][carrier]: sign of other less sign of own
};

void make_tables(const TPattern& pattern, TFineTables& t) {
  double grey[4];
  for (int f = 0; f < 4; ++f)
    grey[f] = static_cast<double>(filter_response[f][0]) + filter_response[f][1] + filter_response[f][2];
  double mean_grey = (grey[0] + grey[1] + grey[2] + grey[3]) / 4.0;
  int count[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) ++count[pattern.filters[k]];
  for (int k = 0; k < 4; ++k) {
    const int f = pattern.filters[k];
    t.filter[k] = f;
    t.to_grey[k] = static_cast<float>(mean_grey / grey[f]);
    t.from_grey[k] = static_cast<float>(grey[f] / mean_grey / count[f]);
  }

  // The weights u on the normalised positions with sum u_k F_k = 0 for any
  // light: two positions of one filter are equal; four distinct filters
  // obey the null vector of the 4 x 3 response table.
  double u[4] = {0, 0, 0, 0};
  bool twice = false;
  for (int k = 0; k < 4 && !twice; ++k) {
    for (int j = k + 1; j < 4; ++j) {
      if (pattern.filters[j] == pattern.filters[k]) {
        u[k] = 1.0;
        u[j] = -1.0;
        twice = true;
        break;
      }
    }
  }
  if (!twice) {
    // Null vector of the transposed table by cofactors: n_f = (-1)^f det of
    // the 3 x 3 table left without filter f.
    double n[4];
    for (int f = 0; f < 4; ++f) {
      double m[3][3];
      for (int i = 0, r = 0; i < 4; ++i) {
        if (i == f) continue;
        for (int c = 0; c < 3; ++c) m[r][c] = filter_response[i][c];
        ++r;
      }
      const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
      n[f] = (f & 1) ? -det : det;
    }
    for (int k = 0; k < 4; ++k) u[k] = n[pattern.filters[k]] * grey[pattern.filters[k]] / mean_grey;
  }
  double b[4] = {0, 0, 0, 0};
  double norm = 0.0;
  for (int i = 1; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) b[i] += u[k] * carrier_sign(k, i);
    norm += b[i] * b[i];
  }
  norm = norm > 0.0 ? std::sqrt(norm) : 1.0;
  t.relation[0] = 0.0f;
  t.settled = 1;
  for (int i = 1; i < 4; ++i) {
    t.relation[i] = static_cast<float>(b[i] / norm);
    if (std::fabs(b[i]) > std::fabs(b[t.settled])) t.settled = i;
  }

  for (int own = 0; own < 4; ++own)
    for (int other = 0; other < 4; ++other) {
      t.step[own][other][0] = 0.0f;
      for (int i = 1; i < 4; ++i) t.step[own][other][i] = carrier_sign(other, i) - carrier_sign(own, i);
    }
}

// Per virtual row v (reflected into the plane): the normalised samples with
// reflected columns on each side, and their horizontal binomial plain and
// with the column carrier (-1)^x taken off.
struct TSourceRow {
  int32_t v = INT32_MIN;
  std::vector<float> grey;  // width + 2 pad, column x at x + pad
  std::vector<float> plain;
  std::vector<float> column;
  std::vector<uint8_t> clipped;  // 1 where a sample of columns x - reach .. x + reach clips
  bool any_clipped = false;
};

// The rows one call works on. Each thread keeps its own from call to call:
// made anew for every band, they were the most of the mode's time, freeing
// them returning memory to the system that every other thread then had to
// forget (a TLB shootdown each).
struct TFineBuffers {
  TSourceRow source[2 * reach + 1];
  std::vector<float> carrier[4], low, high;
  std::vector<uint8_t> near_clip;
  std::vector<float> differences[2], bound[2];
};

struct TFineState {
  const TModeSetup& setup;
  const TSampleRows& rows;
  const TFineTables& tables;
  int32_t width, height;
  TSourceRow (&source)[2 * reach + 1];
  std::vector<float> (&carrier)[4];
  std::vector<float>& low;
  std::vector<float>& high;
  std::vector<uint8_t>& near_clip;
  std::vector<float> (&differences)[2];
  std::vector<float> (&bound)[2];

  TFineState(const TModeSetup& s, const TSampleRows& r, const TFineTables& t, TFineBuffers& b)
      : setup(s), rows(r), tables(t), width(s.width), height(s.height), source(b.source), carrier(b.carrier),
        low(b.low), high(b.high), near_clip(b.near_clip), differences(b.differences), bound(b.bound) {
    const size_t w = static_cast<size_t>(width);
    for (TSourceRow& row : source) {
      row.v = INT32_MIN;
      row.grey.assign(w + 2 * pad, 0.0f);
      row.plain.assign(w, 0.0f);
      row.column.assign(w, 0.0f);
      row.clipped.assign(w, 0);
    }
    near_clip.assign(w, 0);
    for (std::vector<float>& d : differences) d.assign(w + 2 * reach, 0.0f);
    for (std::vector<float>& b : bound) b.assign(w, 0.0f);
    for (std::vector<float>& c : carrier) c.assign(w, 0.0f);
    low.assign(w, 0.0f);
    high.assign(w, 0.0f);
  }

  // The horizontal binomial of d, which holds reach columns on each side,
  // times gain.
  void smooth(const float* d, float* out, float gain) const {
    for (int32_t x = 0; x < width; ++x) {
      float sum = taps.k[reach] * d[x];
      for (int k = 1; k <= reach; ++k) sum += taps.k[reach + k] * (d[x - k] + d[x + k]);
      out[x] = gain * sum;
    }
  }

  static size_t slot(int32_t v, int32_t n) { return static_cast<size_t>(((v % n) + n) % n); }

  const TSourceRow& source_row(int32_t v) {
    TSourceRow& row = source[slot(v, 2 * reach + 1)];
    if (row.v == v) return row;
    row.v = v;
    const int32_t m = reflect(v, height);
    assert(m >= rows.first);
    const uint16_t* in = rows.data + static_cast<size_t>(m - rows.first) * static_cast<size_t>(width);
    const int parity = 2 * (m & 1);
    float* g = row.grey.data() + pad;
    const float even = tables.to_grey[parity], odd = tables.to_grey[parity + 1];
    for (int32_t x = 0; x < width; ++x) g[x] = static_cast<float>(in[x]) * ((x & 1) ? odd : even);
    for (int32_t d = 1; d <= pad; ++d) {
      g[-d] = g[reflect(-d, width)];
      g[width - 1 + d] = g[reflect(width - 1 + d, width)];
    }
    // With (-1)^x taken off, the signs of the odd taps turn at every
    // column.
    float* plain = row.plain.data();
    float* column = row.column.data();
    for (int32_t x = 0; x < width; ++x) {
      float sum = taps.k[reach] * g[x];
      float alternating = sum;
      for (int d = 1; d <= reach; ++d) {
        const float pair = taps.k[reach + d] * (g[x - d] + g[x + d]);
        sum += pair;
        alternating += (d & 1) ? -pair : pair;
      }
      plain[x] = sum;
      column[x] = (x & 1) ? -alternating : alternating;
    }
    // Clipped samples within reach, counted over a sliding window of
    // reflected columns; most rows have none.
    const uint16_t brightest = *std::max_element(in, in + width);
    row.any_clipped = brightest >= clip_sample;
    if (!row.any_clipped) {
      std::fill(row.clipped.begin(), row.clipped.end(), uint8_t{0});
      return row;
    }
    int32_t count = 0;
    const auto clips = [&](int32_t i) {
      return in[i >= 0 && i < width ? i : reflect(i, width)] >= clip_sample ? 1 : 0;
    };
    for (int32_t i = -reach; i < reach; ++i) count += clips(i);
    for (int32_t x = 0; x < width; ++x) {
      count += clips(x + reach);
      row.clipped[static_cast<size_t>(x)] = count > 0 ? 1 : 0;
      count -= clips(x - reach);
    }
    return row;
  }

};

}  // namespace

void fine_rows(const TModeSetup& setup, const TSampleRows& rows, TRgb16* out_rows, int32_t y0, int32_t y1) {
  TFineTables t;
  make_tables(setup.pattern, t);
  thread_local TFineBuffers buffers;
  TFineState state(setup, rows, t, buffers);
  const int32_t width = setup.width;
  const size_t w = static_cast<size_t>(width);
  const float scale = taps.scale;

  for (int32_t y = y0; y < y1; ++y) {
    const TSourceRow* near[2 * reach + 1];
    for (int d = -reach; d <= reach; ++d) near[d + reach] = &state.source_row(y + d);
    // The row carrier's sign of each row of the window, from the row it was read from.
    float row_sign[2 * reach + 1];
    for (int d = 0; d <= 2 * reach; ++d) row_sign[d] = (reflect(y + d - reach, setup.height) & 1) ? -1.0f : 1.0f;

    TRgb16* out = out_rows + static_cast<size_t>(y - y0) * w;
    const int own_row = 2 * (reflect(y, setup.height) & 1);
    const float* grey = near[reach]->grey.data() + pad;
    const float* up = near[reach - 1]->grey.data() + pad;
    const float* down = near[reach + 1]->grey.data() + pad;
    // The vertical binomial of the three carriers, and the 3 x 3 range, as
    // whole-row passes the compiler can run four or eight columns at a time.
    std::fill(state.carrier[1].begin(), state.carrier[1].end(), 0.0f);
    std::fill(state.carrier[2].begin(), state.carrier[2].end(), 0.0f);
    std::fill(state.carrier[3].begin(), state.carrier[3].end(), 0.0f);
    float* c1 = state.carrier[1].data();
    float* c2 = state.carrier[2].data();
    float* c3 = state.carrier[3].data();
    for (int d = 0; d <= 2 * reach; ++d) {
      const float k = taps.k[d] * scale, ks = k * row_sign[d];
      const float* column = near[d]->column.data();
      const float* plain = near[d]->plain.data();
      for (size_t x = 0; x < w; ++x) {
        c1[x] += k * column[x];
        c2[x] += ks * plain[x];
        c3[x] += ks * column[x];
      }
    }
    uint8_t* clip = state.near_clip.data();
    std::fill(state.near_clip.begin(), state.near_clip.end(), uint8_t{0});
    bool clipping = false;
    for (int d = 0; d <= 2 * reach; ++d) {
      if (!near[d]->any_clipped) continue;
      clipping = true;
      const uint8_t* clipped = near[d]->clipped.data();
      for (size_t x = 0; x < w; ++x) clip[x] |= clipped[x];
    }
    // Near clipping, the most that luminance can put on the column carrier,
    // from the horizontal same-filter differences, and on the row carrier,
    // from the vertical ones of the seven middle rows: a quarter of the
    // binomial of the differences bounds the alternating sums.
    float* b1 = state.bound[0].data();
    float* b2 = state.bound[1].data();
    if (clipping) {
      float* horizontal = state.differences[0].data() + reach;
      float* vertical = state.differences[1].data() + reach;
      std::fill(state.differences[0].begin(), state.differences[0].end(), 0.0f);
      std::fill(state.differences[1].begin(), state.differences[1].end(), 0.0f);
      for (int d = 0; d <= 2 * reach; ++d) {
        const float k = taps.k[d];
        const float* g = near[d]->grey.data() + pad;
        for (int32_t x = -reach; x < width + reach; ++x) horizontal[x] += k * std::fabs(g[x + 1] - g[x - 1]);
      }
      constexpr float middle[2 * reach - 1] = {1, 6, 15, 20, 15, 6, 1};
      for (int d = 1; d < 2 * reach; ++d) {
        const float k = middle[d - 1];
        const float* above = near[d - 1]->grey.data() + pad;
        const float* below = near[d + 1]->grey.data() + pad;
        for (int32_t x = -reach; x < width + reach; ++x) vertical[x] += k * std::fabs(below[x] - above[x]);
      }
      state.smooth(horizontal, b1, 0.25f * scale);
      state.smooth(vertical, b2, 0.25f / (64.0f * 256.0f));  // the sums of the two binomials
    }
    float* lows = state.low.data();
    float* highs = state.high.data();
    for (size_t x = 0; x < w; ++x) {
      const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(x);
      lows[x] = std::min({up[i - 1], up[i], up[i + 1], grey[i - 1], grey[i], grey[i + 1], down[i - 1], down[i],
                          down[i + 1]});
      highs[x] = std::max({up[i - 1], up[i], up[i + 1], grey[i - 1], grey[i], grey[i + 1], down[i - 1], down[i],
                           down[i + 1]});
    }
    for (size_t x = 0; x < w; ++x) {
      float c[4] = {0.0f, c1[x], c2[x], c3[x]};
      if (!clip[x]) {
        // The carrier with the largest share of the relation is the one the
        // colour barely moves: it takes whatever the others leave.
        c[t.settled] = -(t.relation[1] * c[1] + t.relation[2] * c[2] + t.relation[3] * c[3] -
                         t.relation[t.settled] * c[t.settled]) / t.relation[t.settled];
      } else {
        // Without the relation an edge's luminance shows on the carriers:
        // each gives up as much as the edges about could have put there,
        // the diagonal one only what both directions allow.
        const float most[4] = {0.0f, b1[x], b2[x], std::min(b1[x], b2[x])};
        for (int i = 1; i < 4; ++i) {
          const float m = std::fabs(c[i]) - most[i];
          c[i] = m <= 0.0f ? 0.0f : std::copysign(m, c[i]);
        }
      }

      const int own = own_row + static_cast<int>(x & 1);
      const float mine = grey[x];
      const float low = lows[x], high = highs[x];
      float value[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int k = 0; k < 4; ++k) {
        const float* step = t.step[own][k];
        const float f = std::min(std::max(mine + step[1] * c[1] + step[2] * c[2] + step[3] * c[3], low), high);
        value[t.filter[k]] += f * t.from_grey[k];
      }
      uint16_t samples[4];
      for (int f = 0; f < 4; ++f) {
        const float v = value[f] + 0.5f;
        samples[f] = v <= 0.0f ? 0 : v >= 65535.0f ? 65535 : static_cast<uint16_t>(v);
      }
      cmyg_to_rgb(setup.matrix, out[x], samples);
    }
  }
}

}  // namespace cmyg2psd
