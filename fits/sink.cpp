#include "convert/picture.h"
#include "fits/tiles.h"
#include "fits/writer.h"
#include "psd/sink.h"

namespace cmyg2psd {

// A FITS cube is a header and three planes, as a PSD is: the same sinks,
// with the samples offset by BZERO and the data unit padded to its block.
TSink fits_shape(const TPictureJob& form) { return form.deflate ? fits_tiles_shape(form) : psd_shape(form); }

// The provenance's keywords go in the header. An output that cannot seek
// waits for the input's digest; a file gets a placeholder, and the header
// is written again once the planes are in.
TResult fits_write(const TPictureJob& job) {
  if (job.deflate) return fits_tiles_write(job);
  TPsdSink state;
  const int planes = job_channels(job);
  TProvenance early;
  if (job.provenance && !provenance_now(job, !job.seekable, early)) return TResult::cannot_read;
  state.prefix = fits_header(job.width, job.height, job.depth, job.display, planes, job.provenance ? &early : nullptr);
  if (state.prefix.empty()) return TResult::cannot_write;
  state.offset_samples = job.depth != 8;
  state.suffix_zeros = fits_data_padding(job.width, job.height, job.depth, planes);
  const TResult result = run_planes(job, state);
  if (result != TResult::ok || !job.provenance || !provenance_pending(early)) return result;
  TProvenance final;
  if (!provenance_final(job, final)) return TResult::cannot_read;
  return rewrite_prefix(job, state, fits_header(job.width, job.height, job.depth, job.display, planes, &final));
}

}  // namespace cmyg2psd
