#pragma once

// One whole run. Returns the process exit status: 1 when a picture was
// written, 0 for help, a missing input or any error.
int run_conversion(int argc, const char* const* argv);
