// The Python module cmyg2psd._core: maps Python arguments onto the library's
// records and its results onto exceptions. Every conversion step is the
// library's; nothing here looks at a sample.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cmyg2psd/cmyg2psd.h"
#include "convert/provenance.h"

using namespace cmyg2psd;

namespace py = pybind11;

namespace {

// ---- Messages and exceptions ---------------------------------------------

// The program's message of a result, without the leading "error: " and the
// line end.
std::string message(TResult result, const TMessageValues& values) {
  // Builds the program's own line for result from values, then trims it to fit an exception. The
  // pointers in values need to stay valid only until format_result returns, since text is a string
  // of its own.
  std::string text = format_result(result, values);
  // Made on the first call and kept, so later calls reuse it.
  static const std::string prefix = "error: ";
  // The test is anchored at position 0, so an "error: " further inside the text, for instance in a
  // file name, stays. A text shorter than the prefix compares unequal and is left as it is.
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// File names are bytes; the text keeps any that are not UTF-8 as the os
// module would (surrogate escapes).
[[noreturn]] void raise(PyObject* type, const std::string& text) {
  // Gives a new reference, or null with a Python decoding error already set.
  PyObject* value = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  // When the decoding failed its own exception is pending, so type is not set and that exception
  // is the one thrown below.
  if (value) {
    // PyErr_SetObject takes a reference of its own to value, so the one owned here still has to be
    // given up on the next line, or each raised message would leak its string.
    PyErr_SetObject(type, value);
    Py_DECREF(value);
  }
  // The constructor picks up the pending Python error and pybind11 restores it at the boundary to
  // Python. An error must be pending and the GIL held at this point, so raise belongs after the
  // scoped releases, not inside them.
  throw py::error_already_set();
}

// What the messages of one call name; a bad argument here is the mode or
// the format, which the program's one write message would hide.
struct TCallValues : TMessageValues {
  // 0 is a valid mode, so a call that has no mode can leave this alone and raise_result then
  // blames the format for a bad argument.
  int mode = 0;
};

// The library's text of result with one of its fields put by hand, for
// values its format cannot print; without "error: " and the line end.
std::string text_with(TResult result, const std::string& field, const std::string& value) {
  // The unformatted text, with its printf fields still in it. The format passed is fixed, so this
  // suits results whose wording does not depend on the output format.
  std::string text = result_message(result, TFormat::psd);
  // field must be spelled exactly as the message has it. For instance "%dx%d" replaced by
  // "3000000000x2" shows a width that an int32_t could not carry.
  const size_t at = text.find(field);
  // A field that is not found leaves the text as it was, so a changed message loses the value
  // rather than failing.
  if (at != std::string::npos) text.replace(at, field.size(), value);
  static const std::string prefix = "error: ";
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // With an empty value the field is simply cut out, which is how raise_result drops the byte
  // count of a failed allocation.
  return text;
}

// Turns a failed result into one Python exception: OSError for files, ValueError for data and
// arguments, MemoryError for allocations. A result added to the library needs a case here, else it
// falls through to the RuntimeError at the end.
[[noreturn]] void raise_result(TResult result, const TCallValues& v) {
  switch (result) {
    // Success is no reason to raise. It leaves the switch and ends as an unexpected result, so
    // callers go through check, which filters it out.
    case TResult::ok:
      break;
    case TResult::cannot_open_input:
    case TResult::overwrite_input:
    case TResult::not_a_picture:
    case TResult::cannot_open_output:
    case TResult::cannot_write:
      // The exception is built from one string, so its text is the program's message and its errno
      // attribute is None.
      raise(PyExc_OSError, message(result, v));
    case TResult::unknown_width:
    case TResult::unknown_height:
    case TResult::unknown_pattern:
    case TResult::unknown_offset0:
    case TResult::unknown_rows0:
    case TResult::unknown_offset1:
    case TResult::unknown_rows1:
    case TResult::invalid_frame_size:
    case TResult::cannot_read:
    case TResult::invalid_pattern:
    case TResult::linear_8_bit:
    case TResult::bad_depth:
    case TResult::mosaic_refused:
    case TResult::compress_refused:
    case TResult::bad_master:
      // The messages draw on whatever v names, so width and height must be filled in before a
      // result such as invalid_frame_size gets here.
      raise(PyExc_ValueError, message(result, v));
    case TResult::no_memory:
      // With no count the message's "(0)" would mislead: the text goes
      // without it.
      if (v.failed_allocation > 0) raise(PyExc_MemoryError, message(result, v));
      // Removes the whole field with its leading space and parentheses, so the sentence ends
      // cleanly without a number.
      raise(PyExc_MemoryError, text_with(result, " (%u)", ""));
    case TResult::bad_argument:
      // The mode is tested first because it alone can be judged from here. If it lies in 0..3, the
      // argument that was refused is taken to be the format.
      if (v.mode < 0 || v.mode > 3)
        raise(PyExc_ValueError, "invalid mode " + std::to_string(v.mode) + ": 0, 1, 2 or 3");
      raise(PyExc_ValueError, "can not write the format " + std::to_string(static_cast<int>(v.format)));
  }
  // Reached for ok and for a value the switch has no case for. It also keeps the promise of
  // [[noreturn]], since raise does not come back.
  raise(PyExc_RuntimeError, "unexpected result " + std::to_string(static_cast<int>(result)));
}

// Every library call here that can fail is followed by this or by a direct raise. It returns only
// for ok, so code after it may use the outputs.
void check(TResult result, const TCallValues& values) {
  if (result != TResult::ok) raise_result(result, values);
}

// ---- Arguments -------------------------------------------------------------

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Any integer Python can index with (int, numpy integers), whole.
py::int_ to_integer(py::handle value, const char* name) {
  // PyNumber_Index asks the object for __index__. A float or a str has none and is refused, so 3.0
  // is not quietly taken as 3, while True passes as 1 because bool is a subclass of int.
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    // Python's own error is dropped so that the one thrown next can name the argument. Left
    // pending, it could surface later in an unrelated call.
    PyErr_Clear();
    throw py::type_error(std::string(name) + " must be an int, not " + type_name(value));
  }
  // PyNumber_Index returned a new reference. Stealing it hands that reference to the py::int_,
  // whereas borrowing would leak one each time.
  return py::reinterpret_steal<py::int_>(index);
}

// Within [low, high], or ValueError: nothing is ever wrapped into range.
long long to_ranged(py::handle value, const char* name, long long low, long long high) {
  // The value is held as a Python integer of unlimited size until it has been tested, so the error
  // message can print it whole, however large it is.
  const py::int_ number = to_integer(value, name);
  int overflow = 0;
  // For an integer outside long long this returns -1 and sets overflow to 1 or -1, without
  // raising. 2**70 thus arrives as n = -1 with overflow = 1.
  const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  // -1 is also a legitimate value, so only a pending exception tells a failed conversion from the
  // number itself.
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  // overflow must be part of the test: the -1 returned for 2**70 would otherwise pass as in range
  // for a signed argument. Both ends of the range are accepted.
  if (overflow != 0 || n < low || n > high)
    throw py::value_error(std::string(name) + " " + py::repr(number).cast<std::string>() + " is outside " +
                          std::to_string(low) + ".." + std::to_string(high));
  return n;
}

// The limits handed to to_ranged are those of int32_t, so the cast cannot change the value:
// 2147483647 passes and 2147483648 raises ValueError.
int32_t to_int32(py::handle value, const char* name) {
  return static_cast<int32_t>(
      to_ranged(value, name, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// 0 is let through, as it stands for the library's own choice of thread count. Negative numbers
// are refused here instead of turning into huge unsigned ones.
unsigned to_threads(py::handle value) {
  return static_cast<unsigned>(to_ranged(value, "threads", 0, std::numeric_limits<uint32_t>::max()));
}

// File sizes use the full unsigned 64-bit range, which to_ranged cannot express because its bounds
// are signed. This is why the conversion is made separately.
uint64_t to_size(py::handle value) {
  const py::int_ number = to_integer(value, "size");
  // A negative number or one of 2**64 or more sets a Python error here.
  const unsigned long long n = PyLong_AsUnsignedLongLong(number.ptr());
  // The error flag is checked, not the returned value, because the value returned on failure,
  // 2**64 - 1, is also a size that converts properly.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    throw py::value_error("size " + py::repr(number).cast<std::string>() + " is not a byte count");
  }
  return n;
}

// A geometry value given by the caller. -1 is how the library marks a value
// as not given, so it cannot be passed as one.
void put_value(int32_t& member, py::handle value, const char* name) {
  // None leaves member as the caller prepared it. option_pars starts from no_frame_pars, so such a
  // value stays marked as not given and can be filled in from the file size.
  if (value.is_none()) return;
  const int32_t n = to_int32(value, name);
  // Refused aloud: stored as it is, the value would look the same as an argument left out, and the
  // built-in geometry would silently replace it.
  if (n == not_given) throw py::value_error(std::string(name) + " -1 is not a value; None leaves it to the size");
  member = n;
}

// Takes the array by reference with its length, so only a four-letter member can be passed. The
// letters themselves are not compared with C, M, Y and G here; 'ABCD' gets through and is left to
// the library's invalid_pattern.
void put_pattern(char (&member)[4], py::handle value) {
  if (value.is_none()) return;
  if (!py::isinstance<py::str>(value)) throw py::type_error("pattern must be a str, not " + type_name(value));
  const std::string text = value.cast<std::string>();
  // size() counts UTF-8 bytes, not characters. Two accented letters of two bytes each also make 4,
  // and the loop below is what refuses them.
  bool ascii = text.size() == 4;
  // The cast to unsigned matters where char is signed: a byte of 0x80 or more would then be
  // negative and pass the comparison with 0x80.
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii)
    throw py::value_error("pattern must be 4 letters such as 'YCGM', not " + py::repr(value).cast<std::string>());
  // Four letters and no terminating zero, so cfa_pattern is not a C string. Code that reads it has
  // to give the length, as the Latin-1 decodings below do.
  std::memcpy(member, text.data(), 4);
}

// The start of the messages in to_pair, which adds what was passed instead.
const char* const fields_shape = "fields must be ((offset0, rows0), (offset1, rows1))";

// Checks one level of nesting. put_fields calls it for the outer pair and again for each field,
// and to_hot uses it for the coordinates of a pixel.
py::sequence to_pair(py::handle value) {
  // str and bytes are sequences too, and one of length 2 would pass the size test, so they are
  // turned away first.
  if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || !PySequence_Check(value.ptr()))
    throw py::type_error(std::string(fields_shape) + ", not " + type_name(value));
  // Borrowed, since the caller's handle does not give up its reference; the py::sequence adds one
  // of its own.
  const py::sequence pair = py::reinterpret_borrow<py::sequence>(value);
  if (pair.size() != 2)
    throw py::value_error(std::string(fields_shape) + ", not " + py::repr(value).cast<std::string>());
  return pair;
}

// The four numbers are independent: ((0, None), (None, 602)) sets the first field's offset and the
// second field's rows and leaves the other two to the file size.
void put_fields(TFieldPars (&fields)[2], py::handle value) {
  if (value.is_none()) return;
  const py::sequence both = to_pair(value);
  // Indexed by field and then by position in the pair, so an error names the exact number at
  // fault, such as rows1.
  static const char* const names[2][2] = {{"offset0", "rows0"}, {"offset1", "rows1"}};
  for (size_t k = 0; k < 2; ++k) {
    // Each inner pair is checked just before it is used, so fields[0] may already be written when
    // the second pair raises. That does no harm, as the record belongs to the call that is being
    // abandoned.
    const py::sequence field = to_pair(both[k]);
    put_value(fields[k].offset, field[0], names[k][0]);
    put_value(fields[k].rows, field[1], names[k][1]);
  }
}

// Collects what the caller gave into a record in which the rest is marked as not given. It is not
// yet a usable geometry: settle, or the library's convert_file, completes it from the size of the
// raw file.
TFramePars option_pars(py::handle width, py::handle height, py::handle pattern, py::handle fields) {
  // The starting point must be this record and not a zeroed one, because a width of 0 would count
  // as a value the caller gave.
  TFramePars options = no_frame_pars();
  put_value(options.width, width, "width");
  put_value(options.height, height, "height");
  put_pattern(options.cfa_pattern, pattern);
  put_fields(options.field, fields);
  return options;
}

// The completed geometry together with whether the size itself is a built-in one.
struct TSettled {
  TFramePars pars;
  bool found_default;
};

// The common first step of convert, mosaic and frame_pars. Values in options win over the built-in
// geometry for size, and one that neither supplies raises ValueError.
TSettled settle(uint64_t size, const TFramePars& options) {
  TSettled settled{};
  // An empty set of message values is enough, since the failures here are named by their result
  // alone, such as 'unknown raw width'.
  check(settle_frame_pars(size, options, settled.pars), {});
  // Looked up by size alone, so it is true for a built-in size even if the caller overrode the
  // width, height, pattern and fields.
  settled.found_default = find_default_pars(size) != nullptr;
  return settled;
}

// "'psd', 'tiff', ... or 'fits'": every format's name, from the library's
// table, so a new format is named without a change here.
std::string format_names() {
  // The names are gathered first because the joining below must know which one is last in order to
  // put " or " before it.
  std::vector<std::string> names;
  // Counts up from 0 until format_name returns null, so the format values must run without a gap;
  // names after a gap would be missing from the message.
  for (int f = 0; format_name(static_cast<TFormat>(f)); ++f)
    names.push_back(std::string("'") + format_name(static_cast<TFormat>(f)) + "'");
  std::string text;
  // The first name gets no separator, the last " or ", those between a comma: three names come out
  // as 'a', 'b' or 'c'. The test for the first comes before the test for the last, so a single
  // name stands alone.
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return text;
}

// The names the command line takes ("psd", "tiff" or "tif", "png", "jpeg"
// or "jpg", "fits", "fit" or "fts"), in any case.
TFormat to_format(py::handle value) {
  // Tested before the cast, so a number or None gets a message about the argument and not
  // pybind11's general cast error.
  if (!py::isinstance<py::str>(value)) throw py::type_error("format must be a str, not " + type_name(value));
  TFormat format;
  // format has no value until format_named succeeds. The throw below covers the other case, so it
  // is read only after it was set.
  if (!format_named(value.cast<std::string>().c_str(), format))
    throw py::value_error("unknown format " + py::repr(value).cast<std::string>() + ": " + format_names());
  return format;
}

// The format an output name's ending asks for, else PSD.
TFormat format_by_name(const std::string& path) {
  // Set beforehand so that a name whose ending says nothing still yields a format. The result of
  // the call below is not needed for that reason.
  TFormat format = TFormat::psd;
  format_of_output_name(path.c_str(), format);
  return format;
}

// True or False (a numpy.bool_ too); anything else is refused rather than
// read as true.
bool to_bool(py::handle value, const char* name) {
  // True and False are single objects, so comparing the pointer is enough and runs no Python code.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  const std::string type = type_name(value);
  // numpy's boolean is not a subclass of bool, and its name differs between numpy 1 and numpy 2,
  // so both are accepted. Comparing the type's name needs no import of numpy.
  if (type == "numpy.bool_" || type == "numpy.bool") return PyObject_IsTrue(value.ptr()) == 1;
  // 0, 1, "no" and None end here. Under Python's truth rules the string "no" would have counted as
  // true.
  throw py::type_error(std::string(name) + " must be a bool, not " + type);
}

// None: as the format does by default; True or False: always or never.
TMetadata to_metadata(py::handle value) {
  // Must come before to_bool, which refuses None.
  if (value.is_none()) return TMetadata::by_format;
  return to_bool(value, "metadata") ? TMetadata::always : TMetadata::never;
}

// A mode by number or by the name that --interpolation takes.
int to_mode(py::handle value) {
  // A string is taken as a name and not parsed as a number, so '1' is an invalid mode while 1 is
  // valid.
  if (PyUnicode_Check(value.ptr())) {
    // The position in the list is the mode's number: 'ccd.pdf' is found at index 2 and returns 2.
    // The order must stay as it is.
    static const char* const names[] = {"none", "simple", "ccd.pdf", "fine"};
    const std::string name = py::cast<std::string>(value);
    for (int mode = 0; mode <= 3; ++mode)
      if (name == names[mode]) return mode;
    throw py::value_error("invalid mode '" + name + "': none, simple, ccd.pdf or fine");
  }
  // Goes through the 32-bit check first, so a very large number gets the range message of
  // to_ranged and a small wrong one, such as 4, the message below.
  const int32_t mode = to_int32(value, "mode");
  if (mode < 0 || mode > 3)
    throw py::value_error("invalid mode " + std::to_string(mode) + ": 0, 1, 2 or 3");
  return mode;
}

// A file name as the system takes it: str, bytes or os.PathLike.
std::string to_path(py::handle value, const char* name) {
  // os.fsencode undoes the surrogate escapes that Python uses for undecodable file names, so a
  // name obtained from os.listdir leads back to the same bytes. For other types it raises
  // TypeError, which passes through unchanged.
  const py::bytes encoded = py::module_::import("os").attr("fsencode")(value);
  std::string path = encoded;
  // The library receives the name through c_str(), where a null byte would end it: "a.raw\0.bak"
  // would open a.raw. It is therefore refused here.
  if (path.find('\0') != std::string::npos) throw py::value_error(std::string(name) + " holds a null byte");
  // The calibration options use an empty string for a master that is not given, so an empty name
  // must not get that far.
  if (path.empty()) throw py::value_error(std::string(name) + " is empty");
  return path;
}

// The reverse of to_path, so a name that is not valid UTF-8 survives the round trip and can be
// handed to Python's open.
py::str path_text(const std::string& path) { return py::module_::import("os").attr("fsdecode")(py::bytes(path)); }

// ---- Rendering -----------------------------------------------------------

double to_number(py::handle value, const char* name) {
  // bool would otherwise be read as 0 or 1, since Python counts it as a number. The str check
  // keeps "1.5" from being parsed.
  if (PyBool_Check(value.ptr()) || !PyNumber_Check(value.ptr()) || py::isinstance<py::str>(value))
    throw py::type_error(std::string(name) + " must be a number, not " + type_name(value));
  // py::float_ converts through Python's float protocol, so integers and numpy scalars are
  // accepted along with floats.
  const double v = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
  // Not-a-number and the infinities stop here, which lets callers use plain comparisons for their
  // ranges; a test such as v < 0 would let not-a-number pass.
  if (!std::isfinite(v)) throw py::value_error(std::string(name) + " must be finite");
  return v;
}

// The rendering keywords, as the command line's --render, --white-balance,
// --exposure, --depth and --quality take them.
TRenderOptions to_render(py::handle render, py::handle white_balance, py::handle exposure, py::handle depth,
                         py::handle quality) {
  // Starts from the library's defaults. The 'auto' branches and a depth of None leave their
  // members alone, so those defaults decide what they mean.
  TRenderOptions r;
  if (!py::isinstance<py::str>(render)) throw py::type_error("render must be a str, not " + type_name(render));
  // Spelled exactly and in lower case, unlike the format names.
  const std::string how = render.cast<std::string>();
  if (how == "linear")
    r.rendering = TRendering::linear;
  else if (how == "display")
    r.rendering = TRendering::display;
  else
    throw py::value_error("unknown render " + py::repr(render).cast<std::string>() + ": 'linear' or 'display'");
  // A string is dealt with first because it is a sequence too: without this branch 'abc' would be
  // taken as three multipliers.
  if (py::isinstance<py::str>(white_balance)) {
    const std::string wb = white_balance.cast<std::string>();
    if (wb == "none") {
      // With the estimate off and no multipliers stored, balance keeps the value TRenderOptions
      // gave it.
      r.auto_balance = false;
    } else if (wb != "auto") {
      throw py::value_error("white_balance must be 'auto', 'none' or (r, g, b), not " +
                            py::repr(white_balance).cast<std::string>());
    }
  } else {
    // The sequence check comes first because py::len raises its own error for an object without a
    // length. A numpy array of three numbers is accepted as well as a tuple.
    if (!PySequence_Check(white_balance.ptr()) || py::len(white_balance) != 3)
      throw py::type_error("white_balance must be 'auto', 'none' or (r, g, b), not " + type_name(white_balance));
    const py::sequence m = py::reinterpret_borrow<py::sequence>(white_balance);
    // Switched off here too, so that the estimate does not compete with the multipliers given.
    r.auto_balance = false;
    for (size_t k = 0; k < 3; ++k) {
      r.balance[k] = to_number(m[k], "a white_balance multiplier");
      // A multiplier of 0 would remove its colour altogether and a negative one has no meaning as
      // a gain. There is no upper limit beyond being finite.
      if (!(r.balance[k] > 0)) throw py::value_error("a white_balance multiplier must be above 0");
    }
  }
  if (py::isinstance<py::str>(exposure)) {
    // 'auto' changes nothing in r. A number written as a string, such as '1.5', is refused and not
    // converted.
    if (exposure.cast<std::string>() != "auto")
      throw py::value_error("exposure must be 'auto' or a number of stops, not " +
                            py::repr(exposure).cast<std::string>());
  } else {
    // A number, even 0, turns the estimate off: exposure=0 means a factor of 2^0 = 1, which
    // differs from 'auto'.
    r.auto_exposure = false;
    r.exposure_ev = to_number(exposure, "exposure");
    // The value is in stops, so the bounds correspond to factors from 2^-64 to 2^64. Both ends are
    // accepted.
    if (r.exposure_ev < -64 || r.exposure_ev > 64) throw py::value_error("exposure must lie in -64..64");
  }
  // Only the depth itself is checked here. Whether 8 bits go with the chosen rendering is decided
  // later, and the library's linear_8_bit result then becomes a ValueError.
  if (!depth.is_none()) {
    const int32_t d = to_int32(depth, "depth");
    if (d != 8 && d != 16) throw py::value_error("depth must be 8 or 16, not " + std::to_string(d));
    r.depth = d;
  }
  // Checked whatever the format is, so a caller with no JPEG in view must still pass a number from
  // 1 to 100.
  const int32_t q = to_int32(quality, "quality");
  if (q < 1 || q > 100) throw py::value_error("quality must lie in 1..100, not " + std::to_string(q));
  r.quality = q;
  return r;
}

// A uint16 plane of 0..255 as uint8, for an 8-bit rendering.
py::array narrowed(const py::array_t<uint16_t, py::array::c_style>& wide) {
  // astype makes a new array and keeps the low byte of each sample. That is exact for 0..255, but
  // 300 would become 44, so the caller must have rendered at depth 8.
  return wide.attr("astype")("uint8");
}

// ---- Calibration ---------------------------------------------------------

// A master given as an array: any real numbers of shape (height, width),
// as float32, held by the caller's object for as long as it is needed.
struct TMasterArrays {
  // These own the memory that planes points into. The struct must therefore outlive the library
  // call that receives planes.
  py::array_t<float, py::array::c_style> bias, dark, flat;
  // Plain pointers and settings in the library's form, with null for a master that is absent.
  TCalibrationPlanes planes;
};

// Accepts arrays and nested lists alike and checks type and shape before converting, so the
// library can index width * height samples without knowing about numpy.
py::array_t<float, py::array::c_style> master_array(py::handle value, const char* name, int32_t width,
                                                    int32_t height) {
  // Returns an empty array and not a null one, which is why set_masters looks at the argument, not
  // at the array, to see whether a master was given.
  if (value.is_none()) return {};
  if (!py::isinstance<py::array>(value) && !PySequence_Check(value.ptr()))
    throw py::type_error(std::string(name) + " must be a numpy array of shape (height, width), not " + type_name(value));
  // An existing array comes back as it is. A list of rows becomes an array whose type numpy picks
  // from its contents.
  const py::array given = py::module_::import("numpy").attr("asarray")(value);
  const char kind = given.dtype().kind();
  // Unsigned, signed and floating types. Booleans, complex numbers and Python objects are refused,
  // since a forced cast would accept some of them with a loss of meaning.
  if (kind != 'u' && kind != 'i' && kind != 'f')
    throw py::type_error(std::string(name) + " must hold real numbers, not " + py::str(given.dtype()).cast<std::string>());
  // numpy gives rows first, so shape(0) is compared with height and shape(1) with width. A
  // transposed master is refused unless the frame is square.
  if (given.ndim() != 2 || given.shape(0) != height || given.shape(1) != width)
    throw py::value_error(std::string(name) + " must have the frame's shape (" + std::to_string(height) + ", " +
                          std::to_string(width) + "), not " + py::str(given.attr("shape")).cast<std::string>());
  // Converts to packed, row-by-row float32. Integers up to 2^24 are kept exactly, larger ones and
  // float64 values are rounded. An array already in this form is shared, not copied.
  return py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(given);
}

double to_dark_scale(py::handle value) {
  // to_number has ruled out values that are not finite, so the single comparison is enough. 0 is
  // accepted and removes the scaled dark term from the correction.
  const double k = to_number(value, "dark_scale");
  if (k < 0) throw py::value_error("dark_scale must be 0 or above");
  return k;
}

// hot: 'none', 'auto', or pixels (x, y) as a sequence of pairs or an array
// of shape (n, 2); for convert_file a file name instead of pixels.
THotPixels to_hot(py::handle value, std::vector<std::array<int32_t, 2>>* pixels, std::string* path) {
  // Exactly one of pixels and path is non-null: convert and calibrate pass pixels, convert_file
  // passes path. The two words are recognised first in both cases.
  if (py::isinstance<py::str>(value)) {
    const std::string how = value.cast<std::string>();
    if (how == "none") return THotPixels::none;
    if (how == "auto") return THotPixels::automatic;
  }
  // In this form any other string is a file name. A file that is itself called auto can be given
  // as "./auto".
  if (path) {
    *path = to_path(value, "hot");
    return THotPixels::listed;
  }
  // A str left over at this point is neither of the words. Without this test it would pass the
  // sequence check below and be taken apart letter by letter.
  if (py::isinstance<py::str>(value))
    throw py::value_error("hot must be 'none', 'auto' or pixels (x, y), not " + py::repr(value).cast<std::string>());
  if (!PySequence_Check(value.ptr()) && !py::isinstance<py::array>(value))
    throw py::type_error("hot must be 'none', 'auto' or pixels (x, y), not " + type_name(value));
  // Works through any iterable of pairs; an array of shape (n, 2) yields its rows. An empty one
  // gives listed with no pixels, which is not an error.
  for (const py::handle pair : py::iter(value)) {
    const py::sequence xy = to_pair(pair);
    // x comes first, then y, the reverse of numpy's index order. The pair is appended, so pixels
    // should be empty on entry.
    pixels->push_back({to_int32(xy[0], "a hot pixel's x"), to_int32(xy[1], "a hot pixel's y")});
  }
  return THotPixels::listed;
}

// Fills m in two steps: first the arrays that own the samples, then the plane pointers into them.
// m should be newly made, because the hot pixels are added to those already in the list.
void set_masters(TMasterArrays& m, py::handle bias, py::handle dark, py::handle flat, py::handle dark_scale,
                 py::handle hot, int32_t width, int32_t height) {
  m.bias = master_array(bias, "bias", width, height);
  m.dark = master_array(dark, "dark", width, height);
  m.flat = master_array(flat, "flat", width, height);
  // Null tells the library that there is no such master. The decision rests on the argument, since
  // an array stands in m.bias in both cases.
  m.planes.bias = bias.is_none() ? nullptr : m.bias.data();
  m.planes.dark = dark.is_none() ? nullptr : m.dark.data();
  m.planes.flat = flat.is_none() ? nullptr : m.flat.data();
  // Checked even when no dark is given, so a negative factor raises ValueError as soon as any
  // calibration is asked for.
  m.planes.dark_scale = to_dark_scale(dark_scale);
  // A null path selects the form that takes pixels, so a string other than the two words is
  // refused and not opened as a file.
  m.planes.hot_pixels = to_hot(hot, &m.planes.hot, nullptr);
}

// dark_scale is left out on purpose of the test: without a master or hot pixels it has nothing to
// scale, and convert then skips the calibration as a whole.
bool any_master(py::handle bias, py::handle dark, py::handle flat, py::handle hot) {
  return !bias.is_none() || !dark.is_none() || !flat.is_none() ||
         !(py::isinstance<py::str>(hot) && hot.cast<std::string>() == "none");
}

// The calibration's failure, as the program words it.
[[noreturn]] void raise_master(const std::string& master, const std::string& reason) {
  // The two strings belong to the caller, and raise_result formats the message before the
  // exception leaves, so borrowing their characters through c_str() is enough.
  TCallValues values;
  values.master = master.c_str();
  values.reason = reason.c_str();
  raise_result(TResult::bad_master, values);
}

// ---- The functions -------------------------------------------------------

// The record frame_pars gives; a namedtuple made once at import.
PyObject* frame_pars_type = nullptr;

// Gives the geometry without a look at any raw data: size is a plain number, so no file needs to
// exist.
py::object py_frame_pars(py::object size, py::object width, py::object height, py::object pattern, py::object fields) {
  const TSettled s = settle(to_size(size), option_pars(width, height, pattern, fields));
  const TFramePars& p = s.pars;
  // Adds a reference for this call, so the one held by the global is untouched when record goes
  // out of scope.
  const py::object record = py::reinterpret_borrow<py::object>(frame_pars_type);
  // The arguments are positional and must follow the field order with which the namedtuple is
  // created at import. Latin-1 gives each byte a character, so decoding the pattern cannot fail on
  // its contents.
  return record(p.width, p.height, py::reinterpret_steal<py::str>(PyUnicode_DecodeLatin1(p.cfa_pattern, 4, nullptr)),
                py::make_tuple(py::make_tuple(p.field[0].offset, p.field[0].rows),
                               py::make_tuple(p.field[1].offset, p.field[1].rows)),
                s.found_default ? py::object(py::int_(p.file_size)) : py::object(py::none()), s.found_default);
}

// The whole raw file as one run of bytes: a bytes-like object or a 1-D
// C-contiguous numpy.uint8 array.
py::buffer_info raw_bytes(py::handle raw) {
  // Tested first to give a message of the module's own; a str, for instance, offers no buffer.
  if (!PyObject_CheckBuffer(raw.ptr()))
    throw py::type_error("raw must be a bytes-like object or a 1-D numpy.uint8 array, not " + type_name(raw));
  // The request exports the object's buffer, and the returned info keeps that export until it is
  // destroyed. Callers therefore hold the info for as long as they use its pointer.
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(raw).request();
  std::string format = info.format;
  // The struct module allows a byte-order mark before the type letter. It means nothing for single
  // bytes, so "<B" is treated as "B".
  if (!format.empty() && std::strchr("@=<>!", format[0])) format.erase(0, 1);
  // 'B' is an unsigned byte and 'c' a single character. Signed bytes ('b') and booleans ('?') have
  // the same size but are refused, because their type says something else about the data.
  if (info.itemsize != 1 || (format != "B" && format != "c"))
    throw py::type_error("raw must hold unsigned bytes (numpy.uint8), not items of format '" + info.format + "'");
  // An array of any other rank is refused even if it is contiguous, so a picture array is not
  // mistaken for a raw file.
  if (info.ndim != 1)
    throw py::value_error("raw must be 1-D, the whole file; this one has " + std::to_string(info.ndim) + " dimensions");
  // A slice such as a[::2] has a stride of 2 and would be read wrongly as a plain run. With one
  // item or none the stride is without meaning, so it is not looked at.
  if (info.size > 1 && info.strides[0] != 1) throw py::value_error("raw must be contiguous");
  return info;
}

py::array py_convert(py::object raw, py::object mode_value, py::object lsq_value, py::object width,
                     py::object height, py::object pattern, py::object fields, py::object threads_value,
                     py::object render_value, py::object white_balance, py::object exposure, py::object depth,
                     py::object bias, py::object dark, py::object flat, py::object dark_scale, py::object hot) {
  // Must stay alive until convert_frame has returned, since in points into it.
  const py::buffer_info data = raw_bytes(raw);
  const int mode = to_mode(mode_value);
  const bool lsq = to_bool(lsq_value, "lsq");
  const unsigned threads = to_threads(threads_value);
  // All Python arguments are read here, while the GIL is held. An array has no JPEG quality, but
  // to_render insists on one in 1..100, so write()'s default of 92 is passed and has no bearing on
  // the array.
  const TRenderOptions render = to_render(render_value, white_balance, exposure, depth, py::int_(92));
  const uint64_t size = static_cast<uint64_t>(data.size);
  // Only the geometry is kept; whether the size was a built-in one makes no difference to the
  // conversion.
  const TFramePars pars = settle(size, option_pars(width, height, pattern, fields)).pars;
  // Filled in before the first check that can fail, so that the message can name the frame size.
  TCallValues values;
  values.width = pars.width;
  values.height = pars.height;
  values.mode = mode;
  // Comes before the allocation, so an absurd width or height is reported as such and not as a
  // lack of memory. No file is written here, and the limits used are those of a TIFF.
  if (!frame_size_ok(pars.width, pars.height, TFormat::tiff)) raise_result(TResult::invalid_frame_size, values);
  // Declared outside the block that converts, so the arrays outlive the plane pointers given to
  // the library.
  TMasterArrays masters;
  // Without calibration convert_frame gets a null pointer and the master arguments, dark_scale
  // among them, are not examined.
  const bool calibrated = any_master(bias, dark, flat, hot);
  if (calibrated) set_masters(masters, bias, dark, flat, dark_scale, hot, pars.width, pars.height);

  // A fresh array, rows first, with three 16-bit samples per pixel and no gaps between rows.
  py::array_t<uint16_t, py::array::c_style> rgb({static_cast<py::ssize_t>(pars.height),
                                                 static_cast<py::ssize_t>(pars.width), py::ssize_t{3}});
  // This view relies on TRgb16 being exactly three 16-bit samples, r, g, b, without padding, so
  // that pixel k starts at sample 3k of the array.
  auto* out = reinterpret_cast<TRgb16*>(rgb.mutable_data());
  // size() counts samples, so a 1616 x 1204 frame has 5836992 of them and 1945664 pixels. The
  // library is told how much room out has in pixels.
  const auto pixels = static_cast<uint64_t>(rgb.size() / 3);
  const auto* in = static_cast<const uint8_t*>(data.ptr);
  const TCmygMatrix matrix = settle_matrix(lsq);
  TResult result;
  // The library writes the name of the refused master and the reason into these. They are plain
  // C++ strings because no Python object may be made while the GIL is released.
  std::string master, reason;
  {
    // data keeps the buffer exported, so it can neither move nor shrink.
    py::gil_scoped_release unlocked;
    // Works on pointers and C++ values alone, all prepared beforehand. A Python call added inside
    // this block would run without the GIL.
    result = convert_frame(in, size, pars, mode, matrix, render, calibrated ? &masters.planes : nullptr, out, pixels,
                           threads, master, reason);
  }
  // Must come before check: values has no master or reason in it, and raise_master supplies both.
  if (result == TResult::bad_master) raise_master(master, reason);
  check(result, values);
  // At depth 8 the samples are already 0..255 but still stored in 16 bits, so the array is
  // repacked to bytes. Otherwise it is returned without a copy.
  return render.depth == 8 ? narrowed(rgb) : py::array(rgb);
}

// Follows the same path as py_convert up to the geometry, then unpacks the samples without any
// colour, calibration or rendering.
py::tuple py_mosaic(py::object raw, py::object width, py::object height, py::object pattern, py::object fields,
                    py::object threads_value) {
  const py::buffer_info data = raw_bytes(raw);
  const unsigned threads = to_threads(threads_value);
  const uint64_t size = static_cast<uint64_t>(data.size);
  const TFramePars pars = settle(size, option_pars(width, height, pattern, fields)).pars;
  TCallValues values;
  values.width = pars.width;
  values.height = pars.height;
  // Also guards the allocation below against sizes that could not be a frame.
  if (!frame_size_ok(pars.width, pars.height, TFormat::tiff)) raise_result(TResult::invalid_frame_size, values);

  // Two dimensions and one sample per pixel, in contrast to the three samples of py_convert.
  py::array_t<uint16_t, py::array::c_style> plane({static_cast<py::ssize_t>(pars.height),
                                                   static_cast<py::ssize_t>(pars.width)});
  uint16_t* out = plane.mutable_data();
  // Here samples and pixels are the same number, so there is no division by 3.
  const auto samples = static_cast<uint64_t>(plane.size());
  const auto* in = static_cast<const uint8_t*>(data.ptr);
  TResult result;
  {
    // data keeps the buffer exported, so it can neither move nor shrink.
    py::gil_scoped_release unlocked;
    // The GIL comes back at the end of this block, before check may raise.
    result = convert_mosaic(in, size, pars, out, samples, threads);
  }
  check(result, values);
  // Returned with the plane because a bare mosaic cannot be interpreted without it, and the caller
  // may have left the pattern to the file size.
  const py::object settled = py::reinterpret_steal<py::str>(PyUnicode_DecodeLatin1(pars.cfa_pattern, 4, nullptr));
  return py::make_tuple(plane, settled);
}

// Words are taken rather than a bool, so True is a TypeError while a misspelt word is a
// ValueError.
bool to_deflate(py::handle value) {
  if (py::isinstance<py::str>(value)) {
    const std::string name = value.cast<std::string>();
    if (name == "none") return false;
    if (name == "deflate") return true;
    throw py::value_error("compress must be 'none' or 'deflate', not " + py::repr(value).cast<std::string>());
  }
  throw py::type_error("compress must be 'none' or 'deflate', not " + type_name(value));
}

// Takes a mosaic such as py_mosaic returns and gives back a corrected copy. The array carries no
// pattern, so this comes from the argument or is looked up by the frame's shape.
py::array py_calibrate(py::object mosaic_value, py::object pattern, py::object bias, py::object dark,
                       py::object flat, py::object dark_scale, py::object hot) {
  const char* const expected = "mosaic must be a numpy.uint16 array of shape (height, width)";
  // A list is not accepted, unlike for the masters, because its numbers would not arrive as
  // uint16.
  if (!py::isinstance<py::array>(mosaic_value))
    throw py::type_error(std::string(expected) + ", not " + type_name(mosaic_value));
  const py::array given = py::reinterpret_borrow<py::array>(mosaic_value);
  // Kind and item size are compared, not the full type, so a byte-swapped uint16 array passes and
  // is brought to native order when it is copied below.
  if (given.dtype().kind() != 'u' || given.itemsize() != 2)
    throw py::type_error(std::string(expected) + ", not of dtype " + py::str(given.dtype()).cast<std::string>());
  if (given.ndim() != 2)
    throw py::value_error(std::string(expected) + ", not of shape " + py::str(given.attr("shape")).cast<std::string>());
  constexpr py::ssize_t int32_max = std::numeric_limits<int32_t>::max();
  // Has to come before the casts to int32_t, which would otherwise change a large side. The
  // message is put together from the 64-bit numbers for the same reason.
  if (given.shape(0) > int32_max || given.shape(1) > int32_max)
    throw py::value_error(text_with(TResult::invalid_frame_size, "%dx%d",
                                    std::to_string(given.shape(1)) + "x" + std::to_string(given.shape(0))));
  TCallValues values;
  // Columns are the second dimension, hence the width.
  values.width = static_cast<int32_t>(given.shape(1));
  values.height = static_cast<int32_t>(given.shape(0));
  // The pattern given, else that of the built-in geometry of this size.
  TFramePars p = no_frame_pars();
  put_pattern(p.cfa_pattern, pattern);
  // Only a pattern that was left out is looked up, so an explicit one wins even for a built-in
  // shape.
  if (!is_pattern_given(p.cfa_pattern)) {
    // Matches by width and height, since there is no file size here. The loop does not stop at a
    // match, so if two rows had the same shape the later one would decide.
    for (const TFramePars& row : default_pars)
      if (row.width == values.width && row.height == values.height) std::memcpy(p.cfa_pattern, row.cfa_pattern, 4);
    if (!is_pattern_given(p.cfa_pattern))
      throw py::value_error("pattern is needed: no built-in geometry is " + std::to_string(values.width) + " x " +
                            std::to_string(values.height));
  }
  TMasterArrays masters;
  // Called without any_master, so with every argument at its default the plane pointers are null
  // and no hot pixel handling is asked for.
  set_masters(masters, bias, dark, flat, dark_scale, hot, values.width, values.height);
  // ensure may hand back the caller's own array when it is already packed and native. The explicit
  // copy is what keeps that array unchanged, because the calibration below works in place.
  py::array_t<uint16_t, py::array::c_style> out(
      py::array_t<uint16_t, py::array::c_style | py::array::forcecast>::ensure(given).attr("copy")());
  uint16_t* samples = out.mutable_data();
  TResult result;
  // As in py_convert, filled in by the library and turned into an exception once the GIL is held
  // again.
  std::string master, reason;
  {
    py::gil_scoped_release unlocked;
    // samples is both input and output. Its shape matches that of the masters, which master_array
    // has checked against the same width and height.
    result = calibrate_mosaic(samples, values.width, values.height, p.cfa_pattern, masters.planes, master, reason);
  }
  if (result == TResult::bad_master) raise_master(master, reason);
  check(result, values);
  return out;
}

// Applies the rendering to an array that was converted earlier, with the same option parsing as
// convert. The options are read first, so a bad one is reported even if rgb is bad too.
py::array py_render_display(py::object rgb_value, py::object white_balance, py::object exposure, py::object depth) {
  // The rendering is fixed to 'display'. The quality has no part in an array and is there to
  // satisfy to_render.
  const TRenderOptions render = to_render(py::str("display"), white_balance, exposure, depth, py::int_(92));
  const char* const expected = "rgb must be a numpy.uint16 array of shape (height, width, 3)";
  if (!py::isinstance<py::array>(rgb_value))
    throw py::type_error(std::string(expected) + ", not " + type_name(rgb_value));
  const py::array given = py::reinterpret_borrow<py::array>(rgb_value);
  // uint8 is refused, in contrast to py_write, since a linear picture has 16-bit samples.
  if (given.dtype().kind() != 'u' || given.itemsize() != 2)
    throw py::type_error(std::string(expected) + ", not of dtype " + py::str(given.dtype()).cast<std::string>());
  // An array with a fourth, alpha, channel is refused too, because the pixels are read as packed
  // triples.
  if (given.ndim() != 3 || given.shape(2) != 3)
    throw py::value_error(std::string(expected) + ", not of shape " +
                          py::str(given.attr("shape")).cast<std::string>());
  constexpr py::ssize_t int32_max = std::numeric_limits<int32_t>::max();
  // Sides beyond int32_t are refused before they are narrowed; otherwise the width and height
  // passed on would not describe the array.
  if (given.shape(0) > int32_max || given.shape(1) > int32_max)
    throw py::value_error(text_with(TResult::invalid_frame_size, "%dx%d",
                                    std::to_string(given.shape(1)) + "x" + std::to_string(given.shape(0))));
  // A new array: the caller's stays as it was.
  py::array_t<uint16_t, py::array::c_style> out(
      py::array_t<uint16_t, py::array::c_style | py::array::forcecast>::ensure(given).attr("copy")());
  TCallValues values;
  values.width = static_cast<int32_t>(given.shape(1));
  values.height = static_cast<int32_t>(given.shape(0));
  // Valid because the copy is packed: pixel k lies at samples 3k to 3k + 2.
  auto* pixels = reinterpret_cast<TRgb16*>(out.mutable_data());
  const auto count = static_cast<uint64_t>(out.size() / 3);
  TResult result;
  {
    py::gil_scoped_release unlocked;
    // Rewrites the copy in place, so the same array is then returned, or narrowed to bytes for a
    // depth of 8.
    result = render_display(pixels, count, values.width, values.height, render);
  }
  check(result, values);
  return render.depth == 8 ? narrowed(out) : py::array(out);
}

// Writes a finished array. The rendering keywords describe what the samples already are and do not
// change them, which is why there is no white balance or exposure to give.
void py_write(py::object path_value, py::object rgb_value, py::object format_value, py::object profile_value,
              py::object threads_value, py::object render_value, py::object quality, py::object metadata_value) {
  const TMetadata metadata = to_metadata(metadata_value);
  const std::string path = to_path(path_value, "path");
  const unsigned threads = to_threads(threads_value);
  // An explicit format wins over the ending, so a file called a.png can be written as a TIFF if
  // the caller says so.
  const TFormat format = format_value.is_none() ? format_by_name(path) : to_format(format_value);
  const bool profile = to_bool(profile_value, "profile");
  // A numpy.uint8 array of a display rendering is taken too.
  const char* const expected = "rgb must be a numpy.uint16 array of shape (height, width, 3)";
  if (!py::isinstance<py::array>(rgb_value))
    throw py::type_error(std::string(expected) + ", not " + type_name(rgb_value));
  const py::array given = py::reinterpret_borrow<py::array>(rgb_value);
  // The item size settles the depth: one byte is taken as 8 bits and two bytes as 16. This is why
  // the function has no depth argument.
  const bool bytes = given.dtype().kind() == 'u' && given.itemsize() == 1;
  if (given.dtype().kind() != 'u' || (given.itemsize() != 2 && !bytes))
    throw py::type_error(std::string(expected) + ", not of dtype " + py::str(given.dtype()).cast<std::string>());
  // What the array holds: the rendering said, 8 bits when it is of bytes.
  TRenderOptions rendered =
      to_render(render_value, py::str("auto"), py::str("auto"), bytes ? py::object(py::int_(8)) : py::object(py::int_(16)),
                quality);
  // An 8-bit array can hold only a display rendering, and the default of render is 'linear', so
  // the caller has to say so explicitly.
  if (bytes && rendered.rendering != TRendering::display)
    throw py::value_error("a numpy.uint8 array holds a display rendering: give render='display'");
  if (given.ndim() != 3 || given.shape(2) != 3)
    throw py::value_error(std::string(expected) + ", not of shape " +
                          py::str(given.attr("shape")).cast<std::string>());

  TCallValues values;
  // Borrows path's characters, so path must live as long as values may still be formatted, here to
  // the end of the function.
  values.output = path.c_str();
  values.format = format;
  const py::ssize_t height = given.shape(0);
  const py::ssize_t width = given.shape(1);
  constexpr py::ssize_t int32_max = std::numeric_limits<int32_t>::max();
  // Tested on the 64-bit numbers, before they are narrowed for values.
  if (width > int32_max || height > int32_max)
    throw py::value_error(
        text_with(TResult::invalid_frame_size, "%dx%d", std::to_string(width) + "x" + std::to_string(height)));
  values.width = static_cast<int32_t>(width);
  values.height = static_cast<int32_t>(height);
  // Refused before any copy is made.
  if (!frame_size_ok(values.width, values.height, format)) raise_result(TResult::invalid_frame_size, values);

  // A strided view or a byte-swapped array becomes a packed native copy.
  const auto packed = py::array_t<uint16_t, py::array::c_style | py::array::forcecast>::ensure(given);
  if (!packed) throw py::error_already_set();
  // A uint8 array has been widened by now, so both cases arrive as 16-bit samples, 0..255 for the
  // 8-bit one. When no conversion was needed this is the caller's own memory, and it is only read.
  const auto* rgb = reinterpret_cast<const TRgb16*>(packed.data());
  TResult result;
  {
    py::gil_scoped_release unlocked;
    // packed keeps the samples alive while the GIL is released, and path, the other thing pointed
    // to, is a C++ string.
    result = write_picture(path.c_str(), rgb, values.width, values.height, format, profile, threads, rendered,
                           metadata);
  }
  check(result, values);
}

// Gathers the options, lets the library do the work from file to file and reports on it. Unlike in
// py_convert, the geometry is not settled here, since the size of the input is first known once
// the library opens it.
py::str py_convert_file(py::object input_value, py::object output_value, py::object mode_value,
                        py::object lsq_value, py::object width, py::object height, py::object pattern,
                        py::object fields, py::object format_value, py::object profile_value,
                        py::object threads_value, py::object render_value, py::object white_balance,
                        py::object exposure, py::object depth, py::object quality, py::object mosaic_value,
                        py::object compress_value, py::object metadata_value, py::object bias, py::object dark,
                        py::object flat, py::object dark_scale, py::object hot) {
  const std::string input = to_path(input_value, "input");
  TConvertOptions options;
  options.mosaic = to_bool(mosaic_value, "mosaic");
  options.deflate = to_deflate(compress_value);
  options.metadata = to_metadata(metadata_value);
  // A reference into options, so what is set through c goes along with the rest.
  TCalibrationOptions& c = options.calibration;
  // A master left out keeps an empty name. Only names are collected here; the files are read by
  // the library.
  if (!bias.is_none()) c.bias = to_path(bias, "bias");
  if (!dark.is_none()) c.dark = to_path(dark, "dark");
  if (!flat.is_none()) c.flat = to_path(flat, "flat");
  c.dark_scale = to_dark_scale(dark_scale);
  // A null pixels pointer and a path select the form in which a string other than 'none' and
  // 'auto' names a file.
  c.hot_pixels = to_hot(hot, nullptr, &c.hot_file);
  // Detection of hot pixels looks at the dark. An empty name is a reliable sign that there is
  // none, because to_path refuses an empty string.
  if (c.hot_pixels == THotPixels::automatic && c.dark.empty()) throw py::value_error("hot='auto' needs a dark master");
  options.render = to_render(render_value, white_balance, exposure, depth, quality);
  // Holds just what the caller gave, with the rest marked as not given.
  options.option_pars = option_pars(width, height, pattern, fields);
  options.mode = to_mode(mode_value);
  options.use_lsq_matrix = to_bool(lsq_value, "lsq");
  options.threads = to_threads(threads_value);
  options.profile = to_bool(profile_value, "profile");
  // As on the command line: the format given, else the output name's
  // ending, else PSD; a derived name follows the format.
  const bool named_output = !output_value.is_none();
  // When there is no name the string stays empty and is not used: both choices below test
  // named_output first.
  const std::string given_output = named_output ? to_path(output_value, "output") : std::string();
  // Must be settled before the output name is derived, because the derived ending follows the
  // format.
  options.format = !format_value.is_none() ? to_format(format_value)
                   : named_output          ? format_by_name(given_output)
                                           : TFormat::psd;
  // A given name is used as it stands, even if its ending disagrees with the format. Only a
  // derived one gets the format's ending.
  const std::string output = named_output ? given_output : derive_output_name(input.c_str(), options.format);

  // Receives the settled geometry and the details of a failure, which the messages below need.
  TFileConversion conversion;
  TResult result;
  {
    py::gil_scoped_release unlocked;
    // Runs with plain strings and records, so other Python threads can go on during the reading,
    // converting and writing.
    result = ::convert_file(input.c_str(), output.c_str(), options, conversion);
  }
  // Filled in from conversion after the call, because the width, height, allocation and master are
  // not known before it.
  TCallValues values;
  values.input = input.c_str();
  values.output = output.c_str();
  values.width = conversion.pars.width;
  values.height = conversion.pars.height;
  // The byte count for the memory message. The entry points that work on arrays leave it unset,
  // and raise_result then words the message without a number.
  values.failed_allocation = conversion.failed_allocation;
  values.mode = options.mode;
  values.format = options.format;
  // A refused master needs no raise_master here: its name and reason are already in values, so
  // check gives the full message.
  values.master = conversion.master.c_str();
  values.reason = conversion.master_reason.c_str();
  check(result, values);
  // Returned in both cases, which is how a caller who gave no output learns the derived name.
  return path_text(output);
}

// ---- Master frames ---------------------------------------------------------

// One of names, the index into them as an enumeration's value.
template <typename T, size_t N>
T pick_name(py::handle value, const char* what, const char* const (&names)[N]) {
  // The array is taken by reference so that N is deduced. The order of names must equal the order
  // of T's enumerators from 0 on, because the index is cast straight to T.
  if (!py::isinstance<py::str>(value)) throw py::type_error(std::string(what) + " must be a str, not " + type_name(value));
  const std::string text = value.cast<std::string>();
  // Collects the names passed over for the message. When the loop ends without a match it has seen
  // them all, so the list is complete.
  std::string all;
  for (size_t k = 0; k < N; ++k) {
    if (text == names[k]) return static_cast<T>(k);
    // For bias, dark and flat this builds 'bias', 'dark' or 'flat': nothing before the first, a
    // comma before the middle one and " or " before the last.
    all += (k ? (k + 1 == N ? " or " : ", ") : "") + std::string("'") + names[k] + "'";
  }
  throw py::value_error(std::string(what) + " must be " + all + ", not " + py::repr(value).cast<std::string>());
}

// Checks the options first, then converts the frames one by one, then checks that their shapes
// agree, and only then combines them. A wrong option is thus reported before any large conversion.
py::array_t<float> py_master(py::handle frames, py::handle combine, py::handle kind, py::handle sigma,
                             py::handle iterations, py::handle clip_centre, py::handle clip_spread) {
  // Each of these four lists is tied by position to the enumeration it is picked for.
  static const char* const combines[] = {"median", "mean", "sigma-clip"};
  static const char* const kinds[] = {"bias", "dark", "flat"};
  static const char* const centres[] = {"median", "mean"};
  static const char* const spreads[] = {"std", "mad-std"};
  TMasterOptions options;
  options.combine = pick_name<TCombine>(combine, "combine", combines);
  options.kind = pick_name<TMasterFrameKind>(kind, "kind", kinds);
  options.centre = pick_name<TClipCentre>(clip_centre, "clip_centre", centres);
  options.spread = pick_name<TClipSpread>(clip_spread, "clip_spread", spreads);
  // Returns -1.0 on failure, which is also a number a caller might pass, so the error flag has to
  // be looked at as well. Integers are accepted and converted.
  const double k = PyFloat_AsDouble(sigma.ptr());
  if (k == -1.0 && PyErr_Occurred()) {
    // Clears Python's general message in favour of one that names sigma.
    PyErr_Clear();
    throw py::type_error("sigma must be a number, not " + type_name(sigma));
  }
  options.sigma = k;
  // The range is checked before the cast, so nothing is lost in going to int.
  options.iterations = static_cast<int>(to_ranged(iterations, "iterations", 1, 100));
  // The comparison is written as not above 0, which catches 0 and negative values; the infinities
  // and not-a-number are caught by isfinite. The message prints the caller's object, not the
  // converted number.
  if (!std::isfinite(options.sigma) || !(options.sigma > 0))
    throw py::value_error("sigma must be a finite number above 0, not " + py::repr(sigma).cast<std::string>());

  // Each frame as C-contiguous float32, the samples the program reads.
  using TFloats = py::array_t<float, py::array::c_style | py::array::forcecast>;
  // Owns the converted frames until the end of the function. The pointers collected below depend
  // on it.
  std::vector<TFloats> arrays;
  // A list, a generator or a 3-D array will do; iterating over the last yields its 2-D planes. The
  // frames are all held in memory together.
  for (py::handle frame : frames) {
    // A frame that already has this form is shared without a copy. Otherwise a converted copy is
    // made, and the caller's frame is not changed.
    TFloats a = TFloats::ensure(frame);
    // A null result means that the object could not be read as numbers. Any error left pending is
    // cleared so that the message can say which kind of object it was.
    if (!a) {
      PyErr_Clear();
      throw py::type_error("each frame must be an array of numbers, not " + type_name(frame));
    }
    arrays.push_back(std::move(a));
  }
  // Must precede front(), which is undefined for an empty vector.
  if (arrays.empty()) throw py::value_error("no frames");
  // The reference stays valid because nothing is added to arrays from here on.
  const TFloats& first = arrays.front();
  // Refuses empty frames as well as sides that would not survive the cast to int32_t below.
  if (first.ndim() != 2 || first.shape(0) < 1 || first.shape(1) < 1 ||
      first.shape(0) > std::numeric_limits<int32_t>::max() || first.shape(1) > std::numeric_limits<int32_t>::max())
    throw py::value_error("each frame must be a non-empty array of shape (height, width)");
  std::vector<const float*> pointers;
  // Frame 0 is compared with itself too, which costs nothing and lets the same loop collect its
  // pointer. The number in the message counts from 0.
  for (size_t i = 0; i < arrays.size(); ++i) {
    const TFloats& a = arrays[i];
    if (a.ndim() != 2 || a.shape(0) != first.shape(0) || a.shape(1) != first.shape(1))
      throw py::value_error("frame " + std::to_string(i) + " is not of the shape of frame 0");
    pointers.push_back(a.data());
  }
  const auto height = static_cast<int32_t>(first.shape(0)), width = static_cast<int32_t>(first.shape(1));
  py::array_t<float> out({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
  float* data = out.mutable_data();
  // Starts out as the number of frames, an index no frame has, meaning that none is to blame.
  // combine_master gets its address and can put the index of a refused frame there.
  size_t failed = arrays.size();
  TResult result;
  {
    py::gil_scoped_release unlocked;
    // The frames are read through const pointers and the result goes into the new array, so no
    // Python object is touched without the GIL.
    result = combine_master(pointers.data(), pointers.size(), width, height, options, data, &failed);
  }
  // Handled on its own because the shared messages speak of files and pictures, and there is no
  // TCallValues here.
  if (result == TResult::no_memory) raise(PyExc_MemoryError, "no memory for the master");
  if (result != TResult::ok) {
    // A valid index means that one frame was refused. Otherwise the frame size is named as the
    // cause.
    if (failed < arrays.size()) {
      const std::string name = "frame " + std::to_string(failed);
      // A flat can be refused for two reasons and the result does not tell them apart, so its
      // samples are looked at again. For a bias or dark only the value that is not finite remains.
      if (options.kind == TMasterFrameKind::flat) {
        const float* f = pointers[failed];
        bool finite = true;
        // Stops at the first value that is not finite. The product is formed in size_t, since a
        // frame of 70000 x 70000 has 4.9 billion samples, more than an int32_t holds.
        for (size_t i = 0; finite && i < static_cast<size_t>(width) * static_cast<size_t>(height); ++i)
          finite = std::isfinite(f[i]);
        // With every sample finite, the median is what was wrong with the flat.
        if (finite) throw py::value_error(name + ": its median is not above 0: not a flat");
      }
      throw py::value_error(name + ": a value is not finite");
    }
    throw py::value_error("invalid frame size " + std::to_string(width) + "x" + std::to_string(height));
  }
  return out;
}

// The provenance's properties, for metadata(): (XMP name, FITS keyword,
// kind, the FITS keywords' suffixes of a list's items).
py::list py_provenance_properties() {
  // Indexed by the property's kind, so the order must match that enumeration.
  static const char* const kinds[] = {"text", "integer", "real", "flag"};
  size_t count = 0;
  // Returns the first entry and sets count, which is 0 until then.
  const TProvenanceProperty* properties = provenance_properties(count);
  py::list out;
  for (size_t i = 0; i < count; ++i) {
    const TProvenanceProperty& p = properties[i];
    // Empty for a property that is not a list, as the loop then has no items to go through.
    py::list suffixes;
    for (size_t k = 0; k < p.items; ++k) suffixes.append(p.suffixes[k]);
    // The order of the four parts is what the Python side unpacks, so a change here needs one
    // there.
    out.append(py::make_tuple(p.name, p.keyword, kinds[static_cast<int>(p.kind)], suffixes));
  }
  return out;
}

// ---- Docstrings ----------------------------------------------------------

const char* const module_doc = R"(Converts raw frames of an interlaced CCD sensor with a cyan, magenta,
yellow and green filter mosaic into 16-bit RGB pictures.

convert() turns the bytes of a raw file into a numpy array, write() saves
such an array as a PSD, TIFF or PNG picture, convert_file() does the whole
job of the cmyg2psd program from file to file, mosaic() gives the sample
plane itself (both fields unpacked, as cmyg2psd --mosaic writes it),
frame_pars() tells the geometry a raw file of a given size is read with,
and metadata() reads back where a picture came from.

The geometry comes from the exact size of the raw file, as on the command
line: 2940928 bytes are 1616 x 1204 YCGM, 5865472 bytes 2288 x 1708 GMYC.
width, height, pattern and fields override those values; a raw file of any
other size needs all of them. Every geometry value is a 32-bit integer.

Errors raise ValueError (bad geometry, bad data, bad argument), OSError (a
file that cannot be opened or written) or MemoryError, with the message the
cmyg2psd program prints.
)";

// The signature in the first lines is written by hand and has to be kept in step with the defaults
// in m.def below, as pybind11's generated signatures are switched off.
const char* const master_doc =
    "master(frames, combine='median', kind='bias', sigma=3.0, iterations=5, clip_centre='median', "
    "clip_spread='std') -> numpy.ndarray\n"
    "\n"
    "Combines frames sample by sample into a master frame, as cmyg-master\n"
    "does and with the same code: the same float32 samples for the same\n"
    "frames and options.\n"
    "\n"
    "Arguments:\n"
    "    frames: a sequence of 2-D arrays of one shape (height, width), or a\n"
    "        3-D array of them; each is taken as float32, which holds 12-bit\n"
    "        samples exactly.\n"
    "    combine: 'median' (of an even count the mean of the two middle\n"
    "        values), 'mean' or 'sigma-clip' (the mean of the values kept, as\n"
    "        cmyg-master(1) says).\n"
    "    kind: 'bias', 'dark' or 'flat'; each flat is first scaled to the mean\n"
    "        of all the frames' exact medians.\n"
    "    sigma, iterations, clip_centre, clip_spread: the clipping's K (above\n"
    "        0), rounds at most (1 to 100), centre ('median' or 'mean') and\n"
    "        spread ('std' or 'mad-std').\n"
    "\n"
    "Returns:\n"
    "    A numpy.float32 array of shape (height, width).\n"
    "\n"
    "Raises:\n"
    "    ValueError: no frames, frames of different shapes, a value that is\n"
    "        not finite, a flat whose median is not above 0, a bad option.\n"
    "    TypeError: a frame or an option of the wrong type.\n"
    "    MemoryError: no memory for the combination.\n";

// A macro, because neighbouring string literals are joined at compile time and a const char* could
// not be. It is spliced into the texts of convert, frame_pars, convert_file and mosaic, so a
// change of wording shows in all four.
#define CMYG_GEOMETRY_ARGS                                                                        \
  "    width, height: the frame's width and height in pixels (int), or None\n"                   \
  "        for the value of the built-in geometry of this size.\n"                              \
  "    pattern: the filters at (even row, even column), (even row, odd\n"                      \
  "        column), (odd row, even column) and (odd row, odd column): 4\n"                      \
  "        letters of C, M, Y, G such as 'YCGM' (str), or None.\n"                               \
  "    fields: ((offset0, rows0), (offset1, rows1)), the byte position of\n"                    \
  "        each field's first packed sample and its number of rows; None,\n"                    \
  "        or None for any one of the four, leaves it to the size.\n"                           \
  "    Each value must fit in 32 bits, and -1 is no value (use None).\n"

// The shared geometry text is inserted after the entry for lsq, which is where those arguments
// stand in the signature.
const char* const convert_doc =
    "convert(raw, mode=0, lsq=False, width=None, height=None, pattern=None, fields=None, threads=0, "
    "render='linear', white_balance='auto', exposure='auto', depth=None, bias=None, dark=None, flat=None, "
    "dark_scale=1.0, hot='none') -> numpy.ndarray\n"
    "\n"
    "Converts a whole raw file held in memory into an RGB picture.\n"
    "\n"
    "Arguments:\n"
    "    raw: the whole raw file: bytes, bytearray, memoryview, mmap or any\n"
    "        bytes-like object, or a 1-D C-contiguous numpy.uint8 array. Its\n"
    "        length picks the built-in geometry.\n"
    "    mode: 0 shows the raw mosaic, 1 interpolates through the colour\n"
    "        matrix, 2 uses fixed luminance and colour-difference formulas,\n"
    "        3 keeps luminance to the pixel and takes colour from the 2x2\n"
    "        cell's carriers; or by name: 'none', 'simple', 'ccd.pdf', 'fine'.\n"
    "    lsq: False uses the matrix computed from the filter responses\n"
    "        (cmyg2psd -m:1), True the stored least-squares matrix (-m:0).\n" CMYG_GEOMETRY_ARGS
    "    threads: 0 (the default) converts on as many threads as help on\n"
    "        this machine, 1 on the calling thread, N on up to N. The GIL is\n"
    "        released meanwhile.\n"
    "    render: 'linear', the samples as the mode gives them, or 'display',\n"
    "        cmyg2psd --render=display: white balance, exposure, clean\n"
    "        highlights and the sRGB curve.\n"
    "    white_balance, exposure: with 'display', as render_display() takes\n"
    "        them.\n"
    "    depth: None or 16 for numpy.uint16; 8 for numpy.uint8 of 0..255,\n"
    "        with 'display' only.\n"
    "    bias, dark, flat, dark_scale, hot: calibrate the mosaic first, as\n"
    "        calibrate() takes them (masters as arrays of the frame's shape).\n"
    "\n"
    "Returns:\n"
    "    A new C-contiguous numpy.uint16 array of shape (height, width, 3),\n"
    "    R, G, B per pixel: exactly the samples the PSD of cmyg2psd holds\n"
    "    (numpy.uint8 at depth 8).\n"
    "\n"
    "Raises:\n"
    "    TypeError: raw is not bytes-like or not of bytes; an argument has\n"
    "        the wrong type.\n"
    "    ValueError: raw is not 1-D and contiguous; a value outside 32 bits;\n"
    "        'unknown raw width' and the like when the size has no built-in\n"
    "        geometry and a value is missing; 'invalid frame size WxH';\n"
    "        'can not read ccd data' when raw does not hold the fields;\n"
    "        'invalid cfa_pattern'; an invalid mode.\n"
    "    MemoryError: the picture cannot be allocated.\n";

// Describes the record in the order of the namedtuple's fields, which is also the order
// py_frame_pars fills them in.
const char* const frame_pars_doc =
    "frame_pars(size, width=None, height=None, pattern=None, fields=None) -> FramePars\n"
    "\n"
    "The geometry a raw file of size bytes is read with, given these values.\n"
    "\n"
    "Arguments:\n"
    "    size: the raw file's length in bytes (int).\n" CMYG_GEOMETRY_ARGS
    "\n"
    "Returns:\n"
    "    FramePars(width, height, pattern, fields, file_size, found_default):\n"
    "    pattern a str of 4 letters, fields ((offset0, rows0), (offset1,\n"
    "    rows1)), file_size the size of the built-in geometry used or None,\n"
    "    found_default whether size is a built-in one. The values are not\n"
    "    checked further; convert() refuses a bad frame size or pattern.\n"
    "\n"
    "Raises:\n"
    "    ValueError: 'unknown raw width', 'unknown raw height', 'unknown\n"
    "        cfa_pattern', 'unknown field 0 offset' and so on, for the first\n"
    "        value that is missing; a value outside 32 bits; a bad pattern or\n"
    "        fields shape.\n"
    "    TypeError: an argument has the wrong type.\n";

// The format and quality rules told here are applied in three places: to_format and to_render
// check the arguments, and the library decides whether the format takes the rendering.
const char* const write_doc =
    "write(path, rgb, format=None, profile=False, threads=0, render='linear', quality=92, metadata=None) -> None\n"
    "\n"
    "Writes an RGB array as a 16-bit picture file.\n"
    "\n"
    "The picture is written to a new file that replaces path only once it is\n"
    "whole; an existing path that holds something other than a picture is\n"
    "left alone.\n"
    "\n"
    "Arguments:\n"
    "    path: the file name (str, bytes or os.PathLike).\n"
    "    rgb: a numpy.uint16 array of shape (height, width, 3), as convert()\n"
    "        gives; one that is not C-contiguous is copied first.\n"
    "    format: 'psd', 'tiff' (or 'tif') or 'png', in any case; None takes\n"
    "        the format path's ending asks for (.tif, .tiff, .png), else PSD.\n"
    "        A PSD takes sides of at most 30000.\n"
    "    profile: embed an ICC profile of linear light (sRGB primaries, D65).\n"
    "    threads: as for convert(); the GIL is released while writing.\n"
    "    render: what rgb holds: 'linear' light, or a 'display' rendering\n"
    "        (numpy.uint8 arrays hold one), which gets the sRGB profile; a\n"
    "        JPEG takes an 8-bit display rendering only.\n"
    "    quality: a JPEG's, 1 to 100.\n"
    "    metadata: None records the program and the form (rendering, depth)\n"
    "        in a TIFF, PNG, JPEG or FITS and nothing in a PSD; True in every\n"
    "        format, False in none. metadata() reads it back.\n"
    "\n"
    "Raises:\n"
    "    TypeError: rgb is not a numpy.uint16 array.\n"
    "    ValueError: rgb does not have the shape (height, width, 3);\n"
    "        'invalid frame size WxH'; an unknown format.\n"
    "    OSError: '\"PATH\" - can not open', 'can not write PSD' (TIFF, PNG),\n"
    "        '\"PATH\" - can not overwrite a file that is not a picture'.\n";

// The hot argument differs from that of convert and calibrate: it names a file here, since
// py_convert_file calls to_hot with a path.
const char* const convert_file_doc =
    "convert_file(input, output=None, mode=0, lsq=False, width=None, height=None, pattern=None, "
    "fields=None, format=None, profile=False, threads=0, render='linear', white_balance='auto', "
    "exposure='auto', depth=None, quality=92, mosaic=False, compress='none', metadata=None, bias=None, dark=None, "
    "flat=None, dark_scale=1.0, hot='none') -> str\n"
    "\n"
    "Converts the raw file input into the picture file output, the whole job\n"
    "of the cmyg2psd program: every check, the conversion, then the safe\n"
    "replacement of output.\n"
    "\n"
    "Arguments:\n"
    "    input: the raw file (str, bytes or os.PathLike); its size picks the\n"
    "        built-in geometry.\n"
    "    output: the picture file, or None for input with its extension\n"
    "        replaced by '.PSD', '.TIF' or '.PNG' after the format.\n"
    "    mode, lsq: as for convert().\n" CMYG_GEOMETRY_ARGS
    "    format, profile: as for write().\n"
    "    threads: 0 (the default) converts on as many threads as help on this\n"
    "        machine, 1 on the calling thread. The GIL is released meanwhile.\n"
    "    render, white_balance, exposure, depth: as for convert(); a JPEG is\n"
    "        always a display rendering.\n"
    "    quality: a JPEG's, 1 to 100.\n"
    "    mosaic: True writes the sample plane itself, one 16-bit grey channel\n"
    "        (cmyg2psd --mosaic): TIFF, PNG, PSD or FITS, linear, 16 bits.\n"
    "    compress: 'none' or 'deflate' (cmyg2psd --compress), TIFF and FITS.\n"
    "    metadata: where the picture came from (cmyg2psd --metadata and\n"
    "        --no-metadata): None in a TIFF, PNG, JPEG or FITS, not in a PSD;\n"
    "        True in every format; False in none. metadata() reads it back.\n"
    "    bias, dark, flat: master files (str, bytes or os.PathLike), as\n"
    "        cmyg2psd --bias, --dark and --flat take them: raw frames of the\n"
    "        input's geometry or 2-D FITS images (16-bit or 32-bit float).\n"
    "    dark_scale, hot: as for calibrate(), but hot names a file of \"x y\"\n"
    "        lines (cmyg2psd --hot-pixels=FILE) instead of giving pixels.\n"
    "\n"
    "Returns:\n"
    "    The output file name (str).\n"
    "\n"
    "Raises:\n"
    "    OSError: '\"NAME\" - can not open' for the input or the output;\n"
    "        '\"NAME\" - can not overwrite the input file'; '\"NAME\" - can not\n"
    "        overwrite a file that is not a picture'; 'can not write PSD' (TIFF,\n"
    "        PNG).\n"
    "    ValueError: as for convert().\n"
    "    MemoryError: 'memory allocation fault (BYTES)'.\n";

const char* const mosaic_doc =
    "mosaic(raw, width=None, height=None, pattern=None, fields=None, threads=0) -> (numpy.ndarray, str)\n"
    "\n"
    "The sample plane of a whole raw file held in memory: both fields unpacked\n"
    "and their rows interleaved, as cmyg2psd --mosaic writes it.\n"
    "\n"
    "Arguments:\n"
    "    raw: as for convert().\n" CMYG_GEOMETRY_ARGS
    "    threads: as for convert().\n"
    "\n"
    "Returns:\n"
    "    (plane, pattern): a new C-contiguous numpy.uint16 array of shape\n"
    "    (height, width), each element its pixel's 12-bit sample (0 in rows\n"
    "    no field reaches), and the settled pattern, 4 letters (str).\n"
    "\n"
    "Raises:\n"
    "    TypeError: raw is not bytes-like or not of bytes; an argument has\n"
    "        the wrong type.\n"
    "    ValueError: as for convert(): 'unknown raw width' and the like,\n"
    "        'invalid frame size WxH', 'can not read ccd data', 'invalid\n"
    "        cfa_pattern'.\n"
    "    MemoryError: the plane cannot be allocated.\n";

// An example of the formula: raw 1100, bias 100, dark 120 and k = 2 give 1100 - 100 - 2 * 20 =
// 960. With a mean of 2000 for the filter and flat' = 1000 at the sample, the result is 960 * 2 =
// 1920.
const char* const calibrate_doc =
    "calibrate(mosaic, pattern=None, bias=None, dark=None, flat=None, dark_scale=1.0, hot='none') -> numpy.ndarray\n"
    "\n"
    "Calibrates a mosaic, as cmyg2psd --bias, --dark, --flat, --dark-scale and\n"
    "--hot-pixels do before the interpolation: (raw - bias - k (dark - bias))\n"
    "* mean_f(flat') / flat', flat' the flat less the bias, mean_f its mean over\n"
    "the sites of the sample's filter, rounded to the nearest count (halves away\n"
    "from zero) and clamped to 0..4095; then each hot pixel becomes the median\n"
    "of its nearest samples under the same filter.\n"
    "\n"
    "Arguments:\n"
    "    mosaic: a numpy.uint16 array of shape (height, width): the samples;\n"
    "        not changed.\n"
    "    pattern: the 4 filter letters as for convert(), or None for the\n"
    "        built-in geometry's of this width and height.\n"
    "    bias, dark, flat: arrays of real numbers of shape (height, width),\n"
    "        or None for none (0, 0 and a flat of 1).\n"
    "    dark_scale: k, the ratio of the frame's exposure to the dark's.\n"
    "    hot: 'none'; 'auto', found in the dark; or pixels (x, y), a\n"
    "        sequence of pairs or an array of shape (n, 2).\n"
    "\n"
    "Returns:\n"
    "    A new numpy.uint16 array of the mosaic's shape.\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument has the wrong type.\n"
    "    ValueError: a shape that is not the mosaic's; '\"flat\" - is zero or\n"
    "        negative at column X, row Y' and the other refusals of a master;\n"
    "        'invalid cfa_pattern'.\n";

// An exposure of 1 doubles the samples and -1 halves them; to_render takes values from -64 to 64.
const char* const render_display_doc =
    "render_display(rgb, white_balance='auto', exposure='auto', depth=16) -> numpy.ndarray\n"
    "\n"
    "The display rendering of a linear RGB array that convert() gave: white\n"
    "balance, exposure and the sRGB curve, as convert(render='display') does.\n"
    "The samples themselves are gone, so highlights are not known here:\n"
    "convert(render='display') also renders clipped pixels neutral.\n"
    "\n"
    "Arguments:\n"
    "    rgb: a numpy.uint16 array of shape (height, width, 3); not changed.\n"
    "    white_balance: 'auto' (estimated), 'none', or (r, g, b) multipliers.\n"
    "    exposure: 'auto' (estimated), or a number of stops: 2^exposure times\n"
    "        the samples, where 65535 is white.\n"
    "    depth: 16 gives numpy.uint16 of 0..65535, 8 numpy.uint8.\n"
    "\n"
    "Returns:\n"
    "    A new array of the same shape.\n"
    "\n"
    "Raises:\n"
    "    TypeError: rgb is not a numpy.uint16 array; a value of the wrong type.\n"
    "    ValueError: rgb does not have the shape (height, width, 3); a bad\n"
    "        white_balance, exposure or depth.\n";

// Attached to the FramePars class at import, where it replaces the short text that namedtuple
// generates.
const char* const frame_pars_record_doc =
    "A settled frame geometry, as frame_pars() gives it: width and height in\n"
    "pixels, pattern the 4 filter letters, fields ((offset0, rows0), (offset1,\n"
    "rows1)), file_size the size of the built-in geometry used (None when the\n"
    "size has none) and found_default whether it had one.";

}  // namespace

// Runs when Python imports the module. The record class has to be made before frame_pars can be
// called, and the signature option must be set before the functions are defined.
PYBIND11_MODULE(_core, m) {
  m.doc() = module_doc;
  m.attr("__version__") = CMYG2PSD_VERSION;

  // The field names are in the order of the positional call in py_frame_pars. Naming the module
  // cmyg2psd gives the class that package as its home in place of this extension, and pickle looks
  // it up there by name.
  py::object record = py::module_::import("collections")
                          .attr("namedtuple")("FramePars",
                                              py::make_tuple("width", "height", "pattern", "fields", "file_size",
                                                             "found_default"),
                                              py::arg("module") = "cmyg2psd");
  record.attr("__doc__") = frame_pars_record_doc;
  // The module takes a reference of its own, apart from the one that is released into
  // frame_pars_type below.
  m.attr("FramePars") = record;
  // Kept for the life of the process: frame_pars() builds its results with it.
  frame_pars_type = record.release().ptr();

  // The docstrings carry their own signature lines, in Python's terms.
  py::options options;
  // Affects the m.def calls that follow while options is alive, so it has to stand before them.
  options.disable_function_signatures();

  // One None for the defaults below. The converters read it as not given, which 0 or an empty
  // string could not express.
  const py::none none;
  // pybind11 matches these names to the parameters of py_convert by position, so both lists must
  // change together. The defaults are ordinary Python values and pass through the same converters
  // as a caller's.
  m.def("convert", &py_convert, convert_doc, py::arg("raw"), py::arg("mode") = 0, py::arg("lsq") = false,
        py::arg("width") = none, py::arg("height") = none, py::arg("pattern") = none, py::arg("fields") = none,
        py::arg("threads") = 0, py::arg("render") = "linear", py::arg("white_balance") = "auto",
        py::arg("exposure") = "auto", py::arg("depth") = none, py::arg("bias") = none, py::arg("dark") = none,
        py::arg("flat") = none, py::arg("dark_scale") = 1.0, py::arg("hot") = "none");
  // No threads and no geometry: the shape of the mosaic supplies the width and height.
  m.def("calibrate", &py_calibrate, calibrate_doc, py::arg("mosaic"), py::arg("pattern") = none,
        py::arg("bias") = none, py::arg("dark") = none, py::arg("flat") = none, py::arg("dark_scale") = 1.0,
        py::arg("hot") = "none");
  // The depth defaults to 16 here and to None in convert; to_render takes either.
  m.def("render_display", &py_render_display, render_display_doc, py::arg("rgb"), py::arg("white_balance") = "auto",
        py::arg("exposure") = "auto", py::arg("depth") = 16);
  // size has no default, since the geometry is looked up by it.
  m.def("frame_pars", &py_frame_pars, frame_pars_doc, py::arg("size"), py::arg("width") = none,
        py::arg("height") = none, py::arg("pattern") = none, py::arg("fields") = none);
  // The defaults describe what convert returns by default: linear light in 16 bits.
  m.def("write", &py_write, write_doc, py::arg("path"), py::arg("rgb"), py::arg("format") = none,
        py::arg("profile") = false, py::arg("threads") = 0, py::arg("render") = "linear", py::arg("quality") = 92,
        py::arg("metadata") = none);
  // Most defaults are those of convert, so that the same keywords give the same picture whether it
  // goes to an array or to a file.
  m.def("convert_file", &py_convert_file, convert_file_doc, py::arg("input"), py::arg("output") = none,
        py::arg("mode") = 0, py::arg("lsq") = false, py::arg("width") = none, py::arg("height") = none,
        py::arg("pattern") = none, py::arg("fields") = none, py::arg("format") = none,
        py::arg("profile") = false, py::arg("threads") = 0, py::arg("render") = "linear",
        py::arg("white_balance") = "auto", py::arg("exposure") = "auto", py::arg("depth") = none,
        py::arg("quality") = 92, py::arg("mosaic") = false, py::arg("compress") = "none",
        py::arg("metadata") = none, py::arg("bias") = none, py::arg("dark") = none, py::arg("flat") = none,
        py::arg("dark_scale") = 1.0, py::arg("hot") = "none");
  m.def("mosaic", &py_mosaic, mosaic_doc, py::arg("raw"), py::arg("width") = none, py::arg("height") = none,
        py::arg("pattern") = none, py::arg("fields") = none, py::arg("threads") = 0);
  // py_master takes handles and not typed parameters, so wrong types reach its own checks and
  // messages.
  m.def("master", &py_master, master_doc, py::arg("frames"), py::arg("combine") = "median",
        py::arg("kind") = "bias", py::arg("sigma") = 3.0, py::arg("iterations") = 5,
        py::arg("clip_centre") = "median", py::arg("clip_spread") = "std");
  // The leading underscore marks it as internal to the package, and it is defined without a
  // docstring.
  m.def("_provenance_properties", &py_provenance_properties);
}
