#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/buff.h"
#include "common/guard.h"
#include "common/formats.h"
#include "common/output.h"
#include "common/sizes.h"
#include "common/write_all.h"
#include "convert/bands.h"
#include "png/writer.h"
#include "psd/writer.h"
#include "raw/reader.h"
#include "tiff/writer.h"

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

std::vector<uint8_t> profile_for(TFormat format, bool profile) {
  // TIFF and PNG always say that they hold linear light; a PSD only when
  // asked, so its default stays byte for byte.
  return format != TFormat::psd || profile ? linear_srgb_profile() : std::vector<uint8_t>{};
}

// What a failed TIFF or PNG writer says: memory, or the write.
template <typename Writer>
TResult writer_failure(const Writer& writer, uint64_t& failed_bytes) {
  if (!writer.no_memory) return TResult::cannot_write;
  failed_bytes = writer.failed_bytes;
  return TResult::no_memory;
}

// The whole plane into an open output, in file order.
TResult write_plane(const TOutput& out, const TRgb16* rgb, int32_t width, int32_t height, TFormat format,
                    const std::vector<uint8_t>& profile, uint64_t& failed_bytes) {
  const auto rows = static_cast<uint32_t>(height);
  switch (format) {
    case TFormat::psd:
      return write_psd_fd(out.fd, rgb, width, height, profile) ? TResult::ok : TResult::cannot_write;
    case TFormat::tiff: {
      TTiffWriter tiff;
      if (tiff_begin(tiff, out.fd, width, height, profile) && tiff_rows(tiff, rgb, rows) && tiff_end(tiff))
        return TResult::ok;
      return writer_failure(tiff, failed_bytes);
    }
    case TFormat::png: {
      TPngWriter png;
      if (png_begin(png, out.fd, width, height, profile) && png_rows(png, rgb, rows) && png_end(png))
        return TResult::ok;
      return writer_failure(png, failed_bytes);
    }
  }
  return TResult::bad_argument;
}

// Reserves a PSD's space and writes its prefix; the bands fill the rest at
// their offsets.
bool start_psd(const TOutput& out, int32_t width, int32_t height, const std::vector<uint8_t>& prefix) {
  TFrameSizes sizes;
  if (!frame_sizes(width, height, sizes)) return false;
  const uint64_t total = prefix.size() + sizes.rgb_bytes;
  // A file system that cannot reserve space just takes the writes; one that
  // is full says so here, before any band is converted.
  if (fallocate(out.fd, 0, 0, static_cast<off_t>(total)) != 0 && errno != EOPNOTSUPP && errno != ENOSYS &&
      errno != EINVAL)
    return false;
  return pwrite_all(out.fd, prefix.data(), prefix.size(), 0);
}

void tell(const TObserver& observer, TStep step, const TFileConversion& conversion) {
  if (observer.step) observer.step(observer.context, step, conversion);
}

TBandTarget band_target(TFormat format) {
  switch (format) {
    case TFormat::tiff: return TBandTarget::tiff;
    case TFormat::png: return TBandTarget::png;
    case TFormat::psd: break;
  }
  return TBandTarget::psd_file;
}

// Streams the frame into the open output in bands, with the plan's buffers
// obtained before; gives ok or the first failure.
TResult stream(const TRawSource& source, const TFramePars& pars, const TModeSetup& setup, TFormat format,
               const std::vector<uint8_t>& profile, const TOutput& out, const TBandPlan& plan, TBandBuffers& buffers,
               uint64_t& failed_bytes) {
  TBandOutput output;
  output.fd = out.fd;
  TTiffWriter tiff;
  TPngWriter png;
  switch (format) {
    case TFormat::psd: {
      const std::vector<uint8_t> prefix = psd_prefix(pars.width, pars.height, profile);
      if (!start_psd(out, pars.width, pars.height, prefix)) return TResult::cannot_write;
      output.target = TBandTarget::psd_file;
      output.psd_data_offset = prefix.size();
      break;
    }
    case TFormat::tiff:
      if (!tiff_begin(tiff, out.fd, pars.width, pars.height, profile)) return writer_failure(tiff, failed_bytes);
      output.target = TBandTarget::tiff;
      output.tiff = &tiff;
      break;
    case TFormat::png:
      if (!png_begin(png, out.fd, pars.width, pars.height, profile)) return writer_failure(png, failed_bytes);
      output.target = TBandTarget::png;
      output.png = &png;
      break;
  }
  TResult result = run_bands(source, pars, setup, plan, buffers, output);
  if (format == TFormat::tiff && result != TResult::cannot_read) {
    if (result == TResult::ok && !tiff_end(tiff)) result = TResult::cannot_write;
    if (result == TResult::cannot_write) result = writer_failure(tiff, failed_bytes);
  }
  if (format == TFormat::png && result != TResult::cannot_read) {
    if (result == TResult::ok && !png_end(png)) result = TResult::cannot_write;
    if (result == TResult::cannot_write) result = writer_failure(png, failed_bytes);
  }
  return result;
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
                                bool profile) {
  if (!path || !rgb || !format_info(format)) return TResult::bad_argument;
  if (!frame_size_ok(width, height, format)) return TResult::invalid_frame_size;
  const TResult check = check_output(path, nullptr);
  if (check != TResult::ok) return check;
  TOutput out;
  // Only a PSD's size is known before it is written; a TIFF's follows from
  // libtiff's layout and a PNG's from its compression, and a guess that were
  // too small would guard nothing, one too large could refuse a picture
  // that fits. They write in order, so their end is the file offset.
  const uint64_t reserve = format == TFormat::psd ? psd_size(width, height, profile_for(format, profile)) : 0;
  if (!open_output(path, nullptr, reserve, out))
    return out.no_room ? TResult::cannot_write : TResult::cannot_open_output;
  uint64_t failed_bytes = 0;
  const TResult written = write_plane(out, rgb, width, height, format, profile_for(format, profile), failed_bytes);
  if (written != TResult::ok) return written;
  return commit_output(out) ? TResult::ok : TResult::cannot_write;
}

