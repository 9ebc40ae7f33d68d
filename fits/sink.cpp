#include <future>

#include "convert/picture.h"
#include "fits/cfitsio.h"
#include "fits/tiles.h"
#include "fits/writer.h"
#include "psd/sink.h"

namespace cmyg2psd {

namespace {

void start_loading(void* context) { *static_cast<std::future<const TCfitsio*>*>(context) = start_loading_cfitsio(); }

}  // namespace

// A FITS cube is a header and three planes, as a PSD is: the same sinks,
// with the samples offset by BZERO and the data unit padded to its block.
TSink fits_shape(const TPictureJob& form) { return form.deflate ? fits_tiles_shape(form) : psd_shape(form); }

// The provenance's keywords go in the header. An output that cannot seek
// waits for CFITSIO and the input's digest before its first byte. A file
// takes its header last, once the planes are in: CFITSIO, which takes
// longer to load than the frame to convert, loads on a thread meanwhile,
// and the digest is there.
TResult fits_write(const TPictureJob& job) {
  if (job.deflate) return fits_tiles_write(job);
  TPsdSink state;
  const int planes = job_channels(job);
  TProvenance early;
  if (job.provenance && !provenance_now(job, !job.seekable, early)) return TResult::cannot_read;
  const TProvenance* known = job.provenance ? &early : nullptr;
  state.offset_samples = job.depth != 8;
  state.suffix_zeros = fits_data_padding(job.width, job.height, job.depth, planes);
  if (!job.seekable) {
    state.prefix = fits_header(job.width, job.height, job.depth, job.display, planes, known);
    if (state.prefix.empty()) return TResult::cannot_write;
    return run_planes(job, state);
  }
  state.prefix = fits_header_placeholder(planes, known);
  std::future<const TCfitsio*> loading;
  state.started = start_loading;
  state.started_context = &loading;
  const TResult result = run_planes(job, state);
  if (result != TResult::ok) return result;
  TProvenance final;
  if (job.provenance && !provenance_final(job, final)) return TResult::cannot_read;
  return rewrite_prefix(job, state,
                        fits_header(job.width, job.height, job.depth, job.display, planes,
                                    job.provenance ? &final : nullptr));
}

}  // namespace cmyg2psd
