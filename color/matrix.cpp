#include "color/matrix.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "color/pattern.h"

namespace cmyg2psd {

TCmygMatrix compute_matrix() {
  TCmygMatrix matrix{};

  // One pass per filter left out; each adds the inverse of the 3x3 table the
  // other three filters form.
  for (size_t left_out = 0; left_out < 4; ++left_out) {
    size_t used[3];
    for (size_t i = 0; i < 3; ++i) used[i] = i < left_out ? i : i + 1;

    // Columns 0..2: the system; columns 3..5: identity, ending as the inverse.
    double a[3][6];
    for (size_t i = 0; i < 3; ++i) {
      for (size_t j = 0; j < 3; ++j) a[i][j] = static_cast<double>(filter_response[used[i]][j]);
      for (size_t j = 0; j < 3; ++j) a[i][3 + j] = i == j ? 1.0 : 0.0;
    }

    // Gauss-Jordan in natural order. The fixed table meets no zero pivot, so
    // there is no row exchange. All six columns of every row are processed,
    // reduced or not, so the rounding of each element is fixed.
    for (int p = 0; p < 3; ++p) {
      const double d = a[p][p];
      for (int j = 0; j < 6; ++j) a[p][j] /= d;
      for (int k = 0; k < 3; ++k) {
        if (k == p) continue;
        const double f = a[k][p];
        for (int j = 0; j < 6; ++j) a[k][j] -= a[p][j] * f;
      }
    }

    for (size_t i = 0; i < 3; ++i) {
      for (size_t c = 0; c < 3; ++c) {
        float& coefficient = matrix[c][used[i]];
        coefficient = static_cast<float>(static_cast<double>(coefficient) + a[c][3 + i]);
      }
    }
  }
  return matrix;
}

void normalize_matrix(TCmygMatrix& matrix) {
  // The first coefficient of largest magnitude, in row-major order.
  double largest = std::fabs(static_cast<double>(matrix[0][0]));
  for (const auto& row : matrix) {
    for (const float coefficient : row) {
      const double magnitude = std::fabs(static_cast<double>(coefficient));
      if (magnitude > largest) largest = magnitude;
    }
  }
  if (largest == 0.0) return;

  const double scale = 4.0 / largest;
  for (auto& row : matrix) {
    for (float& coefficient : row) coefficient = static_cast<float>(static_cast<double>(coefficient) * scale);
  }
}

TCmygMatrix settle_matrix(bool use_lsq_matrix) {
  TCmygMatrix matrix = use_lsq_matrix ? lsq_matrix : compute_matrix();
  normalize_matrix(matrix);
  return matrix;
}

void cmyg_to_rgb(const TCmygMatrix& matrix, TRgb16& pixel, const uint16_t samples[4]) {
  const double s_g = samples[filter_g];
  const double s_m = samples[filter_m];
  const double s_c = samples[filter_c];
  const double s_y = samples[filter_y];
  uint16_t channel[3];
  for (size_t c = 0; c < 3; ++c) {
    const auto& k = matrix[c];
    // Every product and partial sum is exact in double for 16-bit samples and
    // these coefficients, so this order is the exact weighted sum.
    const double v = ((s_g * k[filter_g] + s_m * k[filter_m]) + s_c * k[filter_c]) + s_y * k[filter_y];
    // Truncated toward zero; v stays far inside the 64-bit range.
    channel[c] = clamp_channel(static_cast<int64_t>(v));
  }
  pixel.r = channel[0];
  pixel.g = channel[1];
  pixel.b = channel[2];
}

bool matrix_sums_fit_int32(const TCmygMatrix& matrix) {
  for (const auto& row : matrix) {
    double bound = 0.0;
    for (const float k : row) bound += std::fabs(static_cast<double>(k)) * 65535.0;
    if (!(bound < 2147483647.0)) return false;
  }
  return true;
}

}  // namespace cmyg2psd
