#include "png/writer.h"

// Placeholder until the PNG writer lands.
bool png_begin(TPngWriter&, int, int32_t, int32_t, const std::vector<uint8_t>&) { return false; }
bool png_rows(TPngWriter&, const TRgb16*, uint32_t) { return false; }
bool png_end(TPngWriter&) { return false; }
void png_discard(TPngWriter&) {}
bool write_png(int, const TRgb16*, int32_t, int32_t, const std::vector<uint8_t>&) { return false; }
