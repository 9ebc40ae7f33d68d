#pragma once

// FITS's sink for a compressed picture: tiles Rice coded on the workers
// (fits/tiles.cpp).

#include "convert/picture.h"

namespace cmyg2psd {

TSink fits_tiles_shape(const TPictureJob& form);
TResult fits_tiles_write(const TPictureJob& job);

}  // namespace cmyg2psd
