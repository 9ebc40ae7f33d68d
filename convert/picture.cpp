#include "convert/picture.h"

namespace cmyg2psd {

namespace {

// As long as a digest: the packet keeps its length when it is written over.
const std::string& placeholder() {
  static const std::string zeros(64, '0');
  return zeros;
}

}  // namespace

bool provenance_now(const TPictureJob& job, bool wait, TProvenance& out) {
  if (!job.provenance) return false;
  out = *job.provenance;
  if (!job.input_hash) return true;
  if (wait || job.input_hash->done) {
    if (!wait_input_hash(*job.input_hash)) return false;
    out.input_sha256 = job.input_hash->hex;
  } else {
    out.input_sha256 = placeholder();
  }
  return true;
}

bool provenance_pending(const TProvenance& provenance) { return provenance.input_sha256 == placeholder(); }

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
