#pragma once

// A 2-D FITS image read as float rows through CFITSIO: what a calibration
// master is when it is not a raw frame. 16-bit samples (BZERO and BSCALE
// applied, as CFITSIO does) and 32-bit floats are taken; any other depth,
// a cube or a size beyond frame_sizes' is refused when the file is opened.
// A value that is not a finite number is refused when its row is read.

#include <cstdint>
#include <string>

namespace cmyg2psd {

// An open 2-D FITS image (primary HDU, or the first image extension), read as float rows.
struct TFitsImageFile { void* handle = nullptr; int32_t width = 0; int32_t height = 0; };

// False with a one-line reason (naming nothing: the caller adds the file name).
bool open_fits_image(const char* path, TFitsImageFile& file, std::string& reason);

// Rows y0 .. y0 + count - 1 into out (count * width floats). False with a reason.
bool read_fits_rows(TFitsImageFile& file, int32_t y0, int32_t count, float* out, std::string& reason);

void close_fits_image(TFitsImageFile& file);

// Whether files may be opened and read on several threads at once, each
// thread its own.
bool fits_reads_in_parallel();

// Whether bytes (size of them, the start of a file) begin a FITS file: its
// first card is SIMPLE.
bool looks_like_fits(const uint8_t* bytes, uint64_t size);

}  // namespace cmyg2psd
