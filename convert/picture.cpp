#include "convert/picture.h"

namespace cmyg2psd {

TResult run_picture(const TPictureJob& job, const TSink& sink) {
  if (sink.begin && !sink.begin(sink.context)) {
    if (sink.discard) sink.discard(sink.context);
    return TResult::cannot_write;
  }
  TResult result;
  if (job.plane) {
    result = put_plane(job.plane, job.width, job.height, sink, job.threads);
  } else {
    result = run_bands(*job.source, *job.pars, *job.setup, *job.stages, *job.plan, *job.buffers, sink);
  }
  if (result == TResult::ok && sink.end && !sink.end(sink.context)) result = TResult::cannot_write;
  if (result != TResult::ok && sink.discard) sink.discard(sink.context);
  return result;
}

}  // namespace cmyg2psd
