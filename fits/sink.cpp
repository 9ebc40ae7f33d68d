#include "convert/picture.h"
#include "fits/writer.h"
#include "psd/sink.h"

namespace cmyg2psd {

// A FITS cube is a header and three planes, as a PSD is: the same sinks,
// with the samples offset by BZERO and the data unit padded to its block.
TSink fits_shape(int32_t width, bool seekable, int depth) { return psd_shape(width, seekable, depth); }

TResult fits_write(const TPictureJob& job) {
  TPsdSink state;
  state.fd = job.fd;
  state.width = job.width;
  state.height = job.height;
  state.prefix = fits_header(job.width, job.height, job.depth, job.display);
  if (state.prefix.empty()) return TResult::cannot_write;
  state.seekable = job.seekable;
  state.depth = job.depth;
  state.offset_samples = job.depth != 8;
  state.suffix_zeros = fits_data_padding(job.width, job.height, job.depth);
  const TSink sink = psd_sink(state);
  if (job.seekable) return run_picture(job, sink);
  // The planes follow one another: one pass over the frame each.
  for (state.channel = 0; state.channel < 3; ++state.channel) {
    const TResult result = run_picture(job, sink);
    if (result != TResult::ok) return result;
  }
  return TResult::ok;
}

}  // namespace cmyg2psd