TResult convert_file_unguarded(const char* input_name, const char* output_name, const TConvertOptions& options,
                               TFileConversion& conversion, const TObserver& observer) {
  if (!input_name || !output_name || options.mode < 0 || options.mode > 2 || !format_info(options.format))
    return TResult::bad_argument;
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
  // The band buffers, a few megabytes whatever the frame, are obtained
  // before the work starts, where a run that cannot have its planes stops.
  const TBandPlan plan = plan_bands(pars, band_target(options.format), options.threads);
  TBandBuffers buffers;
  if (!allocate_bands(plan, buffers, conversion.failed_allocation)) return TResult::no_memory;

  tell(observer, TStep::reading, conversion);
  // The size measured at the start tells whether the fields are there; a
  // file that shrinks later fails its read and removes the new picture.
  const TRawSource source{input.fd, nullptr, conversion.input_size};
  if (!fields_fit(pars, conversion.input_size)) return TResult::cannot_read;

  tell(observer, TStep::interpolating, conversion);
  TModeSetup setup;
  if (!setup_mode(options.mode, pars, conversion.matrix, setup)) return TResult::invalid_pattern;

  TOutput out;
  // As in write_picture: the room of a PSD alone is reserved.
  const uint64_t reserve =
      options.format == TFormat::psd ? psd_size(pars.width, pars.height, profile_for(options.format, options.profile)) : 0;
  if (!open_output(output_name, &input.info, reserve, out))
    return out.no_room ? TResult::cannot_write : TResult::cannot_open_output;
  conversion.temp_name = out.temp_name;
  tell(observer, TStep::writing, conversion);

  const std::vector<uint8_t> profile = profile_for(options.format, options.profile);
  TResult result = TResult::ok;
  if (out.seekable || options.format != TFormat::psd) {
    result = stream(source, pars, setup, options.format, profile, out, plan, buffers, conversion.failed_allocation);
  } else {
    // A PSD's channels follow one another: an output that cannot seek takes
    // them in order from a whole plane.
    buffers = TBandBuffers{};
    TFrameSizes sizes;
    TBuff<TRgb16> rgb;
    if (!frame_sizes(pars.width, pars.height, sizes) || !rgb.allocate(sizes.pixels, false)) {
      conversion.failed_allocation = sizes.rgb_bytes;
      result = TResult::no_memory;
    } else {
      result = convert_into_plane(source, pars, setup, rgb.data, options.threads, conversion.failed_allocation);
      if (result == TResult::ok)
        result = write_plane(out, rgb.data, pars.width, pars.height, options.format, profile,
                             conversion.failed_allocation);
    }
  }
  if (result == TResult::ok && !commit_output(out)) result = TResult::cannot_write;
  if (result != TResult::ok) discard_output(out);
  if (!conversion.temp_name.empty()) {
    conversion.temp_name.clear();
    tell(observer, TStep::temp_name_gone, conversion);
  }
  return result;
}

}  // namespace

TResult write_picture(const char* path, const TRgb16* rgb, int32_t width, int32_t height, TFormat format,
                      bool profile) {
  return without_exceptions([&] { return write_picture_unguarded(path, rgb, width, height, format, profile); });
}

TResult convert_file(const char* input_name, const char* output_name, const TConvertOptions& options,
                     TFileConversion& conversion, const TObserver& observer) {
  conversion = TFileConversion{};
  return without_exceptions([&] { return convert_file_unguarded(input_name, output_name, options, conversion, observer); });
}
