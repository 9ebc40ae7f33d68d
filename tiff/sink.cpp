/*
 * Connects the TIFF writer to the common picture run: tiff_write fills a state from the job and
 * passes its sink to run_picture, while tiff_shape builds such a sink only to describe it. Mosaic
 * and deflate jobs go to the strip functions instead. A job with provenance sets it twice, an
 * early record before the file begins and the final one just before it ends.
 */
#include "convert/picture.h"
#include "convert/row_sink.h"
#include "tiff/strips.h"
#include "tiff/writer.h"

namespace cmyg2psd {

bool tiff_early_provenance(TTiffSink& s) {
  if (!s.job || !s.job->provenance) return true;
  TProvenance early;
  if (!provenance_now(*s.job, false, early)) return false;
  s.writer.xmp = provenance_xmp(early);
  return true;
}

bool tiff_end_provenance(TTiffSink& s) {
  if (s.job && s.job->provenance) {
    TProvenance final;
    if (!provenance_final(*s.job, final)) {
      tiff_discard(s.writer);
      return false;
    }
    s.writer.description = provenance_summary(final);
    s.writer.final_xmp = provenance_xmp(final);
  }
  return tiff_end(s.writer);
}

namespace {

bool begin(TTiffSink& s) {
  return tiff_early_provenance(s) && tiff_begin_bits(s.writer, s.fd, s.width, s.height, s.profile, s.depth);
}

TSink make_sink(TTiffSink& state) {
  TSink sink = row_sink<TTiffWriter, begin, tiff_rows, tiff_end, tiff_discard>(state);
  // Replaces the plain tiff_end given above, so the final record is set first.
  sink.end = [](void* c) { return tiff_end_provenance(*static_cast<TTiffSink*>(c)); };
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
  // The state is a local, so no pointer to it may leave with the shape.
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
