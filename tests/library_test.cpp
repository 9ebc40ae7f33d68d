// The library as other programs embed it: no state between conversions, so
// runs one after another or at once on many threads each give the picture
// they give alone; and the command line's run can be repeated in one process.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/pipeline.h"
#include "cmyg2psd/cmyg2psd.h"
#include "convert/bands.h"
#include "psd/sink.h"
#include "support.h"

using namespace cmyg2psd;

namespace {

// One conversion of the threaded test: the mode and matrix to use, the seed its random frame grows
// from, and the thread count handed to convert_frame. The test also derives the frame's length
// from the seed.
struct TJob {
  int mode;
  bool lsq;
  uint32_t seed;
  unsigned threads;
};

// Converts a raw frame in memory and returns the whole plane. The geometry is settled from the
// length alone, with no values given, so raw must have one of the built-in sizes. The checks are
// EXPECT, not ASSERT, because ASSERT returns without a value and does not compile in a function
// that returns one.
std::vector<TRgb16> convert(const std::vector<uint8_t>& raw, const TJob& job) {
  TFramePars pars;
  EXPECT_EQ(settle_frame_pars(raw.size(), no_frame_pars(), pars), TResult::ok);
  std::vector<TRgb16> rgb(static_cast<size_t>(pars.width) * static_cast<size_t>(pars.height));
  EXPECT_EQ(convert_frame(raw.data(), raw.size(), pars, job.mode, settle_matrix(job.lsq), rgb.data(), rgb.size(),
                          job.threads),
            TResult::ok);
  return rgb;
}

bool same(const std::vector<TRgb16>& a, const std::vector<TRgb16>& b) {
  // The sizes are compared first, so memcmp never reads past the shorter plane. Callers get a
  // plain bool, which keeps a mismatch from printing millions of samples.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(TRgb16)) == 0;
}

// Runs the command line's whole job in this process, capturing what it prints.
std::string run_here(std::vector<std::string> args, int& status) {
  // The program name takes slot 0, as in a real argv. It has to go in before the pointers are
  // collected, since an insert moves the strings that argv points into.
  args.insert(args.begin(), "cmyg2psd");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  // The capture redirects the stdout of the whole process and only one may be active at a time, so
  // this helper must not be called from several threads at once.
  testing::internal::CaptureStdout();
  status = run_conversion(static_cast<int>(argv.size()), argv.data());
  return testing::internal::GetCapturedStdout();
}

}  // namespace

