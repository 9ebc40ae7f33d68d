#include "convert/picture.h"
#include "convert/row_sink.h"
#include "jpeg/writer.h"

namespace cmyg2psd {

namespace {

using TJpegSink = TRowSink<TJpegWriter>;

bool begin(TJpegSink& s) { return jpeg_begin(s.writer, s.fd, s.width, s.height, s.profile, s.quality); }

TSink make_sink(TJpegSink& state) { return row_sink<TJpegWriter, begin, jpeg_rows, jpeg_end, jpeg_discard>(state); }

}  // namespace

TSink jpeg_shape(int32_t width, bool, int) {
  TJpegSink state;
  state.width = width;
  TSink shape = make_sink(state);
  shape.context = nullptr;
  return shape;
}

TResult jpeg_write(const TPictureJob& job) {
  TJpegSink state;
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
