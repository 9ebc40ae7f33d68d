#pragma once

#include <array>
#include <cstdint>

#include "common/frame_pars.h"

namespace cmyg2psd {

// Filter indices of the mosaic.
enum : int { filter_g = 0, filter_m = 1, filter_c = 2, filter_y = 3 };

// The stored least-squares matrix (choice 0).
inline constexpr TCmygMatrix lsq_matrix = {{
    {-0.6086f, 0.878f, -0.6239f, 0.8599f},
    {0.7905f, -0.6004f, 0.3002f, 0.2225f},
    {-0.5369f, 0.8864f, 0.8507f, -0.5898f},
}};

// Response of each filter (rows by filter index) to red, green and blue light.
inline constexpr std::array<std::array<float, 3>, 4> filter_response = {{
    {0.11f, 0.86f, 0.08f},
    {0.5f, 0.29f, 0.51f},
    {0.11f, 0.92f, 0.75f},
    {0.81f, 0.98f, 0.08f},
}};

// The sum of the inverses of the four 3x3 sub-tables of filter_response,
// unscaled.
TCmygMatrix compute_matrix();
// Scales the matrix so its coefficient of largest magnitude becomes +-4; an
// all-zero matrix stays as it is.
void normalize_matrix(TCmygMatrix& matrix);
// Converts four samples indexed by filter index into one pixel.
void cmyg_to_rgb(const TCmygMatrix& matrix, TRgb16& pixel, const uint16_t samples[4]);
// Whether every weighted sum of four 16-bit samples stays inside the 32-bit
// range for the matrix; false too for a coefficient that is not finite. Any
// matrix that the program settles has coefficients of at most 4.
bool matrix_sums_fit_int32(const TCmygMatrix& matrix);

}  // namespace cmyg2psd
