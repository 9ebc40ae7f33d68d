#pragma once

// TIFF's sink for a grey mosaic or a compressed picture: strips made on the
// workers (tiff/strips.cpp).

#include "convert/picture.h"

namespace cmyg2psd {

TSink tiff_strip_shape(const TPictureJob& form);
TResult tiff_strip_write(const TPictureJob& job);

}  // namespace cmyg2psd
