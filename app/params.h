#pragma once

#include <cstdint>

#include "common/frame_pars.h"

// The built-in geometries, looked up by exact input size.
extern const TFramePars default_pars[2];

// Looks up input_size, merges the options over a found row, or requires all
// seven values from the options. Prints the found / not-found line with
// verbose and the message of the first missing value. False when one is
// missing.
bool settle_frame_pars(uint64_t input_size, const TFramePars& option_pars, bool verbose, TFramePars& pars);

// Computes the matrix unless use_lsq_matrix is set, then normalises it.
void settle_matrix();

// The nine lines of the verbose parameter report.
void print_report(const TFramePars& pars);