// Runs the same frame three times in one process: default matrix, -m:0, default again. The second
// run must change the picture; otherwise the third could not show that nothing of the second was
// left behind. A status of 1 is the program's success.
TEST(library, command_line_runs_twice_in_one_process_with_either_matrix) {
  const std::string raw = test::temp_path("twice.raw");
  test::write_file(raw, test::random_frame(2940928, 1));
  const std::string out = test::temp_path("twice.psd");
  int status = 0;
  const std::string computed = run_here({"-v", "-i:1", raw, out}, status);
  EXPECT_EQ(status, 1);
  const std::vector<uint8_t> computed_picture = test::read_file(out);
  const std::string lsq = run_here({"-v", "-i:1", "-m:0", raw, out}, status);
  EXPECT_EQ(status, 1);
  // With -v the run prints its matrix, so one row of the text tells which matrix was used,
  // independently of the picture.
  EXPECT_NE(computed.find("G:  4.0000 -1.7051  0.6884  0.4158\n"), std::string::npos) << computed;
  EXPECT_NE(lsq.find("B: -2.4228  4.0000  3.8389 -2.6616\n"), std::string::npos) << lsq;
  // The second run wrote to the same path, so the first picture has to be read into memory before
  // it, as above.
  EXPECT_NE(test::read_file(out), computed_picture);
  // And back: the first run's picture again, byte for byte.
  run_here({"-i:1", raw, out}, status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(test::read_file(out), computed_picture);
}

TEST(library, conversions_on_eight_threads_equal_the_sequential_ones) {
  // Different modes, matrices, frames and thread counts at once.
  std::vector<TJob> jobs;
  // Mode, matrix and thread count step with different periods, so neighbouring jobs differ. For
  // example k = 5 gives mode 2, the lsq matrix, seed 5 and 2 threads.
  for (uint32_t k = 0; k < 16; ++k) jobs.push_back({static_cast<int>(k % 3), k % 2 == 1, k, 1 + k % 4});
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::vector<TRgb16>> sequential;
  for (const TJob& job : jobs) {
    // Seeds 0, 4, 8 and 12 take the larger built-in frame and the others the smaller, so
    // conversions of different sizes overlap in time.
    frames.push_back(test::random_frame(job.seed % 4 == 0 ? 5865472 : 2940928, job.seed));
    // The reference uses one thread whatever the job asks for, so the comparison covers the job's
    // own thread count as well as the other conversions running beside it.
    sequential.push_back(convert(frames.back(), TJob{job.mode, job.lsq, job.seed, 1}));
  }
  // Sized before any thread starts: each thread then assigns only to its own elements and the
  // vector never reallocates, so no lock is needed.
  std::vector<std::vector<TRgb16>> parallel(jobs.size());
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. What is captured by reference
    // must outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      // The jobs are dealt out in strides of eight, so no two threads share one: thread 3 takes
      // jobs 3 and 11.
      for (size_t k = t; k < jobs.size(); k += 8) parallel[k] = convert(frames[k], jobs[k]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t k = 0; k < jobs.size(); ++k) EXPECT_TRUE(same(parallel[k], sequential[k])) << "job " << k;
}

// The same comparison through files: each job has its own input, output and conversion record, and
// the written pictures are compared byte for byte.
TEST(library, file_conversions_on_eight_threads_equal_the_sequential_ones) {
  const int jobs = 8;
  std::vector<std::string> inputs;
  std::vector<std::vector<uint8_t>> expected;
  for (int k = 0; k < jobs; ++k) {
    inputs.push_back(test::temp_path("par-" + std::to_string(k) + ".raw"));
    test::write_file(inputs.back(), test::random_frame(2940928, 100 + static_cast<uint32_t>(k)));
  }
  // Depends on k alone, so the sequential and the threaded run of a job get equal options. For
  // example k = 4 gives mode 1, the lsq matrix and 2 threads.
  const auto options_of = [](int k) {
    TConvertOptions options;
    options.mode = k % 3;
    options.use_lsq_matrix = k % 2 == 0;
    options.threads = 1 + static_cast<unsigned>(k % 3);
    return options;
  };
  for (int k = 0; k < jobs; ++k) {
    const std::string out = test::temp_path("seq-" + std::to_string(k) + ".psd");
    TFileConversion conversion;
    ASSERT_EQ(convert_file(inputs[k].c_str(), out.c_str(), options_of(k), conversion), TResult::ok);
    expected.push_back(test::read_file(out));
  }
  // Starts as a failure, so a slot that no thread filled cannot pass for ok. Threads only store
  // their result here; the checks follow on the main thread after the joins.
  std::vector<TResult> results(jobs, TResult::bad_argument);
  std::vector<std::thread> threads;
  for (int k = 0; k < jobs; ++k) {
    threads.emplace_back([&, k] {
      // The name differs for each job and from its sequential counterpart, so no two conversions
      // write to the same file and the expected pictures are not overwritten.
      const std::string out = test::temp_path("par-" + std::to_string(k) + ".psd");
      TFileConversion conversion;
      results[k] = convert_file(inputs[k].c_str(), out.c_str(), options_of(k), conversion);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < jobs; ++k) {
    EXPECT_EQ(results[k], TResult::ok) << k;
    EXPECT_EQ(test::read_file(test::temp_path("par-" + std::to_string(k) + ".psd")), expected[k]) << k;
  }
}

TEST(library, in_memory_conversion_refuses_what_it_cannot_convert) {
  // A 4 x 4 frame of 24 bytes: each row of four pixels takes 6 bytes, so field 0 fills bytes 0 to
  // 11 and field 1, at offset 12, the remaining 12.
  const std::vector<uint8_t> raw = test::random_frame(24, 7);
  TFramePars pars = no_frame_pars();
  pars.width = 4;
  pars.height = 4;
  // Copies just the four letters, without the string's terminating zero.
  std::memcpy(pars.cfa_pattern, "YCGM", 4);
  pars.field[0] = {0, 2};
  pars.field[1] = {12, 2};
  std::vector<TRgb16> rgb(16);
  const TCmygMatrix matrix = settle_matrix(false);
  struct TCase {
    const char* what;
    TFramePars pars;
    int mode;
    size_t size;
    TResult result;
  };
  // Each copy of the valid geometry gets a single wrong value, so every refusal below has one
  // cause.
  TFramePars bad_pattern = pars, zero = pars, beyond = pars;
  std::memcpy(bad_pattern.cfa_pattern, "YCGX", 4);
  zero.width = 0;
  // Three rows from offset 12 would end at byte 30 of a 24-byte frame.
  beyond.field[1].rows = 3;
  const TCase cases[] = {
      {"whole", pars, 1, 24, TResult::ok},
      {"one byte short", pars, 0, 23, TResult::cannot_read},
      {"field beyond the plane", beyond, 0, 24, TResult::cannot_read},
      {"pattern", bad_pattern, 2, 24, TResult::invalid_pattern},
      {"zero width", zero, 0, 24, TResult::invalid_frame_size},
      {"mode", pars, 4, 24, TResult::bad_argument},
  };
  // The length passed is the case's own while the buffer always holds 24 bytes, and rgb has room
  // for all 16 pixels, so neither adds a failure of its own.
  for (const TCase& c : cases)
    EXPECT_EQ(convert_frame(raw.data(), c.size, c.pars, c.mode, matrix, rgb.data(), rgb.size()), c.result) << c.what;
}

// Each entry point checks what it is handed: a short plane or a mode or
// format outside its enumeration is bad_argument, never a write through a
// null or a short pointer (which AddressSanitizer would report).
TEST(library, every_entry_point_refuses_arguments_outside_their_range) {
  const std::vector<uint8_t> raw = test::random_frame(24, 7);
  TFramePars pars = no_frame_pars();
  pars.width = 4;
  pars.height = 4;
  std::memcpy(pars.cfa_pattern, "YCGM", 4);
  pars.field[0] = {0, 2};
  pars.field[1] = {12, 2};
  const TCmygMatrix matrix = settle_matrix(false);
  // Exactly as large as asked for, so a pixel past it is an overflow.
  std::vector<TRgb16> short_plane(15);
  // The frame has 16 pixels and the plane admits to 15, so the call must refuse it before writing.
  EXPECT_EQ(convert_frame(raw.data(), raw.size(), pars, 1, matrix, short_plane.data(), short_plane.size()),
            TResult::bad_argument);
  // Here the size claimed is 16 although 15 are allocated: the size check passes and only the mode
  // can stop the call. If pixels were written before the mode was checked, the last would land
  // past the end.
  EXPECT_EQ(convert_frame(raw.data(), raw.size(), pars, -1, matrix, short_plane.data(), 16), TResult::bad_argument);

  const std::string input = test::temp_path("range.raw");
  test::write_file(input, raw);
  const std::string output = test::temp_path("range.out");
  std::vector<TRgb16> plane(16);
  // One below the range, one just past the last format, and one far outside. The same numbers
  // serve as formats and then as modes.
  for (const int bad : {-1, static_cast<int>(TFormat::fits) + 1, 1000}) {
    SCOPED_TRACE(bad);
    const auto format = static_cast<TFormat>(bad);
    EXPECT_FALSE(frame_size_ok(4, 4, format));
    EXPECT_EQ(format_name(format), nullptr);
    EXPECT_EQ(write_picture(output.c_str(), plane.data(), 4, 4, format, false), TResult::bad_argument);
    TConvertOptions options;
    // The geometry travels with the options, because 24 bytes is not a length it could be settled
    // from.
    options.option_pars = pars;
    options.format = format;
    TFileConversion conversion;
    EXPECT_EQ(convert_file(input.c_str(), output.c_str(), options, conversion), TResult::bad_argument);
    // A valid format again, so that the mode is the only thing wrong in the second call.
    options.format = TFormat::psd;
    options.mode = bad;
    EXPECT_EQ(convert_file(input.c_str(), output.c_str(), options, conversion), TResult::bad_argument);
    // Refusal has to come before the output is opened, or an empty file would be left at this
    // path.
    EXPECT_FALSE(test::file_exists(output));
  }
}

TEST(library, a_source_that_shrank_since_it_was_measured_fails_to_read) {
  // Measured at 2940928 bytes, cut to half since: the bands of field 1 find
  // no bytes, whatever the thread count.
  const std::string raw = test::temp_path("shrunk.raw");
  std::vector<uint8_t> bytes = test::random_frame(2940928, 9);
  bytes.resize(bytes.size() / 2);
  test::write_file(raw, bytes);
  const int fd = open(raw.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Claims the full 2940928 bytes although the file now holds 1470464, so the shortage shows only
  // when the bands read.
  const TRawSource source{fd, nullptr, 2940928};
  TFramePars pars;
  ASSERT_EQ(settle_frame_pars(2940928, no_frame_pars(), pars), TResult::ok);
  TModeSetup setup;
  ASSERT_TRUE(setup_mode(1, pars, settle_matrix(false), setup));
  const std::string out = test::temp_path("shrunk.psd");
  const int out_fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out_fd, 0);
  std::vector<TRgb16> rgb(static_cast<size_t>(pars.width) * static_cast<size_t>(pars.height));
  TPlaneSink plane{rgb.data(), static_cast<size_t>(pars.width)};
  TPsdSink file, stream;
  for (TPsdSink* psd : {&file, &stream}) {
    // Both sinks write through the same descriptor. That works because the runs follow one another
    // and what they leave in the file is not examined.
    psd->fd = out_fd;
    psd->width = pars.width;
    psd->height = pars.height;
    psd->prefix.assign(40, 0);
    // The only difference between the two: the same file is treated once as seekable and once as a
    // stream, to take both ways of writing.
    psd->seekable = psd == &file;
  }
  const TStages stages;
  for (const TSink& sink : {plane_sink(plane), psd_sink(file), psd_sink(stream)}) {
    for (const unsigned threads : {1u, 4u}) {
      // The plan depends on the sink and the thread count, so plan and buffers are made anew for
      // each of the six runs.
      const TBandPlan plan = plan_bands(pars, sink, threads);
      TBandBuffers buffers;
      uint64_t failed = 0;
      ASSERT_TRUE(allocate_bands(plan, buffers, failed));
      EXPECT_EQ(run_bands(source, pars, setup, stages, plan, buffers, sink), TResult::cannot_read) << threads;
    }
  }
  close(out_fd);
  close(fd);
}

// Each result's message filled as the command line prints it; a message
// takes only its own values, so the others may be anything.
TEST(library, every_result_gives_its_message_filled_in) {
  TMessageValues values;
  values.input = "in.raw";
  // The quotes inside the name must come out as they are, not escaped, in the messages below.
  values.output = "out \"x\".psd";
  values.width = 1616;
  values.height = -4;
  // The low 32 bits of this value are 7, which is the number the no_memory message must show.
  values.failed_allocation = (uint64_t{1} << 32) + 7;  // printed in 32 bits
  values.master = "dark \"1\".fits";
  values.reason = "is an image of 2 x 2, not the frame's 4 x 4";
  struct TCase {
    TResult result;
    TFormat format;
    const char* text;
  };
  // The format matters for the write failures, where it picks the name in the text. bad_argument
  // shares the text of cannot_write, and a format outside the enumeration is reported as PSD.
  const TCase cases[] = {
      {TResult::cannot_open_input, TFormat::psd, "error: \"in.raw\" - can not open\n"},
      {TResult::unknown_width, TFormat::psd, "error: unknown raw width\n"},
      {TResult::unknown_height, TFormat::psd, "error: unknown raw height\n"},
      {TResult::unknown_pattern, TFormat::psd, "error: unknown cfa_pattern\n"},
      {TResult::unknown_offset0, TFormat::psd, "error: unknown field 0 offset\n"},
      {TResult::unknown_rows0, TFormat::psd, "error: unknown field 0 rows\n"},
      {TResult::unknown_offset1, TFormat::psd, "error: unknown field 1 offset\n"},
      {TResult::unknown_rows1, TFormat::psd, "error: unknown field 1 rows\n"},
      {TResult::invalid_frame_size, TFormat::psd, "error: invalid frame size 1616x-4\n"},
      {TResult::overwrite_input, TFormat::psd, "error: \"out \"x\".psd\" - can not overwrite the input file\n"},
      {TResult::not_a_picture, TFormat::psd,
       "error: \"out \"x\".psd\" - can not overwrite a file that is not a picture\n"},
      {TResult::no_memory, TFormat::psd, "error: memory allocation fault (7)\n"},
      {TResult::cannot_read, TFormat::psd, "error: can not read ccd data\n"},
      {TResult::invalid_pattern, TFormat::psd, "error: invalid cfa_pattern\n"},
      {TResult::cannot_open_output, TFormat::png, "error: \"out \"x\".psd\" - can not open\n"},
      {TResult::cannot_write, TFormat::psd, "error: can not write PSD\n"},
      {TResult::cannot_write, TFormat::tiff, "error: can not write TIFF\n"},
      {TResult::cannot_write, TFormat::png, "error: can not write PNG\n"},
      {TResult::bad_argument, TFormat::tiff, "error: can not write TIFF\n"},
      {TResult::cannot_write, TFormat::jpeg, "error: can not write JPEG\n"},
      {TResult::cannot_write, TFormat::fits, "error: can not write FITS\n"},
      {TResult::linear_8_bit, TFormat::png, "error: 8 bits of linear light would band: use the display rendering\n"},
      {TResult::bad_depth, TFormat::jpeg, "error: a JPEG holds 8-bit display renderings only\n"},
      {TResult::bad_master, TFormat::psd, "error: \"dark \"1\".fits\" - is an image of 2 x 2, not the frame's 4 x 4\n"},
      {TResult::mosaic_refused, TFormat::jpeg,
       "error: --mosaic writes one 16-bit linear channel: not as JPEG, with --render=display or --depth=8\n"},
      {TResult::compress_refused, TFormat::png, "error: --compress=deflate is for TIFF and FITS only\n"},
      {TResult::cannot_write, static_cast<TFormat>(7), "error: can not write PSD\n"},
  };
  for (const TCase& c : cases) {
    values.format = c.format;
    EXPECT_EQ(format_result(c.result, values), c.text) << static_cast<int>(c.result);
  }
  // A result without a message gives a null template but an empty formatted string, so only
  // callers of result_message have to test for null.
  EXPECT_EQ(result_message(TResult::ok, TFormat::psd), nullptr);
  EXPECT_EQ(format_result(TResult::ok, values), "");
  // The value just past compress_refused, the last result; a result added after it has to take its
  // place here.
  const TResult outside = static_cast<TResult>(static_cast<int>(TResult::compress_refused) + 1);
  EXPECT_EQ(result_message(outside, TFormat::psd), nullptr);
  EXPECT_EQ(format_result(outside, values), "");
  // The template itself keeps its placeholders; only format_result fills them in.
  EXPECT_STREQ(result_message(TResult::invalid_frame_size, TFormat::psd), "error: invalid frame size %dx%d\n");
}

namespace {

// A plane in memory goes through the same bands and sinks as a frame: on
// any number of threads, the same picture as the command line writes.
TEST(library, writing_a_plane_on_many_threads_gives_the_command_lines_picture) {
  const std::vector<uint8_t> raw = test::random_frame(2940928, 12);
  TFramePars pars;
  ASSERT_EQ(settle_frame_pars(raw.size(), no_frame_pars(), pars), TResult::ok);
  std::vector<TRgb16> rgb(static_cast<size_t>(pars.width) * static_cast<size_t>(pars.height));
  // Mode 1 and this matrix must match the file conversions below, which set mode 1 and leave the
  // matrix at the options' default. A change to that default would make the pictures differ.
  ASSERT_EQ(convert_frame(raw.data(), raw.size(), pars, 1, settle_matrix(false), rgb.data(), rgb.size(), 0),
            TResult::ok);
  const std::string input = test::temp_path("plane.raw");
  test::write_file(input, raw);
  for (const TFormat format : {TFormat::psd, TFormat::tiff, TFormat::png}) {
    SCOPED_TRACE(format_name(format));
    const std::string expected = test::temp_path(std::string("plane-cli.") + format_name(format));
    TConvertOptions options;
    options.mode = 1;
    options.format = format;
    // The plane knows nothing of the frame it came from.
    options.metadata = TMetadata::never;
    TFileConversion conversion;
    ASSERT_EQ(convert_file(input.c_str(), expected.c_str(), options, conversion), TResult::ok);
    // Zero is passed as a thread count too and must give the same bytes as one or three.
    for (const unsigned threads : {1u, 3u, 0u}) {
      const std::string out = test::temp_path("plane-" + std::to_string(threads) + "." + format_name(format));
      ASSERT_EQ(write_picture(out.c_str(), rgb.data(), pars.width, pars.height, format, false, threads), TResult::ok);
      // Compared inside EXPECT_TRUE, so a mismatch reports the thread count and not the contents
      // of two whole pictures.
      EXPECT_TRUE(test::read_file(out) == test::read_file(expected)) << threads;
    }
  }
}

}  // namespace
