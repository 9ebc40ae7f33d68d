#pragma once

// The shared records (TFramePars, TFieldPars, TRgb16) are part of the
// library's public interface; every stage takes them from there.
#include "cmyg2psd/cmyg2psd.h"

namespace cmyg2psd {

}  // namespace cmyg2psd
