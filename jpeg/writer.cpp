/*
 * Compresses rows of RGB pixels into a JPEG whose bytes are appended to the caller's vector.
 * jpeg_begin, jpeg_rows and jpeg_end check the writer's state, then leave the libjpeg calls to
 * begin_steps, row_steps and end_steps, where a libjpeg error comes back as false. Compressed
 * bytes gather in a fixed buffer that the destination callbacks empty into the vector when it
 * fills and at the end. After a failed row the writer refuses further rows until jpeg_begin starts
 * again.
 */
#include "jpeg/writer.h"

#include <unistd.h>

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <cstddef>

#include <jpeglib.h>
#include <jerror.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>


namespace cmyg2psd {

// Must stay at one address once jpeg_begin has linked it: info points to errors, to destination
// and, through client_data, to the whole record.
struct TJpegParts {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_destination_mgr destination{};
  std::jmp_buf jump{};
  bool created = false;
  std::vector<uint8_t>* memory = nullptr;  // where the bytes go
  bool write_failed = false;
  std::vector<uint8_t> out;  // bytes on their way to memory
  std::vector<uint8_t> row;  // one row of 8-bit samples
};

namespace {

// Bytes gathered before they are appended to memory.
constexpr size_t out_bytes = 256 * 1024;

TJpegParts& of(j_common_ptr info) { return *static_cast<TJpegParts*>(info->client_data); }

// libjpeg's errors jump back to the call that started the step; the frames
// they leave hold only plain values.
[[noreturn]] void error_exit(j_common_ptr info) { std::longjmp(of(info).jump, 1); }
void output_message(j_common_ptr) {}

void init_destination(j_compress_ptr info) {
  TJpegParts& p = of(reinterpret_cast<j_common_ptr>(info));
  p.destination.next_output_byte = p.out.data();
  p.destination.free_in_buffer = p.out.size();
}

// The buffer's first count bytes appended to memory.
bool deliver(TJpegParts& p, size_t count) {
  // Caught here because an exception must not unwind through libjpeg's C frames; callers turn the
  // false into a jump.
  try {
    p.memory->insert(p.memory->end(), p.out.begin(), p.out.begin() + static_cast<std::ptrdiff_t>(count));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

boolean empty_output_buffer(j_compress_ptr info) {
  TJpegParts& p = of(reinterpret_cast<j_common_ptr>(info));
  // The whole buffer goes out whatever free_in_buffer says, as libjpeg requires of this callback.
  if (!deliver(p, p.out.size())) {
    p.write_failed = true;
    error_exit(reinterpret_cast<j_common_ptr>(info));
  }
  init_destination(info);
  return TRUE;
}

void term_destination(j_compress_ptr info) {
  TJpegParts& p = of(reinterpret_cast<j_common_ptr>(info));
  // With 262144 bytes of room and 262000 still free, the last 144 are delivered.
  const size_t used = p.out.size() - p.destination.free_in_buffer;
  if (used && !deliver(p, used)) {
    p.write_failed = true;
    error_exit(reinterpret_cast<j_common_ptr>(info));
  }
}

bool begin_steps(TJpegParts& p, int32_t width, int32_t height, const std::vector<uint8_t>& profile, int quality) {
  // Gives 0 when set and 1 when error_exit jumps back. The target dies with this function's frame,
  // so each step sets its own.
  if (setjmp(p.jump)) return false;
  jpeg_create_compress(&p.info);
  p.created = true;
  p.info.dest = &p.destination;
  p.info.image_width = static_cast<JDIMENSION>(width);
  p.info.image_height = static_cast<JDIMENSION>(height);
  p.info.input_components = 3;
  p.info.in_color_space = JCS_RGB;
  // Reads in_color_space, so that is set before; it would overwrite the quality, so that is set
  // after.
  jpeg_set_defaults(&p.info);
  jpeg_set_quality(&p.info, quality, TRUE);
  // Huffman tables optimised for the picture would hold every coefficient
  // until the end; the standard ones keep the memory to a few rows.
  p.info.optimize_coding = FALSE;
  p.info.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&p.info, TRUE);
  // The profile's markers must follow jpeg_start_compress and precede the first scanline.
  if (!profile.empty())
    jpeg_write_icc_profile(&p.info, profile.data(), static_cast<unsigned int>(profile.size()));
  return true;
}

bool row_steps(TJpegParts& p, const TRgb16* rows, uint32_t count, size_t width) {
  if (setjmp(p.jump)) return false;
  for (uint32_t k = 0; k < count; ++k) {
    const TRgb16* row = rows + static_cast<size_t>(k) * width;
    for (size_t x = 0; x < width; ++x) {
      // The cast keeps the low 8 bits, so a sample of 300 would become 44.
      p.row[3 * x] = static_cast<uint8_t>(row[x].r);
      p.row[3 * x + 1] = static_cast<uint8_t>(row[x].g);
      p.row[3 * x + 2] = static_cast<uint8_t>(row[x].b);
    }
    JSAMPROW line = p.row.data();
    jpeg_write_scanlines(&p.info, &line, 1);
  }
  return true;
}

bool end_steps(TJpegParts& p) {
  if (setjmp(p.jump)) return false;
  jpeg_finish_compress(&p.info);
  return true;
}

}  // namespace

TJpegWriter::TJpegWriter() = default;
TJpegWriter::~TJpegWriter() { jpeg_discard(*this); }

bool jpeg_begin(TJpegWriter& writer, std::vector<uint8_t>* memory, int32_t width, int32_t height,
                const std::vector<uint8_t>& profile, int quality) {
  jpeg_discard(writer);
  // jpeg_discard leaves these two alone, so a caller can still read why a begin failed; they are
  // cleared only here.
  writer.no_memory = false;
  writer.failed_bytes = 0;
  if (width < 1 || height < 1 || width > max_jpeg_side || height > max_jpeg_side || quality < 1 || quality > 100)
    return false;
  try {
    writer.parts.reset(new TJpegParts);
    writer.parts->out.resize(out_bytes);
    writer.parts->row.resize(static_cast<size_t>(width) * 3);
  } catch (const std::bad_alloc&) {
    writer.no_memory = true;
    writer.failed_bytes = out_bytes + static_cast<uint64_t>(width) * 3;
    jpeg_discard(writer);
    return false;
  }
  TJpegParts& p = *writer.parts;
  p.memory = memory;
  // Fills in every default handler, so the two replacements must come after it.
  p.info.err = jpeg_std_error(&p.errors);
  p.errors.error_exit = error_exit;
  p.errors.output_message = output_message;
  p.info.client_data = &p;
  p.destination.init_destination = init_destination;
  p.destination.empty_output_buffer = empty_output_buffer;
  p.destination.term_destination = term_destination;
  writer.width = width;
  writer.height = height;
  if (!begin_steps(p, width, height, profile, quality)) {
    // Read before jpeg_discard frees the record that holds the code.
    if (p.errors.msg_code == JERR_OUT_OF_MEMORY) writer.no_memory = true;
    jpeg_discard(writer);
    return false;
  }
  return true;
}

bool jpeg_rows(TJpegWriter& writer, const TRgb16* rows, uint32_t count) {
  if (!writer.parts || writer.failed) return false;
  // rows_written never passes height, so the subtraction cannot wrap: with 90 of 100 rows written,
  // 10 are taken and 11 refused, without marking the writer failed.
  if (count > static_cast<uint32_t>(writer.height) - writer.rows_written) return false;
  if (!row_steps(*writer.parts, rows, count, static_cast<size_t>(writer.width))) {
    writer.failed = true;
    return false;
  }
  writer.rows_written += count;
  return true;
}

bool jpeg_end(TJpegWriter& writer) {
  bool ok = writer.parts && !writer.failed && writer.rows_written == static_cast<uint32_t>(writer.height);
  ok = ok && end_steps(*writer.parts);
  jpeg_discard(writer);
  return ok;
}

void jpeg_discard(TJpegWriter& writer) {
  // libjpeg's own memory goes first, while info still exists; a second call finds parts null.
  if (writer.parts && writer.parts->created) jpeg_destroy_compress(&writer.parts->info);
  writer.parts.reset();
  writer.width = writer.height = 0;
  writer.rows_written = 0;
  writer.failed = false;
}

}  // namespace cmyg2psd
