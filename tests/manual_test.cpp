// The manual pages against the program: every message text, every switch
// and every built-in geometry must be in them, word for word.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/messages.h"
#include "cmyg2psd/cmyg2psd.h"
#include "cmyg2psd/version.h"
#include "common/frame_pars.h"
#include "support.h"

using namespace cmyg2psd;

namespace {

// A line of the alternating-font macros (.BI \-w: N) as it reads: its
// arguments, quoted or not, joined without spaces.
std::string join_alternating(const std::string& line) {
  std::string out;
  size_t i = line.find(' ');
  while (i != std::string::npos && i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    if (line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      out += line.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
      i = close == std::string::npos ? close : close + 1;
    } else {
      const size_t space = line.find(' ', i);
      out += line.substr(i, space == std::string::npos ? std::string::npos : space - i);
      i = space;
    }
  }
  return out;
}

bool is_alternating(const std::string& line) {
  for (const char* macro : {".BI ", ".IB ", ".BR ", ".RB ", ".IR ", ".RI "})
    if (line.compare(0, 4, macro) == 0) return true;
  return false;
}

// A line with roff's font changes and escapes undone.
std::string unescape(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
    } else if (line[i + 1] == 'f' && i + 2 < line.size()) {
      i += 2;  // \fB, \fI, \fR, \fP
    } else if (line.compare(i, 4, "\\(mu") == 0) {
      out += 'x';
      i += 3;
    } else if (line[i + 1] == '-') {
      out += '-';
      ++i;
    } else if (line[i + 1] == 'e') {
      out += '\\';
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

// The page's text as it reads, so that a message written as
// \fBerror: "\fP\fIname\fP... is found as it is printed.
std::string page_text(const std::string& name) {
  const std::vector<uint8_t> bytes = test::read_file(std::string(CMYG_SOURCE_DIR) + "/" + name);
  std::string text;
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  for (std::string line; std::getline(lines, line);)
    text += unescape(is_alternating(line) ? join_alternating(line) : line) + "\n";
  return text;
}

// Every text the program prints, without its line ends: the library's
// result messages in each format, then the command line's own.
std::vector<std::string> message_texts() {
  std::vector<const char*> formats;
  for (int r = static_cast<int>(TResult::ok) + 1;; ++r) {
    const TResult result = static_cast<TResult>(r);
    if (!result_message(result, TFormat::psd)) break;
    for (const TFormat format : {TFormat::psd, TFormat::tiff, TFormat::png, TFormat::jpeg, TFormat::fits})
      formats.push_back(result_message(result, format));
  }
  formats.insert(formats.end(), std::begin(msg::all), std::end(msg::all));
  std::vector<std::string> texts;
  for (const char* format : formats) {
    std::string text = format;
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
  }
  return texts;
}

// The words between a message's printf conversions, where the page names
// the value instead.
std::vector<std::string> fixed_words(const std::string& text) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      words.back() += text[i];
      continue;
    }
    ++i;
    while (i < text.size() && std::strchr("-+ #0123456789.l", text[i])) ++i;
    words.emplace_back();
  }
  return words;
}

TEST(manual, gives_every_message_word_for_word) {
  const std::string page = page_text("cmyg2psd.1");
  const std::vector<std::string> texts = message_texts();
  ASSERT_GE(texts.size(), 30u) << "fewer messages than the program prints";
  for (const std::string& text : texts) {
    for (const std::string& words : fixed_words(text)) {
      if (words.find_first_not_of(' ') == std::string::npos) continue;
      EXPECT_NE(page.find(words), std::string::npos) << "\"" << words << "\" of the message \"" << text << "\"";
    }
  }
}

TEST(manual, gives_every_switch_with_its_syntax) {
  const std::string page = page_text("cmyg2psd.1");
  for (const char* form : {"-w:N", "-h:N", "-c:PPPP", "-b0:N", "-b1:N", "-n0:N", "-n1:N", "-i:D", "-m:D", "-v", "-?",
                           "0x", "-w:0x650", "-w:03120", "-m:0", "-m:1"})
    EXPECT_NE(page.find(form), std::string::npos) << form;
  for (const char* mode : {"0 - no interpolation", "1 - simple interpolation", "2 - ccd.pdf interpolation"})
    EXPECT_NE(page.find(mode), std::string::npos) << mode;
  EXPECT_NE(page.find(".SH EXIT STATUS"), std::string::npos);
  EXPECT_NE(page.find("A picture was written."), std::string::npos);
  EXPECT_NE(page.find(".SH EXAMPLES"), std::string::npos);
}

TEST(manual, both_pages_give_the_built_in_geometries) {
  for (const char* name : {"cmyg2psd.1", "cmyg-simulate.1"}) {
    const std::string page = page_text(name);
    for (const TFramePars& row : default_pars) {
      char field1[16];
      std::snprintf(field1, sizeof field1, "0x%X", static_cast<unsigned>(row.field[1].offset));
      for (const std::string& fact :
           {std::to_string(row.width) + " x " + std::to_string(row.height), std::string(row.cfa_pattern, 4),
            std::to_string(row.file_size) + " bytes", std::string(field1), std::to_string(row.field[0].rows) + " rows"})
        EXPECT_NE(page.find(fact), std::string::npos) << name << ": " << fact;
    }
  }
}

// The page's header names the version the programs print.
TEST(manual, every_page_names_the_project_version) {
  for (const char* name : {"cmyg2psd.1", "cmyg-simulate.1", "cmyg-master.1"}) {
    const std::vector<uint8_t> bytes = test::read_file(std::string(CMYG_SOURCE_DIR) + "/" + name);
    const std::string page(bytes.begin(), bytes.end());
    const std::string header = page.substr(0, page.find('\n'));
    EXPECT_EQ(header.compare(0, 4, ".TH "), 0) << name;
    EXPECT_NE(header.find(std::string("\"cmyg2psd ") + CMYG2PSD_VERSION + "\""), std::string::npos)
        << name << ": " << header;
  }
}

}  // namespace
