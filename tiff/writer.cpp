#include "tiff/writer.h"

// Placeholder until the TIFF writer lands.
bool tiff_begin(TTiffWriter&, int, int32_t, int32_t, const std::vector<uint8_t>&) { return false; }
bool tiff_rows(TTiffWriter&, const TRgb16*, uint32_t) { return false; }
bool tiff_end(TTiffWriter&) { return false; }
void tiff_discard(TTiffWriter&) {}
bool write_tiff(int, const TRgb16*, int32_t, int32_t, const std::vector<uint8_t>&) { return false; }
