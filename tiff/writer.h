#pragma once

#include <cstdint>
#include <vector>

#include "common/frame_pars.h"

struct TTiffWriter {
  void* tiff = nullptr;
};

bool tiff_begin(TTiffWriter& writer, int fd, int32_t width, int32_t height, const std::vector<uint8_t>& profile);
bool tiff_rows(TTiffWriter& writer, const TRgb16* rows, uint32_t count);
bool tiff_end(TTiffWriter& writer);
void tiff_discard(TTiffWriter& writer);
bool write_tiff(int fd, const TRgb16* rgb, int32_t width, int32_t height, const std::vector<uint8_t>& profile);
