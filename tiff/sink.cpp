#include "convert/picture.h"
#include "convert/row_sink.h"
#include "tiff/strips.h"
#include "tiff/writer.h"

namespace cmyg2psd {

namespace {

using TTiffSink = TRowSink<TTiffWriter>;

bool begin(TTiffSink& s) { return tiff_begin_bits(s.writer, s.fd, s.width, s.height, s.profile, s.depth); }

TSink make_sink(TTiffSink& state) {
  TSink sink = row_sink<TTiffWriter, begin, tiff_rows, tiff_end, tiff_discard>(state);
  // A band of whole strips goes to libtiff without a copy into a strip of
  // the writer's own.
  sink.band_bytes = uint64_t{tiff_rows_per_strip(state.width)} * sink.slot_row_bytes;
  return sink;
}

}  // namespace

TSink tiff_shape(const TPictureJob& form) {
  if (form.mosaic || form.deflate) return tiff_strip_shape(form);
  TTiffSink state;
  state.width = form.width;
  TSink shape = make_sink(state);
  shape.context = nullptr;
  return shape;
}

TResult tiff_write(const TPictureJob& job) {
  if (job.mosaic || job.deflate) return tiff_strip_write(job);
  TTiffSink state;
  take_form(state, job);
  const TResult result = run_picture(job, make_sink(state));
  return memory_failure(result, state.writer.no_memory, state.writer.failed_bytes, job);
}

}  // namespace cmyg2psd
