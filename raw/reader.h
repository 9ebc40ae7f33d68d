#pragma once

#include <cstdint>
#include <cstdio>

#include "common/frame_pars.h"

// Unpacks both fields of packed 12-bit samples into the sample plane of
// pars.width x pars.height elements: row k of field i becomes plane row
// 2k + i. False at the first short read, for a row that does not fit the
// plane, or for an odd width with rows to read. Prints nothing.
bool read_ccd_data(FILE* input, uint16_t* plane, const TFramePars& pars);
