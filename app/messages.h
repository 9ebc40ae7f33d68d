#pragma once

// Every text the program prints, in one place.
namespace msg {
inline constexpr const char* unknown_switch = "unknown switch: %s\n";
inline constexpr const char* invalid_switch = "invalid switch: %s\n";
inline constexpr const char* invalid_long_option = "error: invalid switch: %s\n";
inline constexpr const char* input_missing = "error: input file is missing\n";
inline constexpr const char* cannot_open = "error: \"%s\" - can not open\n";
inline constexpr const char* input_line = "input: %s, size=%llu\n";
inline constexpr const char* found_defaults = "found default parameters for size=%llu\n";
inline constexpr const char* not_found_defaults = "not found default parameters for size=%llu\n";
inline constexpr const char* unknown_width = "error: unknown raw width\n";
inline constexpr const char* unknown_height = "error: unknown raw height\n";
inline constexpr const char* unknown_pattern = "error: unknown cfa_pattern\n";
inline constexpr const char* unknown_offset0 = "error: unknown field 0 offset\n";
inline constexpr const char* unknown_rows0 = "error: unknown field 0 rows\n";
inline constexpr const char* unknown_offset1 = "error: unknown field 1 offset\n";
inline constexpr const char* unknown_rows1 = "error: unknown field 1 rows\n";
inline constexpr const char* report_header = "current parameters:\n";
inline constexpr const char* report_width = "raw width: %u\n";
inline constexpr const char* report_height = "raw height: %u\n";
inline constexpr const char* report_pattern = "cfa pattern: %4.4s\n";
inline constexpr const char* report_field0 = "field 0: offset: 0x%08X rows: %u\n";
inline constexpr const char* report_field1 = "field 1: offset: 0x%08X rows: %u\n";
inline constexpr const char* report_row_r = "R: % 6.4f % 6.4f % 6.4f % 6.4f\n";
inline constexpr const char* report_row_g = "G: % 6.4f % 6.4f % 6.4f % 6.4f\n";
inline constexpr const char* report_row_b = "B: % 6.4f % 6.4f % 6.4f % 6.4f\n";
inline constexpr const char* invalid_frame_size = "error: invalid frame size %dx%d\n";
inline constexpr const char* allocation_fault = "error: memory allocation fault (%u)\n";
inline constexpr const char* reading = "read ccd data\n";
inline constexpr const char* cannot_read = "error: can not read ccd data\n";
inline constexpr const char* interpolating = "interpolate colors\n";
inline constexpr const char* invalid_pattern = "error: invalid cfa_pattern\n";
inline constexpr const char* overwrite_input = "error: \"%s\" - can not overwrite the input file\n";
inline constexpr const char* not_a_picture = "error: \"%s\" - can not overwrite a file that is not a picture\n";
inline constexpr const char* writing = "write picture to: %s\n";
inline constexpr const char* cannot_write = "error: can not write PSD\n";
inline constexpr const char* cannot_write_tiff = "error: can not write TIFF\n";
inline constexpr const char* cannot_write_png = "error: can not write PNG\n";
inline constexpr const char* version = "cmyg2psd %s\n";
inline constexpr const char* ok = "OK\n";
}  // namespace msg
