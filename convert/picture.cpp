/*
 * Fills in the digests of a picture's origin record and takes one picture through a sink. A writer
 * may call provenance_now without waiting, write placeholders as long as a digest, and call it
 * again with wait set to get the real text for the same bytes; provenance_pending tells whether
 * that second round is needed. run_picture drives the sink from begin through the pixels to end,
 * and turns to discard on failure.
 */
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
  // All digests or none: a writer that finds one pending writes them all
  // again at the end.
  bool done = !job.input_hash || job.input_hash->done;
  // The hash thread never sets done; wait_input_hash does, after joining it. A digest already
  // computed but not yet collected therefore still counts as pending.
  for (const auto& setting : job.setting_hashes) done = done && setting.second->done;
  if (wait || done) {
    if (job.input_hash) {
      if (!wait_input_hash(*job.input_hash)) return false;
      out.input_sha256 = job.input_hash->hex;
    }
    for (const auto& setting : job.setting_hashes) {
      if (!wait_input_hash(*setting.second)) return false;
      out.extra[setting.first].value = setting.second->hex;
    }
  } else {
    if (job.input_hash) out.input_sha256 = placeholder();
    for (const auto& setting : job.setting_hashes) out.extra[setting.first].value = placeholder();
  }
  return true;
}

bool digest_short_of_memory(const TPictureJob& job, uint64_t& bytes) {
  std::vector<const TInputHash*> hashes{job.input_hash};
  for (const auto& setting : job.setting_hashes) hashes.push_back(setting.second);
  for (const TInputHash* hash : hashes)
    if (hash && hash->no_memory) {
      bytes = hash->failed_bytes;
      return true;
    }
  return false;
}

bool provenance_pending(const TProvenance& provenance) {
  if (provenance.input_sha256 == placeholder()) return true;
  for (const TProvenanceSetting& setting : provenance.extra)
    if (setting.value == placeholder()) return true;
  return false;
}

TResult run_picture(const TPictureJob& job, const TSink& sink) {
  // A sink whose begin failed is discarded too, so discard has to cope with one that is only
  // partly set up.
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
  // A failed end becomes cannot_write before the next test, so discard can also follow end.
  if (result == TResult::ok && sink.end && !sink.end(sink.context)) result = TResult::cannot_write;
  if (result != TResult::ok && sink.discard) sink.discard(sink.context);
  return result;
}

}  // namespace cmyg2psd
