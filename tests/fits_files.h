#pragma once

// FITS files made card by card, so a test holds exactly the header and the
// data it names: no FITS library between the test and the reader.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace test {

struct TCard {
  std::string key;
  std::string value;
};

// One header of cards, END and padding to a whole block.
inline TBytes header(const std::vector<TCard>& cards) {
  std::string text;
  for (const TCard& card : cards) {
    std::string line = card.key;
    line.resize(8, ' ');
    line += "= " + card.value;
    line.resize(80, ' ');
    text += line;
  }
  text += std::string("END").append(77, ' ');
  text.resize((text.size() + 2879) / 2880 * 2880, ' ');
  return TBytes(text.begin(), text.end());
}

// Big-endian data, padded with zeros to a whole block.
inline TBytes data_of_int16(const std::vector<int16_t>& values) {
  TBytes out;
  for (int16_t v : values) {
    const uint16_t u = static_cast<uint16_t>(v);
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u & 0xFF));
  }
  out.resize((out.size() + 2879) / 2880 * 2880, 0);
  return out;
}

inline TBytes data_of_float(const std::vector<float>& values) {
  TBytes out;
  for (float v : values) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(u >> shift));
  }
  out.resize((out.size() + 2879) / 2880 * 2880, 0);
  return out;
}

inline TBytes join(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<TCard> image_cards(const std::string& bitpix, int naxis, const std::vector<int>& axes) {
  std::vector<TCard> cards{{"SIMPLE", "T"}, {"BITPIX", bitpix}, {"NAXIS", std::to_string(naxis)}};
  for (size_t i = 0; i < axes.size(); ++i) cards.push_back({"NAXIS" + std::to_string(i + 1), std::to_string(axes[i])});
  return cards;
}


// A plane of floats as a 2-D FITS image of BITPIX -32.
inline TBytes float_image(int width, int height, const std::vector<float>& values) {
  return join(header(image_cards("-32", 2, {width, height})), data_of_float(values));
}

}  // namespace test
