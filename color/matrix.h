#pragma once

#include <array>
#include <cstdint>

#include "common/frame_pars.h"

// Filter indices of the mosaic.
enum : int { filter_g = 0, filter_m = 1, filter_c = 2, filter_y = 3 };

// Rows R, G, B; columns by filter index G, M, C, Y.
using TCmygMatrix = std::array<std::array<float, 4>, 3>;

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

// The program's one colour matrix; starts as lsq_matrix.
extern TCmygMatrix cmyg_matrix;
// Set: keep the LSQ matrix. Clear: the matrix step computes one.
extern uint8_t use_lsq_matrix;

// Replaces cmyg_matrix by the sum of the inverses of the four 3x3 sub-tables
// of filter_response, unscaled.
void compute_matrix();
// Scales cmyg_matrix so its coefficient of largest magnitude becomes +-4.
void normalize_matrix();
// Converts four samples indexed by filter index into one pixel.
void cmyg_to_rgb(TRgb16& pixel, const uint16_t samples[4]);
