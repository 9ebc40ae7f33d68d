// The mosaic written through the band engine: whatever the bands' size and
// the threads, to a file or in order, every one-channel format holds the
// same bytes, and the rows pass the engine's mosaic stage on their way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "color/interpolate.h"
#include "common/formats.h"
#include "convert/bands.h"
#include "convert/picture.h"
#include "support.h"
#include "whole_frame.h"

namespace {

// Adds 1000 to every sample: a stage whose mark shows in every row.
bool add_1000(void*, uint16_t* rows, int32_t, int32_t count, int32_t width) {
  for (size_t i = 0; i < static_cast<size_t>(count) * static_cast<size_t>(width); ++i) rows[i] += 1000;
  return true;
}

struct TFrameCase {
  TFramePars pars;
  std::vector<uint8_t> raw;
};

// 38 x 23 with rows 16, 18, 20 and 22 reached by no field, and a built-in size.
std::vector<TFrameCase> frame_cases() {
  TFramePars custom{38, 23, 0, {'M', 'Y', 'C', 'G'}, {{0, 8}, {1000, 11}}};
  TFramePars built = default_pars[0];
  return {{custom, test::random_frame(2000, 31)}, {built, test::random_frame(built.file_size, 32)}};
}

// The picture of the job written into a new file with a plan of bands of
// band_rows rows (0: the sink's own) on this many threads.
std::vector<uint8_t> written(TFormat format, TPictureJob job, const TRawSource& source, const TFramePars& pars,
                             const TModeSetup& setup, const TStages& stages, int32_t band_rows, unsigned threads) {
  const std::string path = test::temp_path("mosaic-bands.out");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  const TFormatInfo& info = *format_info(format);
  TSink shape = info.shape(job);
  if (band_rows > 0) shape.band_bytes = static_cast<uint64_t>(band_rows) * shape.slot_row_bytes;
  const TBandPlan plan = plan_bands(pars, shape, threads, mode_context_rows(samples_mode));
  TBandBuffers buffers;
  uint64_t failed = 0;
  EXPECT_TRUE(allocate_bands(plan, buffers, failed));
  job.fd = fd;
  job.height = pars.height;
  job.source = &source;
  job.pars = &pars;
  job.setup = &setup;
  job.stages = &stages;
  job.plan = &plan;
  job.buffers = &buffers;
  job.failed_bytes = &failed;
  EXPECT_EQ(info.write(job), TResult::ok);
  close(fd);
  return test::read_file(path);
}

// A TIFF's bands are its strips, and a PNG's bytes follow from its bands'
// deflate streams: each is written in bands of its own size only.
bool own_bands(TFormat format) { return format == TFormat::tiff || format == TFormat::png; }

}  // namespace

TEST(mosaic_output, any_bands_and_threads_give_the_same_bytes_through_the_mosaic_stage) {
  for (const TFrameCase& frame : frame_cases()) {
    const TFramePars& pars = frame.pars;
    const TRawSource source{-1, frame.raw.data(), frame.raw.size()};
    TModeSetup setup;
    ASSERT_TRUE(setup_samples(pars, setup));
    TStages stages;
    stages.mosaic.apply = add_1000;
    // The plane as an unpacking written apart from the library's gives it,
    // the stage's mark on every sample, 0 + 1000 where no field reaches.
    std::vector<uint16_t> plane(static_cast<size_t>(pars.width) * static_cast<size_t>(pars.height), 0);
    ASSERT_TRUE(test::read_ccd_data(source, plane.data(), pars));
    for (uint16_t& s : plane) s += 1000;

    for (const TFormat format : {TFormat::psd, TFormat::fits, TFormat::png, TFormat::tiff}) {
      for (const bool seekable : {true, false}) {
        // The mosaic, and a compressed RGB picture (of the samples in all
        // three channels), whose strips and tiles lie in slots as well.
        for (const auto& form : {std::pair<bool, bool>{true, false}, {true, true}, {false, true}}) {
          const bool mosaic = form.first, deflate = form.second;
          if (deflate && format != TFormat::tiff && format != TFormat::fits) continue;
          TPictureJob job;
          job.width = pars.width;
          job.seekable = seekable;
          job.mosaic = mosaic;
          job.deflate = deflate;
          const std::vector<uint8_t> whole =
              written(format, job, source, pars, setup, stages, own_bands(format) ? 0 : pars.height, 1);
          ASSERT_FALSE(whole.empty());
          const std::string name = std::string(format_name(format)) + (seekable ? " file" : " stream") +
                                   (mosaic ? " mosaic" : " RGB") + (deflate ? " deflate" : "") + " " +
                                   std::to_string(pars.width);
          const std::vector<int32_t> sizes =
              own_bands(format) ? std::vector<int32_t>{0} : std::vector<int32_t>{0, 1, 3, 7};
          for (const int32_t rows : sizes)
            for (const unsigned threads : {1u, 4u})
              EXPECT_EQ(written(format, job, source, pars, setup, stages, rows, threads), whole)
                  << name << ", bands of " << rows << " rows, " << threads << " threads";
          if (format != TFormat::psd) continue;
          // The PSD's one plane, big-endian after its 40-byte prefix.
          ASSERT_EQ(whole.size(), 40 + 2 * plane.size()) << name;
          for (size_t i = 0; i < plane.size(); ++i)
            ASSERT_EQ(whole[40 + 2 * i] * 256 + whole[41 + 2 * i], plane[i]) << name << ", sample " << i;
        }
      }
    }
  }
}
