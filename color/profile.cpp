#include "common/frame_pars.h"

// Placeholder until the profile lands.
std::vector<uint8_t> linear_srgb_profile() { return {}; }
