#pragma once

#include <cstdio>

#include "common/frame_pars.h"

namespace cmyg2psd {

// One whole run. Returns the process exit status: 1 when a picture was
// written, 0 for help, a missing input or any error.
int run_conversion(int argc, const char* const* argv);

// The nine lines of the verbose parameter report.
void print_report(FILE* out, const TFramePars& pars, const TCmygMatrix& matrix);

}  // namespace cmyg2psd
