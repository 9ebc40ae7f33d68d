#pragma once

// FITS through CFITSIO: one primary HDU holding the picture as a cube of
// width x height x 3 (planes red, green, blue), rows top-down. CFITSIO
// makes the header; the planes are plain big-endian samples, so the sink
// writes them at their offsets as it does a PSD's.

#include <cstdint>
#include <string>
#include <vector>

namespace cmyg2psd {

struct TProvenance;

// FITS counts in blocks of this many bytes; the header and the data unit
// are each padded to a whole number of them.
constexpr uint64_t fits_block = 2880;

// The primary header of a cube width x height x 3 (or with one plane an
// image width x height) of depth bits (16:
// unsigned through BZERO 32768, 8: bytes), its keywords saying the row
// order, the program and whether the samples are linear light or rendered
// for display, and the provenance's keywords unless it is null; END and
// its padding included, fits_header_bytes long. The same bytes on every
// call with the same values; empty when CFITSIO fails.
std::vector<uint8_t> fits_header(int32_t width, int32_t height, int depth, bool display, int planes = 3,
                                 const TProvenance* provenance = nullptr);

// The bytes of that header, known without CFITSIO: a whole number of
// blocks with room for every card, blank cards before END filling what
// CFITSIO's own cards leave. The same for a provenance with its digests
// or their placeholders.
uint64_t fits_header_bytes(int planes, const TProvenance* provenance);

// What stands in the header's place while the planes are written, before
// CFITSIO makes the header: a SIMPLE card and blanks, as long as it.
std::vector<uint8_t> fits_header_placeholder(int planes, const TProvenance* provenance);

// The primary header (no data) and the header of the binary table that
// holds the same picture compressed, with the provenance's keywords unless
// it is null: one tile a row of a plane, Rice compressed, tiles rows of
// 32-bit descriptors into a heap of heap_bytes, the longest tile
// longest_tile bytes. Its size does not depend on the last three.
std::vector<uint8_t> fits_tiles_header(int32_t width, int32_t height, int depth, bool display, int planes,
                                       const TProvenance* provenance, uint64_t tiles, uint64_t heap_bytes,
                                       uint64_t longest_tile);

// Zeros after the planes up to the end of their last block.
uint64_t fits_data_padding(int32_t width, int32_t height, int depth, int planes = 3);

// The bytes of the whole file: header, planes and padding. 0 for a size
// frame_sizes refuses.
uint64_t fits_size(int32_t width, int32_t height, int depth, int planes = 3, const TProvenance* provenance = nullptr);

}  // namespace cmyg2psd
