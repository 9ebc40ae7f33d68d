/*
 * Holds printf formats and fixed lines as shared constants, which the pipeline fills with a run's
 * values. A format and its call must change together, since the conversions have to match the
 * arguments in order, number and type. A new text must also be entered by hand in the array at the
 * end.
 */
#pragma once

namespace cmyg2psd {

// The command line's own texts, each once; the messages of a failed
// conversion are the library's (result_message).
namespace msg {
inline constexpr const char* unknown_switch = "unknown switch: %s\n";
inline constexpr const char* invalid_switch = "invalid switch: %s\n";
inline constexpr const char* invalid_long_option = "error: invalid switch: %s\n";
inline constexpr const char* input_missing = "error: input file is missing\n";
inline constexpr const char* hot_auto_needs_dark = "error: --hot-pixels=auto needs --dark\n";
inline constexpr const char* input_line = "input: %s, size=%llu\n";
// Shares one call with the not-found text, so both must take the same single size argument.
inline constexpr const char* found_defaults = "found default parameters for size=%llu\n";
inline constexpr const char* not_found_defaults = "not found default parameters for size=%llu\n";
inline constexpr const char* report_header = "current parameters:\n";
inline constexpr const char* report_width = "raw width: %u\n";
inline constexpr const char* report_height = "raw height: %u\n";
// The precision stops reading after four characters, so the pattern needs no terminating null.
inline constexpr const char* report_pattern = "cfa pattern: %4.4s\n";
inline constexpr const char* report_field0 = "field 0: offset: 0x%08X rows: %u\n";
inline constexpr const char* report_field1 = "field 1: offset: 0x%08X rows: %u\n";
// The space flag reserves a sign column: 1.5 prints as " 1.5000" and -0.25 as "-0.2500", so the
// columns line up.
inline constexpr const char* report_row_r = "R: % 6.4f % 6.4f % 6.4f % 6.4f\n";
inline constexpr const char* report_row_g = "G: % 6.4f % 6.4f % 6.4f % 6.4f\n";
inline constexpr const char* report_row_b = "B: % 6.4f % 6.4f % 6.4f % 6.4f\n";
inline constexpr const char* reading = "read ccd data\n";
inline constexpr const char* interpolating = "interpolate colors\n";
inline constexpr const char* writing = "write picture to: %s\n";
inline constexpr const char* version = "cmyg2psd %s\n";
inline constexpr const char* ok = "OK\n";
// Has no newline of its own, because the result text is inserted exactly as a single run prints
// it.
inline constexpr const char* batch_failure = "%s: %s";
inline constexpr const char* outputs_collide = "error: \"%s\" and \"%s\" would both be written to \"%s\"\n";
inline constexpr const char* batch_summary = "converted %llu of %llu\n";
// No newline, since the line is redrawn in place after a carriage return; 65 seconds left shows as
// 1:05.
inline constexpr const char* progress = "%llu of %llu frames, %.1f frames/s, %u:%02u left";

// Every text above, for the manual-page test.
inline constexpr const char* const all[] = {
    unknown_switch,
    invalid_switch,
    invalid_long_option,
    input_missing,
    hot_auto_needs_dark,
    input_line,
    found_defaults,
    not_found_defaults,
    report_header,
    report_width,
    report_height,
    report_pattern,
    report_field0,
    report_field1,
    report_row_r,
    report_row_g,
    report_row_b,
    reading,
    interpolating,
    writing,
    version,
    ok,
    batch_failure,
    outputs_collide,
    batch_summary,
    progress,
};
}  // namespace msg

}  // namespace cmyg2psd
