#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "calib/masters.h"
#include "common/guard.h"
#include "common/formats.h"
#include "common/output.h"
#include "common/sizes.h"
#include "common/write_all.h"
#include "color/pattern.h"
#include "color/render.h"
#include "convert/bands.h"
#include "convert/input_hash.h"
#include "convert/provenance.h"
#include "fits/writer.h"
#include "psd/writer.h"
#include "raw/reader.h"

namespace cmyg2psd {

namespace {

// Owns the input descriptor of one conversion.
struct TInput {
  int fd = -1;
  struct stat info {};
  TInput() = default;
  TInput(const TInput&) = delete;
  TInput& operator=(const TInput&) = delete;
  ~TInput() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading and measures it. A directory, pipe or
// device is refused; O_NONBLOCK keeps a FIFO without a writer from hanging
// the open itself.
bool open_input(const char* name, TInput& input) {
  input.fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (input.fd < 0) return false;
  return fstat(input.fd, &input.info) == 0 && S_ISREG(input.info.st_mode) && fcntl(input.fd, F_SETFL, 0) == 0;
}

// The profile a picture carries: TIFF, PNG and JPEG always say what they
// hold (linear light or sRGB); a PSD only when asked, so its default stays
// byte for byte. A FITS has no place for one: its CMYGREND keyword says
// which of the two it holds.
// A mosaic is one channel, which an RGB profile does not describe.
std::vector<uint8_t> profile_for(TFormat format, bool profile, const TRenderOptions& render, bool mosaic) {
  if (mosaic || format == TFormat::fits || (format == TFormat::psd && !profile)) return {};
  return render.rendering == TRendering::display ? srgb_profile() : linear_srgb_profile();
}

// The job's form: depth, curve, quality, profile.
void set_form(TPictureJob& job, TFormat format, bool profile, const TRenderOptions& render, bool mosaic = false,
              bool deflate = false) {
  job.depth = render.depth;
  job.display = render.rendering == TRendering::display;
  job.quality = render.quality;
  job.mosaic = mosaic;
  job.deflate = deflate;
  job.profile = profile_for(format, profile, render, mosaic);
}

// What --mosaic and --compress cannot be combined with; ok otherwise.
TResult check_form(const TConvertOptions& options, const TRenderOptions& render) {
  if (options.mosaic && (options.format == TFormat::jpeg || render.rendering == TRendering::display || render.depth == 8))
    return TResult::mosaic_refused;
  if (options.deflate && options.format != TFormat::tiff && options.format != TFormat::fits)
    return TResult::compress_refused;
  return TResult::ok;
}

// The room of a PSD or a FITS alone is reserved ahead; a TIFF's follows from
// libtiff's layout and a PNG's or JPEG's from its compression, and a guess
// that were too small would guard nothing, one too large could refuse a
// picture that fits. They write in order, so their end is the file offset.
// The provenance is counted as it will be written, its digest as long as
// the placeholder. A compressed FITS's size follows from its compression,
// as a TIFF's does.
uint64_t room_to_reserve(TFormat format, int32_t width, int32_t height, const TPictureJob& job) {
  const int channels = job_channels(job);
  TProvenance early;
  const bool has = job.provenance && provenance_now(job, false, early);
  if (format == TFormat::fits)
    return job.deflate ? 0 : fits_size(width, height, job.depth, channels, has ? &early : nullptr);
  if (format != TFormat::psd) return 0;
  return psd_size(width, height, job.profile, job.depth, channels, has ? provenance_xmp(early) : std::string());
}

bool wants_metadata(TMetadata metadata, TFormat format) {
  return metadata == TMetadata::always || (metadata == TMetadata::by_format && format != TFormat::psd);
}

// What every provenance holds: the picture's form.
void set_provenance_form(TProvenance& provenance, TFormat format, const TRenderOptions& render) {
  provenance.format = format;
  provenance.rendering = render.rendering;
  provenance.depth = render.depth;
  if (format == TFormat::jpeg) provenance.quality = render.quality;
}

// The input's name without its directory.
std::string base_name(const char* name) {
  const char* tail = std::strrchr(name, '/');
  return tail ? tail + 1 : name;
}

// The files a calibration reads besides the input, each hashed on a thread
// for the provenance. The hashes go before the descriptors they read.
struct TMasterDigests {
  TInput files[4];
  TInputHash hashes[4];
  bool hashing[4] = {};
};

// The calibration's masters and settings in the provenance: each file's
// name and digest, its digest made on a thread while the frame converts.
void add_calibration(const TCalibrationOptions& c, TProvenance& provenance, TMasterDigests& digests,
                     TPictureJob& job) {
  using K = TValueKind;
  struct TFile {
    const std::string* name;
    const char* property;
    const char* name_key;
    const char* digest_key;
    const char* what;
  };
  const TFile files[4] = {
      {&c.bias, "Bias", "CMYGBIAS", "CMYGBSHA", "the bias master"},
      {&c.dark, "Dark", "CMYGDARK", "CMYGDSHA", "the dark master"},
      {&c.flat, "Flat", "CMYGFLAT", "CMYGFSHA", "the flat master"},
      {&c.hot_file, "HotPixelList", "CMYGHOTL", "CMYGHSHA", "the list of hot pixels"},
  };
  for (size_t i = 0; i < 4; ++i) {
    const TFile& f = files[i];
    if (f.name->empty() || (i == 3 && c.hot_pixels != THotPixels::listed)) continue;
    provenance.extra.push_back({f.property, f.name_key, K::text, base_name(f.name->c_str()),
                                std::string(f.what) + ": its file name"});
    provenance.extra.push_back({std::string(f.property) + "SHA256", f.digest_key, K::text, "",
                                std::string(f.what) + ": SHA-256 of its file"});
    if (c.cache) {
      const std::lock_guard<std::mutex> held(c.cache->lock);
      if (!c.cache->digests[i].empty()) {
        provenance.extra.back().value = c.cache->digests[i];
        continue;
      }
    }
    // The calibration has read the file through already; one that cannot
    // be opened again now has no digest, and the picture is not written.
    digests.hashing[i] = true;
    TInput& file = digests.files[i];
    const bool opened = open_input(f.name->c_str(), file);
    start_input_hash(digests.hashes[i], file.fd, opened ? static_cast<uint64_t>(file.info.st_size) : UINT64_MAX);
    job.setting_hashes.emplace_back(provenance.extra.size() - 1, &digests.hashes[i]);
  }
  if (!c.dark.empty())
    provenance.extra.push_back({"DarkScale", "CMYGDSCL", K::real, provenance_real(c.dark_scale),
                                "k: the dark current scaled by this ratio of exposure times"});
  static const char* const hot_words[] = {"none", "auto", "listed"};
  provenance.extra.push_back({"HotPixels", "CMYGHOT", K::text, hot_words[static_cast<int>(c.hot_pixels)],
                              "hot pixels: none filled, found in the dark master (auto), or listed"});
}

// The digests a written picture recorded, kept for the run's later frames.
void keep_digests(const TCalibrationOptions& c, const TMasterDigests& digests) {
  if (!c.cache) return;
  const std::lock_guard<std::mutex> held(c.cache->lock);
  for (size_t i = 0; i < 4; ++i)
    if (digests.hashing[i] && digests.hashes[i].done && digests.hashes[i].ok) c.cache->digests[i] = digests.hashes[i].hex;
}


void tell(const TObserver& observer, TStep step, const TFileConversion& conversion) {
  if (observer.step) observer.step(observer.context, step, conversion);
}

// Whether the output will take writes at offsets: a new file or a regular
// one will; a device, a FIFO or a pipe behind /dev/stdout will not. Told
// before the output is open, so the bands can be planned for its sink.
bool output_will_seek(const char* name) {
  struct stat info;
  return stat(name, &info) != 0 || S_ISREG(info.st_mode);
}

}  // namespace

std::string derive_output_name(const char* input_name, TFormat format) {
  const char* tail = input_name;
  for (const char* p = input_name; *p; ++p)
    if (*p == '/' || *p == '\\') tail = p + 1;
  const char* dot = std::strrchr(tail, '.');
  std::string name = dot ? std::string(input_name, static_cast<size_t>(dot - input_name)) : std::string(input_name);
  const TFormatInfo* info = format_info(format);
  name += info ? info->derived_extension : ".PSD";
  return name;
}

namespace {

TResult write_picture_unguarded(const char* path, const TRgb16* rgb, int32_t width, int32_t height, TFormat format,
                                bool profile, unsigned threads, const TRenderOptions& rendered, TMetadata metadata) {
  if (!path || !rgb || !format_info(format)) return TResult::bad_argument;
  const TResult render_check = check_render(rendered, format);
  if (render_check != TResult::ok) return render_check;
  // A JPEG holds a display rendering only: a linear plane is not one.
  if (format == TFormat::jpeg && rendered.rendering != TRendering::display) return TResult::bad_depth;
  const TRenderOptions render = effective_render(rendered, format);
  if (!frame_size_ok(width, height, format)) return TResult::invalid_frame_size;
  const TResult check = check_output(path, nullptr);
  if (check != TResult::ok) return check;
  TOutput out;
  TPictureJob job;
  set_form(job, format, profile, render);
  TProvenance provenance;
  set_provenance_form(provenance, format, render);
  if (wants_metadata(metadata, format)) job.provenance = &provenance;
  if (!open_output(path, nullptr, room_to_reserve(format, width, height, job), out))
    return out.no_room ? TResult::cannot_write : TResult::cannot_open_output;
  uint64_t failed_bytes = 0;
  job.fd = out.fd;
  job.seekable = out.seekable;
  job.width = width;
  job.height = height;
  job.plane = rgb;
  job.threads = threads;
  job.failed_bytes = &failed_bytes;
  const TResult written = format_info(format)->write(job);
  if (written != TResult::ok) return written;
  return commit_output(out) ? TResult::ok : TResult::cannot_write;
}

TResult convert_file_unguarded(const char* input_name, const char* output_name, const TConvertOptions& options,
                               TFileConversion& conversion, const TObserver& observer) {
  if (!input_name || !output_name || options.mode < 0 || options.mode > last_mode || !format_info(options.format))
    return TResult::bad_argument;
  const TResult render_check = check_render(options.render, options.format);
  if (render_check != TResult::ok) return render_check;
  const TResult form_check = check_form(options, effective_render(options.render, options.format));
  if (form_check != TResult::ok) return form_check;
  TInput input;
  if (!open_input(input_name, input)) return TResult::cannot_open_input;
  conversion.input_size = static_cast<uint64_t>(input.info.st_size);
  tell(observer, TStep::input_measured, conversion);

  conversion.found_default = find_default_pars(conversion.input_size) != nullptr;
  tell(observer, TStep::looked_up, conversion);
  const TResult settled = settle_frame_pars(conversion.input_size, options.option_pars, conversion.pars);
  if (settled != TResult::ok) return settled;
  conversion.matrix = settle_matrix(options.use_lsq_matrix);
  tell(observer, TStep::settled, conversion);
  const TFramePars& pars = conversion.pars;

  // Everything that can be refused without work is refused here, before a
  // byte is read or an output exists.
  if (!frame_size_ok(pars.width, pars.height, options.format)) return TResult::invalid_frame_size;
  const TResult check = check_output(output_name, &input.info);
  if (check != TResult::ok) return check;
  const TRenderOptions render = effective_render(options.render, options.format);
  // The masters are read and checked before any output exists.
  std::shared_ptr<const TCalibration> calibration;
  TStages stages;
  if (calibrating(options.calibration)) {
    int filters[4];
    if (!decode_pattern(pars.cfa_pattern, filters)) return TResult::invalid_pattern;
    if (!shared_calibration(options.calibration, pars, filters, calibration, conversion.master,
                            conversion.master_reason))
      return TResult::bad_master;
    stages.mosaic = calibration_stage(*calibration);
  }
  // Masters read band by band are checked by the bands that calibrate: a
  // run that failed there failed on a master.
  const auto or_refusal = [&](TResult why) {
    if (why != TResult::ok && calibration &&
        calibration_refusal(options.calibration, *calibration, conversion.master, conversion.master_reason))
      return TResult::bad_master;
    return why;
  };
  // The input's digest, made on a thread while the buffers are obtained and
  // the bands read: started as early as the run is known to go ahead.
  const bool metadata = wants_metadata(options.metadata, options.format);
  TInputHash input_hash;
  if (metadata && fields_fit(pars, conversion.input_size))
    start_input_hash(input_hash, input.fd, conversion.input_size);
  // The band buffers, a few megabytes whatever the frame, are obtained
  // before the work starts, where a run that cannot have its planes stops.
  const TFormatInfo& format = *format_info(options.format);
  TPictureJob job;
  set_form(job, options.format, options.profile, render, options.mosaic, options.deflate);
  job.width = pars.width;
  job.seekable = output_will_seek(output_name);
  const int context_rows = mode_context_rows(options.mosaic ? samples_mode : options.mode);
  TBandPlan plan = plan_bands(pars, format.shape(job), options.threads, context_rows, stages.mosaic.context_rows);
  TBandBuffers buffers;
  if (!allocate_bands(plan, buffers, conversion.failed_allocation)) return TResult::no_memory;

  tell(observer, TStep::reading, conversion);
  // The size measured at the start tells whether the fields are there; a
  // file that shrinks later fails its read and removes the new picture.
  const TRawSource source{input.fd, nullptr, conversion.input_size};
  if (!fields_fit(pars, conversion.input_size)) return TResult::cannot_read;

  tell(observer, TStep::interpolating, conversion);
  TModeSetup setup;
  const bool set_up =
      options.mosaic ? setup_samples(pars, setup) : setup_mode(options.mode, pars, conversion.matrix, setup);
  if (!set_up) return TResult::invalid_pattern;
  // The display rendering's estimates come from a spread of the frame's
  // rows, before the output exists.
  TRenderState rendering;
  if (render.rendering == TRendering::display) {
    start_render(render, rendering);
    if (!estimate_render(source, pars, setup, render.auto_balance, render.auto_exposure, rendering, &stages.mosaic))
      return or_refusal(TResult::cannot_read);
    stages.rgb = render_stage(rendering);
  }

  // Where the picture came from; the input's digest comes from the thread.
  TMasterDigests master_digests;
  TProvenance provenance;
  if (metadata) {
    set_provenance_form(provenance, options.format, render);
    provenance.has_frame = true;
    provenance.pars = pars;
    provenance.mode = options.mode;
    provenance.lsq_matrix = options.use_lsq_matrix;
    provenance.matrix = conversion.matrix;
    provenance.auto_balance = render.auto_balance;
    provenance.balance = rendering.balance;
    provenance.auto_exposure = render.auto_exposure;
    provenance.gain = rendering.gain;
    provenance.has_input = true;
    provenance.input_name = base_name(input_name);
    provenance.input_size = conversion.input_size;
    provenance.input_mtime = static_cast<int64_t>(input.info.st_mtim.tv_sec);
    provenance.mosaic = options.mosaic;
    provenance.deflate = options.deflate;
    job.provenance = &provenance;
    job.input_hash = &input_hash;
    if (calibrating(options.calibration)) add_calibration(options.calibration, provenance, master_digests, job);
  }
  TOutput out;
  if (!open_output(output_name, &input.info, room_to_reserve(options.format, pars.width, pars.height, job), out))
    return out.no_room ? TResult::cannot_write : TResult::cannot_open_output;
  conversion.temp_name = out.temp_name;
  tell(observer, TStep::writing, conversion);

  TResult result = TResult::ok;
  // Masters read band by band are checked as the bands read them; an
  // output written under its own name (a pipe, a device, an earlier picture
  // written in place) cannot take its bytes back, so it has them checked
  // whole first and a refusal still comes before its first byte.
  if (calibration && calibration->by_bands && out.direct &&
      master_fault(options.calibration, *calibration, conversion.master, conversion.master_reason))
    result = TResult::bad_master;
  if (result == TResult::ok && out.seekable != job.seekable) {
    // The name changed its kind since it was looked at: plan again.
    job.seekable = out.seekable;
    plan = plan_bands(pars, format.shape(job), options.threads, context_rows, stages.mosaic.context_rows);
    if (!allocate_bands(plan, buffers, conversion.failed_allocation)) result = TResult::no_memory;
  }
  if (result == TResult::ok) {
    job.fd = out.fd;
    job.height = pars.height;
    job.source = &source;
    job.pars = &pars;
    job.setup = &setup;
    job.stages = &stages;
    job.plan = &plan;
    job.buffers = &buffers;
    job.failed_bytes = &conversion.failed_allocation;
    result = or_refusal(format.write(job));
    uint64_t bytes = 0;
    if (result != TResult::ok && result != TResult::no_memory && result != TResult::bad_master &&
        digest_short_of_memory(job, bytes)) {
      result = TResult::no_memory;
      conversion.failed_allocation = bytes;
    }
  }
  if (result == TResult::ok) tell(observer, TStep::committing, conversion);
  if (result == TResult::ok && !commit_output(out)) result = TResult::cannot_write;
  if (result == TResult::ok) keep_digests(options.calibration, master_digests);
  if (result != TResult::ok) discard_output(out);
  if (!conversion.temp_name.empty()) {
    conversion.temp_name.clear();
    tell(observer, TStep::temp_name_gone, conversion);
  }
  return result;
}

}  // namespace

TResult write_picture(const char* path, const TRgb16* rgb, int32_t width, int32_t height, TFormat format,
                      bool profile, unsigned threads) {
  return write_picture(path, rgb, width, height, format, profile, threads, TRenderOptions{}, TMetadata::never);
}

TResult write_picture(const char* path, const TRgb16* rgb, int32_t width, int32_t height, TFormat format,
                      bool profile, unsigned threads, const TRenderOptions& rendered) {
  return write_picture(path, rgb, width, height, format, profile, threads, rendered, TMetadata::never);
}

TResult write_picture(const char* path, const TRgb16* rgb, int32_t width, int32_t height, TFormat format,
                      bool profile, unsigned threads, const TRenderOptions& rendered, TMetadata metadata) {
  return without_exceptions([&] {
    return write_picture_unguarded(path, rgb, width, height, format, profile, threads, rendered, metadata);
  });
}

TResult convert_file(const char* input_name, const char* output_name, const TConvertOptions& options,
                     TFileConversion& conversion, const TObserver& observer) {
  conversion = TFileConversion{};
  return without_exceptions([&] { return convert_file_unguarded(input_name, output_name, options, conversion, observer); });
}

}  // namespace cmyg2psd
