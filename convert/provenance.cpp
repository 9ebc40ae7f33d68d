/*
 * Turns one TProvenance record into the text that goes into a picture. provenance_values does the
 * selecting: it goes through the record in a fixed order, drops what does not apply, makes text of
 * each number and joins it with the name, keyword and kind from a static table. provenance_xmp
 * wraps that list in an XML packet, while provenance_summary reads the record directly for one
 * readable line.
 */
#include "convert/provenance.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cmyg2psd/version.h"

namespace cmyg2psd {

// The extern declaration in the header gives this const pointer external linkage; without it the
// name would be local to this source.
const char* const provenance_namespace = "urn:cmyg2psd:provenance:1.0/";

namespace {

// In the order provenance_values walks the matrix, row by row: the second coefficient pairs with
// RM, and CMYGM followed by RM makes the keyword CMYGMRM.
const char* const matrix_suffixes[] = {"RG", "RM", "RC", "RY", "GG", "GM", "GC", "GY", "BG", "BM", "BC", "BY"};
const char* const rgb_suffixes[] = {"R", "G", "B"};

using K = TValueKind;

// Every property in the order written. A keyword FITS has in its own
// structure (the axes, BITPIX) or that every FITS of ours carries anyway
// (CREATOR, CMYGREND) is read from there and not written again.
enum TProperty {
  // These values index the properties table below, so an entry added, dropped or moved here needs
  // the same change at the same place there. property_count has to stay last, since it is the
  // table's size.
  p_creator, p_format, p_source, p_size, p_sha, p_modified, p_width, p_height, p_pattern, p_b0, p_n0, p_b1, p_n1,
  p_interpolation, p_matrix, p_coefficients, p_rendering, p_white_balance, p_multipliers, p_exposure, p_gain,
  p_depth, p_quality, p_mosaic, p_compression, property_count
};
// A table one row short would still compile and end in an entry of null strings, which must not
// reach a std::string.
const TProvenanceProperty properties[property_count] = {
    {"xmp:CreatorTool", "CREATOR", K::text, false, "the program and its version"},
    {"dc:format", "", K::text, false, "the picture's media type"},
    {"dc:source", "CMYGIN", K::text, false, "the input file's name, without its directory"},
    {"cmyg:InputSize", "CMYGINSZ", K::integer, false, "the input file's size in bytes"},
    {"cmyg:InputSHA256", "CMYGSHA", K::text, false, "the SHA-256 of the input file"},
    {"cmyg:InputModifyDate", "DATE", K::text, false, "the input file's modification time, UTC"},
    {"cmyg:Width", "NAXIS1", K::integer, false, "the frame's width in pixels"},
    {"cmyg:Height", "NAXIS2", K::integer, false, "the frame's height in pixels"},
    {"cmyg:Pattern", "CMYGPAT", K::text, false, "the filters of the 2x2 cell, as -c: takes them"},
    {"cmyg:Field0Offset", "CMYGB0", K::integer, false, "byte offset of field 0 in the input"},
    {"cmyg:Field0Rows", "CMYGN0", K::integer, false, "rows of field 0"},
    {"cmyg:Field1Offset", "CMYGB1", K::integer, false, "byte offset of field 1 in the input"},
    {"cmyg:Field1Rows", "CMYGN1", K::integer, false, "rows of field 1"},
    {"cmyg:Interpolation", "CMYGINTP", K::text, false, "the mode: none, simple, ccd.pdf or fine"},
    {"cmyg:Matrix", "CMYGMATX", K::text, false, "the colour matrix: computed or least-squares"},
    {"cmyg:MatrixCoefficients", "CMYGM", K::real, true, "the matrix, rows R G B, columns G M C Y", matrix_suffixes,
     12},
    {"cmyg:Rendering", "CMYGREND", K::text, false, "linear light, or rendered for display"},
    {"cmyg:WhiteBalance", "CMYGWB", K::text, false, "the white balance: auto or given"},
    {"cmyg:BalanceMultipliers", "CMYGWB", K::real, true, "the multipliers of R, G and B in effect", rgb_suffixes, 3},
    {"cmyg:Exposure", "CMYGEXPO", K::text, false, "the exposure: auto or given"},
    {"cmyg:ExposureGain", "CMYGGAIN", K::real, false, "the exposure's multiplier in effect"},
    {"cmyg:Depth", "BITPIX", K::integer, false, "bits a sample"},
    {"cmyg:Quality", "", K::integer, false, "the JPEG quality"},
    {"cmyg:Mosaic", "CMYGMOSA", K::flag, false, "the picture is the mosaic plane"},
    {"cmyg:Compression", "CMYGCOMP", K::text, false, "lossless compression (FITS: RICE_1 tiles)"},
};

// Keywords read from a FITS's own structure or always written.
bool fits_writes_anyway(int p) {
  return p == p_creator || p == p_width || p == p_height || p == p_rendering || p == p_depth;
}

// The shortest text that reads back as the same number.
std::string real_text(double value, int least, int most) {
  // 17 significant digits recover any finite double, so a most of 17 ends on an exact text. 0.1
  // stops at the first try as 0.1, since %g drops trailing zeros. A NaN equals nothing, so it runs
  // through every digit count; the n in the search below keeps .0 off nan and inf.
  char text[40];
  for (int digits = least; digits <= most; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  std::string s = text;
  // A FITS reader takes a number without a point or an exponent as an
  // integer.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
// Compared as a float, not a double: 0.1f comes out as 0.1, where matching its value as a double
// would take 0.10000000149011612. Nine digits are enough for any finite float.
std::string float_text(float value) {
  char text[40];
  for (int digits = 6; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  std::string s = text;
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

const char* media_type(TFormat format) {
  switch (format) {
    case TFormat::psd: return "image/vnd.adobe.photoshop";
    case TFormat::tiff: return "image/tiff";
    case TFormat::png: return "image/png";
    case TFormat::jpeg: return "image/jpeg";
    case TFormat::fits: return "image/fits";
  }
  return "";
}

// Indexed by the record's mode, 0 to 3; both users check the range first and fall back to a
// question mark.
const char* const mode_names[] = {"none", "simple", "ccd.pdf", "fine"};

// Bytes of the UTF-8 sequence at text[at], or 0 for none.
size_t utf8_length(const std::string& text, size_t at) {
  // Unsigned, because with a signed char a byte such as 0xC3 would be negative and pass the ASCII
  // test below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // Leads C0 and C1 could only begin overlong forms, and F5 and up only values past U+10FFFF, so
  // they give 0, as does a stray continuation byte. The bytes E2 82 AC give 3.
  const size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  // Tested before the loop, so a sequence cut off by the end of the text is refused and not read
  // past.
  if (n == 0 || at + n > text.size()) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  // No overlong form, surrogate or value past U+10FFFF.
  if ((lead == 0xE0 && byte(at + 1) < 0xA0) || (lead == 0xED && byte(at + 1) > 0x9F) ||
      (lead == 0xF0 && byte(at + 1) < 0x90) || (lead == 0xF4 && byte(at + 1) > 0x8F))
    return 0;
  return n;
}

// A file name is bytes: what is not UTF-8, or not a character XML takes,
// becomes '?'.
void escape_into(std::string& out, const std::string& text) {
  // Each pass moves on by the whole sequence when it is valid and by one byte otherwise, so
  // decoding picks up again right after a bad byte: 61 FF 62 comes out as a?b.
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    const size_t n = utf8_length(text, at);
    if (n > 1) {
      out.append(text, at, n);
      at += n;
      continue;
    }
    ++at;
    if (n == 0) {
      out += '?';
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // XML 1.0 takes no control character but tab, newline and return.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
          out += '?';
        else
          out += c;
    }
  }
}

}  // namespace

// The table is static: the caller gets a view of it, with nothing to free.
const TProvenanceProperty* provenance_properties(size_t& count) {
  count = property_count;
  return properties;
}

std::string utc_date(int64_t time) {
  const time_t t = static_cast<time_t>(time);
  struct tm parts {};
  char text[96] = "";
  // A null return means the year does not fit, and text stays empty. Time 0 gives
  // 1970-01-01T00:00:00, without a zone letter; provenance_values appends the Z.
  if (gmtime_r(&t, &parts))
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::vector<TProvenanceValue> provenance_values(const TProvenance& p) {
  std::vector<TProvenanceValue> out;
  // The order of the add calls is the order of the output, whatever the order of the table, which
  // is only looked up by index.
  auto add = [&](int which, std::vector<std::string> values, const char* const* suffixes = nullptr) {
    const TProvenanceProperty& info = properties[which];
    // The keyword is blanked only in the output. The table keeps it, so a reader going by
    // provenance_properties still learns that the width is in NAXIS1.
    out.push_back({info.name, fits_writes_anyway(which) ? "" : info.keyword, info.kind, std::move(values), suffixes,
                   info.meaning});
  };
  add(p_creator, {std::string("cmyg2psd ") + CMYG2PSD_VERSION});
  add(p_format, {media_type(p.format)});
  if (p.has_input) {
    add(p_source, {p.input_name});
    add(p_size, {std::to_string(p.input_size)});
    // Left out only while the digest is still to come.
    if (!p.input_sha256.empty()) add(p_sha, {p.input_sha256});
    add(p_modified, {utc_date(p.input_mtime) + "Z"});
  }
  if (p.has_frame) {
    add(p_width, {std::to_string(p.pars.width)});
    add(p_height, {std::to_string(p.pars.height)});
    // Takes exactly four characters, so the pattern needs no terminating null.
    add(p_pattern, {std::string(p.pars.cfa_pattern, 4)});
    add(p_b0, {std::to_string(p.pars.field[0].offset)});
    add(p_n0, {std::to_string(p.pars.field[0].rows)});
    add(p_b1, {std::to_string(p.pars.field[1].offset)});
    add(p_n1, {std::to_string(p.pars.field[1].rows)});
  }
  if (p.has_frame && !p.mosaic) {
    add(p_interpolation, {p.mode >= 0 && p.mode < 4 ? mode_names[p.mode] : "?"});
    add(p_matrix, {p.lsq_matrix ? "least-squares" : "computed"});
    std::vector<std::string> coefficients;
    for (const auto& row : p.matrix)
      for (const float k : row) coefficients.push_back(float_text(k));
    add(p_coefficients, coefficients, matrix_suffixes);
  }
  add(p_rendering, {p.rendering == TRendering::display ? "display" : "linear"});
  if (p.has_frame && p.rendering == TRendering::display) {
    add(p_white_balance, {p.auto_balance ? "auto" : "given"});
    // CMYGWB serves two properties: bare, it holds auto or given; with the suffixes it becomes
    // CMYGWBR, CMYGWBG and CMYGWBB for the multipliers.
    add(p_multipliers, {real_text(p.balance[0], 15, 17), real_text(p.balance[1], 15, 17),
                        real_text(p.balance[2], 15, 17)},
        rgb_suffixes);
    add(p_exposure, {p.auto_exposure ? "auto" : "given"});
    add(p_gain, {real_text(p.gain, 15, 17)});
  }
  add(p_depth, {std::to_string(p.depth)});
  if (p.format == TFormat::jpeg) add(p_quality, {std::to_string(p.quality)});
  if (p.mosaic) add(p_mosaic, {"True"});
  if (p.deflate) add(p_compression, {"deflate"});
  // These bypass the table, so the setting itself has to bring a keyword FITS accepts and a name
  // that can stand in an XML tag. They come last, each with a single value.
  for (const TProvenanceSetting& s : p.extra) out.push_back({"cmyg:" + s.name, s.keyword, s.kind, {s.value}, nullptr, s.meaning});
  return out;
}

// The packet's length follows from the text of its values. A digest's hex digits and the
// placeholder both pass through escaping unchanged, so a packet with either has the same length
// while the rest of the record stays the same.
std::string provenance_xmp(const TProvenance& provenance) {
  std::string x =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      "    xmlns:cmyg=\"";
  x += provenance_namespace;
  x += "\">\n";
  for (const TProvenanceValue& v : provenance_values(provenance)) {
    x += "   <" + v.name + ">";
    // The suffixes, not the number of values, mark a list, and rdf:Seq is RDF's ordered container,
    // so the place of each item keeps its meaning. The other properties carry exactly one value,
    // which front() relies on.
    if (v.suffixes) {
      x += "\n    <rdf:Seq>\n";
      for (const std::string& item : v.values) {
        x += "     <rdf:li>";
        escape_into(x, item);
        x += "</rdf:li>\n";
      }
      x += "    </rdf:Seq>\n   ";
    } else {
      escape_into(x, v.values.front());
    }
    x += "</" + v.name + ">\n";
  }
  x +=
      "  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end=\"r\"?>";
  return x;
}

// The text is plain, without the XML escaping of the packet. A placeholder digest is not empty, so
// it is included too and holds the room for the real one.
std::string provenance_summary(const TProvenance& p) {
  std::string s = std::string("cmyg2psd ") + CMYG2PSD_VERSION;
  if (p.has_input) s += " from " + p.input_name;
  if (p.has_frame) {
    s += " (" + std::to_string(p.pars.width) + " x " + std::to_string(p.pars.height) + " " +
         std::string(p.pars.cfa_pattern, 4) + ")";
  }
  if (p.has_frame && !p.mosaic) {
    s += std::string(", interpolation ") + (p.mode >= 0 && p.mode < 4 ? mode_names[p.mode] : "?");
    s += p.lsq_matrix ? ", least-squares matrix" : ", computed matrix";
  } else if (p.has_frame) {
    s += ", the mosaic plane";
  }
  s += p.rendering == TRendering::display ? ", rendered for display" : ", linear light";
  if (p.has_input && !p.input_sha256.empty()) s += ", input SHA-256 " + p.input_sha256;
  return s;
}

// Starting at 6 digits lets large round numbers take an exponent: 1000000 gives 1e+06, where the
// 15 used for the gain would give 1000000.0. A value of 2 gives 2.0 either way.
std::string provenance_real(double value) { return real_text(value, 6, 17); }

}  // namespace cmyg2psd
