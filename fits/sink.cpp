#include "convert/picture.h"
#include "fits/tiles.h"
#include "fits/writer.h"
#include "psd/sink.h"

namespace cmyg2psd {

// A FITS cube is a header and three planes, as a PSD is: the same sinks,
// with the samples offset by BZERO and the data unit padded to its block.
TSink fits_shape(const TPictureJob& form) { return form.deflate ? fits_tiles_shape(form) : psd_shape(form); }

TResult fits_write(const TPictureJob& job) {
  if (job.deflate) return fits_tiles_write(job);
  TPsdSink state;
  state.prefix = fits_header(job.width, job.height, job.depth, job.display, job_channels(job));
  if (state.prefix.empty()) return TResult::cannot_write;
  state.offset_samples = job.depth != 8;
  state.suffix_zeros = fits_data_padding(job.width, job.height, job.depth, job_channels(job));
  return run_planes(job, state);
}

}  // namespace cmyg2psd
