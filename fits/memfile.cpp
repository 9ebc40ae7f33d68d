/*
 * Lets CFITSIO lay out a header in heap memory, copies it into a vector and edits that copy as
 * 80-byte cards. fits_take_header needs the TMemFits alive; the edits after it need only the
 * vector. Replacing a card keeps the header's length, and only fits_pad_header makes it longer.
 */
#include "fits/memfile.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "fits/writer.h"

namespace cmyg2psd {

namespace {

constexpr size_t card_bytes = 80;

// The card text of key in header, or null.
uint8_t* find_card(std::vector<uint8_t>& header, const char* key) {
  // Blank-padded to the full keyword field, so NAXIS does not match NAXIS1; key may have 8
  // characters at most.
  char name[9];
  std::memset(name, ' ', 8);
  std::memcpy(name, key, std::strlen(key));
  for (size_t at = 0; at + card_bytes <= header.size(); at += card_bytes)
    if (std::memcmp(header.data() + at, name, 8) == 0) return header.data() + at;
  return nullptr;
}

}  // namespace

TMemFits::TMemFits(const TCfitsio& functions, int& status) : f(functions) {
  // CFITSIO keeps the addresses of memory and size and updates both when the buffer grows, so the
  // object must not move.
  f.create_memfile(&file, &memory, &size, fits_block, std::realloc, &status);
}

TMemFits::~TMemFits() {
  int status = 0;
  // Closed before the free, since closing may still write to the buffer.
  if (file) f.close_file(file, &status);
  std::free(memory);
}

std::vector<uint8_t> fits_take_header(TMemFits& fits, int& status) {
  fits.f.flush_file(fits.file, &status);
  LONGLONG header_start = 0, data_start = 0, data_end = 0;
  fits.f.get_hduaddrll(fits.file, &header_start, &data_start, &data_end, &status);
  if (status != 0 || data_start <= 0 || static_cast<uint64_t>(data_start) % fits_block != 0 ||
      static_cast<size_t>(data_start) > fits.size)
    return {};
  const auto* bytes = static_cast<const uint8_t*>(fits.memory);
  return std::vector<uint8_t>(bytes, bytes + data_start);
}

bool fits_set_card(const TCfitsio& f, std::vector<uint8_t>& header, const char* key, const std::string& text) {
  uint8_t* card = find_card(header, key);
  if (!card) return false;
  // old_card's zeros end the copied 80 bytes as a C string.
  char old_card[FLEN_CARD] = {}, old_value[FLEN_VALUE], comment[FLEN_COMMENT], made[FLEN_CARD];
  std::memcpy(old_card, card, card_bytes);
  int status = 0;
  f.parse_value(old_card, old_value, comment, &status);
  f.make_key(const_cast<char*>(key), const_cast<char*>(text.c_str()), comment, made, &status);
  if (status != 0) return false;
  const size_t n = std::strlen(made);
  std::memset(card, ' ', card_bytes);
  std::memcpy(card, made, n < card_bytes ? n : card_bytes);
  return true;
}

bool fits_set_axes(const TCfitsio& f, std::vector<uint8_t>& header, int32_t width, int32_t height) {
  return fits_set_card(f, header, "NAXIS1", std::to_string(width)) &&
         fits_set_card(f, header, "NAXIS2", std::to_string(height));
}

bool fits_pad_header(std::vector<uint8_t>& header, uint64_t size) {
  const uint8_t* end = find_card(header, "END");
  if (!end || header.size() > size) return false;
  // A header of 2880 bytes padded to 5760 gains 2880 blanks, or 36 cards; size must be a multiple
  // of 80 to keep END on a card boundary.
  header.insert(header.begin() + (end - header.data()), static_cast<size_t>(size - header.size()), ' ');
  return true;
}

}  // namespace cmyg2psd
