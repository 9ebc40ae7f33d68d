#include "convert/picture.h"
#include "convert/row_sink.h"
#include "png/writer.h"

namespace cmyg2psd {

namespace {

using TPngSink = TRowSink<TPngWriter>;

bool begin(TPngSink& s) { return png_begin(s.writer, s.fd, s.width, s.height, s.profile); }

TSink make_sink(TPngSink& state) {
  return row_sink<TPngWriter, begin, png_rows, png_end, png_discard>(state);
}

}  // namespace

TSink png_shape(int32_t width, bool, int) {
  TPngSink state;
  state.width = width;
  TSink shape = make_sink(state);
  shape.context = nullptr;
  return shape;
}

TResult png_write(const TPictureJob& job) {
  TPngSink state;
  state.fd = job.fd;
  state.width = job.width;
  state.height = job.height;
  state.profile = job.profile;
  state.depth = job.depth;
  state.display = job.display;
  state.quality = job.quality;
  const TResult result = run_picture(job, make_sink(state));
  if (result != TResult::cannot_write || !state.writer.no_memory) return result;
  if (job.failed_bytes) *job.failed_bytes = state.writer.failed_bytes;
  return TResult::no_memory;
}

}  // namespace cmyg2psd
