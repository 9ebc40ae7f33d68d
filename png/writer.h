#pragma once

#include <cstdint>
#include <vector>

#include "common/frame_pars.h"

struct TPngWriter {
  void* png = nullptr;
};

bool png_begin(TPngWriter& writer, int fd, int32_t width, int32_t height, const std::vector<uint8_t>& profile);
bool png_rows(TPngWriter& writer, const TRgb16* rows, uint32_t count);
bool png_end(TPngWriter& writer);
void png_discard(TPngWriter& writer);
bool write_png(int fd, const TRgb16* rgb, int32_t width, int32_t height, const std::vector<uint8_t>& profile);
