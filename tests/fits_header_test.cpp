// The FITS header's size is known before CFITSIO is loaded, so the planes
// can be written first and the header last. Every header CFITSIO makes must
// fit that room exactly, blank cards filling what it leaves, and pass
// fitsverify; and a text value of any length or quotes must end in cards.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "convert/provenance.h"
#include "fits/writer.h"
#include "process.h"
#include "readers.h"
#include "support.h"

namespace {

using namespace cmyg2psd;

// A provenance whose input name is name and with settings more integer
// settings beyond the record's own.
TProvenance provenance_of(const std::string& name, int settings) {
  TProvenance p;
  p.format = TFormat::fits;
  p.has_frame = true;
  p.pars.width = 2;
  p.pars.height = 2;
  std::memcpy(p.pars.cfa_pattern, "GMYC", 4);
  p.has_input = true;
  p.input_name = name;
  p.input_size = 12;
  p.input_sha256 = std::string(64, '0');
  for (int i = 0; i < settings; ++i)
    p.extra.push_back({"Setting" + std::to_string(i), "CMYGX" + std::to_string(i), TValueKind::integer,
                       std::to_string(i), "a setting"});
  return p;
}

struct THeaderCase {
  std::string name;
  int settings;
};

std::vector<THeaderCase> header_cases() {
  std::vector<THeaderCase> cases;
  // Every count of cards across the first two block ends, each side of it.
  for (int settings = 0; settings <= 80; ++settings) cases.push_back({"frame.raw", settings});
  // Names that take one card, just two, many; quotes, which are doubled,
  // at a card's end and throughout.
  for (const std::string& name : {std::string(68, 'a'), std::string(69, 'a'), std::string(67, 'a') + "'",
                                  std::string(66, 'a') + "''b", std::string(255, 'a'), std::string(80, '\''),
                                  std::string(255, '\''), std::string("it's ") + std::string(200, 'x') + "'"})
    for (int settings : {0, 20, 30})
      cases.push_back({name, settings});
  return cases;
}

// The text of key in header's cards, CONTINUE cards joined; what
// a reader of the long-string convention sees.
std::string text_of(const std::vector<uint8_t>& header, const std::string& key) {
  std::string found;
  bool going = false;
  for (size_t at = 0; at + 80 <= header.size(); at += 80) {
    const std::string card(header.begin() + static_cast<long>(at), header.begin() + static_cast<long>(at) + 80);
    std::string name = card.substr(0, 8);
    name.erase(name.find_last_not_of(' ') + 1);
    if (name != key && !(going && name == "CONTINUE")) {
      if (going) break;
      continue;
    }
    std::string piece;
    size_t i = card.find('\'', 8) + 1;
    for (; i < card.size(); ++i) {
      if (card[i] == '\'') {
        if (i + 1 < card.size() && card[i + 1] == '\'') {
          piece += '\'';
          ++i;
          continue;
        }
        break;
      }
      piece += card[i];
    }
    going = !piece.empty() && piece.back() == '&';
    if (going) piece.pop_back();
    found += piece;
    if (!going) break;
  }
  return found;
}

TEST(fits_header, every_header_fills_the_room_known_before_cfitsio_and_passes_fitsverify) {
  TEST_NEEDS(test::program_runs("fitsverify", {}), test::missing("fitsverify (Debian package fitsverify)"));
  const std::string path = test::temp_path("header.fits");
  for (const THeaderCase& c : header_cases()) {
    for (int planes : {1, 3}) {
      SCOPED_TRACE(std::to_string(c.name.size()) + "-character name, " + std::to_string(c.settings) +
                   " settings, " + std::to_string(planes) + " planes");
      const TProvenance p = provenance_of(c.name, c.settings);
      const std::vector<uint8_t> header = fits_header(2, 2, 16, false, planes, &p);
      ASSERT_FALSE(header.empty());
      ASSERT_EQ(header.size(), fits_header_bytes(planes, &p));
      EXPECT_EQ(text_of(header, "CMYGIN"), c.name);
      // A 2 x 2 picture of zeros after it, as the writer lays one out.
      test::TBytes file(header.begin(), header.end());
      file.resize(file.size() + fits_size(2, 2, 16, planes, &p) - header.size(), 0);
      ASSERT_EQ(file.size() % fits_block, 0u);
      test::write_file(path, file);
      const auto verified = test::run_tool("fitsverify", {"-q", path});
      EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
      EXPECT_NE(verified.out.find("verification OK"), std::string::npos) << verified.out;
    }
  }
}

}  // namespace
