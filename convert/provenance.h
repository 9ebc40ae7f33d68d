#pragma once

// Where a picture came from, as it goes into the file: the program, the
// settled geometry, the mode, the matrix, the rendering and the input
// file. One plain record, built once a conversion is settled and handed to
// the writers; each renders it in its format's own place (an XMP packet,
// FITS keywords, a TIFF description). Nothing in it is the moment of the
// conversion, so the same frame always gives the same bytes.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/frame_pars.h"

namespace cmyg2psd {

enum class TValueKind { text, integer, real, flag };

// A setting beyond the record's own: written as the XMP property cmyg:name
// and the FITS keyword (8 characters of A-Z, 0-9, '-' and '_'), with its
// meaning as the keyword's comment. value is the text as written: a
// decimal number, or "True" or "False" for a flag.
struct TProvenanceSetting {
  std::string name;
  std::string keyword;
  TValueKind kind;
  std::string value;
  std::string meaning;
};

struct TProvenance {
  TFormat format = TFormat::psd;
  // A frame converted by the engine; false for a plane written from
  // memory, of which only the form is known.
  bool has_frame = false;
  TFramePars pars{};
  // The mosaic plane, which no mode or matrix made: then neither is
  // recorded.
  bool mosaic = false;
  int mode = 0;
  bool lsq_matrix = false;
  TCmygMatrix matrix{};
  TRendering rendering = TRendering::linear;
  // The display rendering's, as in effect: estimated or given.
  bool auto_balance = false;
  std::array<double, 3> balance{1.0, 1.0, 1.0};
  bool auto_exposure = false;
  double gain = 1.0;
  int depth = 16;
  int quality = 0;  // a JPEG's; 0 elsewhere
  bool deflate = false;  // --compress=deflate
  // The input file: its base name (a directory says where a file was, not
  // what it is, and would differ between two copies of one archive), size,
  // SHA-256 (empty until the input has been read through) and modification
  // time in seconds since 1970 UTC.
  bool has_input = false;
  std::string input_name;
  uint64_t input_size = 0;
  std::string input_sha256;
  int64_t input_mtime = 0;
  // Further settings, in the order they are written.
  std::vector<TProvenanceSetting> extra;
};

// One property as every format writes it: its XMP name (with its prefix),
// FITS keyword (empty: FITS has it in its structure or not at all), kind,
// values (more than one: an ordered list, one FITS keyword each, the
// keyword followed by suffixes[i]) and meaning.
struct TProvenanceValue {
  std::string name;
  std::string keyword;
  TValueKind kind;
  std::vector<std::string> values;
  const char* const* suffixes = nullptr;
  std::string meaning;
};

// The record's properties in the order they are written; those that do
// not apply (a JPEG's quality elsewhere, the balance of a linear picture)
// left out.
std::vector<TProvenanceValue> provenance_values(const TProvenance& provenance);

// The record as an XMP packet (UTF-8, no padding): xmp:CreatorTool,
// dc:format, dc:source and the cmyg: properties.
std::string provenance_xmp(const TProvenance& provenance);

// A short readable summary, one line, for a TIFF's ImageDescription.
std::string provenance_summary(const TProvenance& provenance);

// The properties every file may carry, for a reader: XMP name, FITS
// keyword (empty: none of its own), kind, whether it is a list.
struct TProvenanceProperty {
  const char* name;
  const char* keyword;
  TValueKind kind;
  bool list;
  const char* meaning;
  // A list's items' FITS keywords: keyword followed by each of these.
  const char* const* suffixes = nullptr;
  size_t items = 0;
};
const TProvenanceProperty* provenance_properties(size_t& count);

// The namespace of the cmyg: properties.
extern const char* const provenance_namespace;

// A setting's value of a real number: the shortest text that reads back
// as value, with a point.
std::string provenance_real(double value);

// time as the UTC date and time "YYYY-MM-DDThh:mm:ss".
std::string utc_date(int64_t time);

}  // namespace cmyg2psd
