// The calibration options of the program, end to end: each refusal's one
// message naming the file, no output made; masters as raw frames or FITS
// giving the same picture; a batch calibrated frame by frame alike.

#include <cmath>
#include <limits>

#include "fits_files.h"
#include "process.h"
#include "support.h"

namespace {

using test::TBytes;

// The even width keeps a packed row at whole bytes: 24 samples of 12 bits are 36 bytes, and 9 rows
// are 324, the offset -b1 gives field 1. The geometry, the fault positions and the expected
// messages all rest on these two numbers.
constexpr int width = 24, height = 18;
// Each field 9 rows of 36 bytes.
const std::vector<std::string> geometry{"-w:24", "-h:18", "-c:GMYC", "-b0:0", "-n0:9", "-b1:324", "-n1:9"};

// A plane of w x h packed as a raw frame of two fields, field 1 right after
// field 0: the geometry's by default.
TBytes raw_frame(const std::vector<uint16_t>& plane, int w = width, int h = height) {
  // Even rows go to field 0, odd rows to field 1. At the default size each gets 216 samples, so a
  // frame is 648 bytes.
  std::vector<uint16_t> fields[2];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) fields[y % 2].push_back(plane[static_cast<size_t>(y * w + x)]);
  TBytes bytes = test::pack12(fields[0]);
  const TBytes odd = test::pack12(fields[1]);
  bytes.insert(bytes.end(), odd.begin(), odd.end());
  return bytes;
}

// Values run from base to base + spread - 1. The callers keep them within 12 bits, as 700 to 3699
// for frame2.raw, and keep the bias of 180 to 219 far under the flat of 2400 to 2899, so that the
// good flat less the bias stays positive.
std::vector<uint16_t> plane_of(uint16_t base, uint64_t seed, unsigned spread, int samples = width * height) {
  test::TRandom random{seed};
  std::vector<uint16_t> plane;
  for (int i = 0; i < samples; ++i) plane.push_back(static_cast<uint16_t>(base + random.next() % spread));
  return plane;
}

// Every uint16_t has an exact float, so a FITS master holds the same numbers as the raw one made
// from the same plane. The comparisons of pictures rest on that.
std::vector<float> as_floats(const std::vector<uint16_t>& plane) { return std::vector<float>(plane.begin(), plane.end()); }

struct TFiles {
  std::string dir = test::temp_dir() + "/cli";
  std::vector<uint16_t> bias = plane_of(180, 1, 40), dark = plane_of(300, 2, 200), flat = plane_of(2400, 3, 500);
  TFiles() {
    // The directory has to exist before the first put. The result is not looked at: one already
    // there is used again, and a failure shows in put's assertion.
    mkdir(dir.c_str(), 0755);
    put("frame.raw", raw_frame(plane_of(500, 4, 3000)));
    put("frame2.raw", raw_frame(plane_of(700, 5, 3000)));
    put("bias.raw", raw_frame(bias));
    put("dark.raw", raw_frame(dark));
    put("flat.raw", raw_frame(flat));
    put("bias.fits", test::float_image(width, height, as_floats(bias)));
    put("dark.fits", test::float_image(width, height, as_floats(dark)));
    put("flat.fits", test::float_image(width, height, as_floats(flat)));
    // Raw flats whose faults lie in the last rows only, found as the first
    // bands calibrate: one in the last columns, one before it in the row
    // above.
    std::vector<uint16_t> late = flat;
    // Flat equal to bias leaves exactly 0 at column 21, row 17, to be refused like a negative
    // value. Every other site still differs by at least 2400 - 219 = 2181.
    late[17 * width + 21] = bias[17 * width + 21];
    put("late.raw", raw_frame(late));
    // The fault in row 17 stays in the plane, so later.raw has two and the message must name the
    // earlier row, 16. The bias is at least 180, so taking 1 off can not wrap below zero.
    late[16 * width + 9] = static_cast<uint16_t>(bias[16 * width + 9] - 1);
    put("later.raw", raw_frame(late));
    // The frame's two fields need 2 x 324 = 648 bytes.
    put("short.raw", TBytes(100, 0));
    put("small.fits", test::float_image(10, 10, std::vector<float>(100, 1.0f)));
    put("large.fits", test::float_image(30, 20, std::vector<float>(600, 1.0f)));
    std::vector<float> nan(width * height, 5.0f);
    // Sample 2 * 24 + 5 = 53, which the message has to turn back into column 5, row 2.
    nan[2 * width + 5] = std::numeric_limits<float>::quiet_NaN();
    put("nan.fits", test::float_image(width, height, nan));
    // Faults in two rows far apart: the first is the one told.
    std::vector<float> nans(width * height, 5.0f);
    nans[17 * width + 7] = -std::numeric_limits<float>::infinity();
    nans[1 * width + 3] = std::numeric_limits<float>::quiet_NaN();
    put("nans.fits", test::float_image(width, height, nans));
    put("zero.fits", test::float_image(width, height, std::vector<float>(width * height, 0.0f)));
    put("cube.fits", test::join(test::header(test::image_cards("-32", 3, {width, height, 2})),
                                test::data_of_float(std::vector<float>(width * height * 2, 1.0f))));
    put("junk.txt", test::bytes_of("3 4\nhot\n"));
    // Columns run from 0 to 23, so 24 is the first one outside.
    put("outside.txt", test::bytes_of("24 0\n"));
    put("hot.txt", test::bytes_of("# two\n5 5\n0 17\n"));
    // Serves twice: as a master that is no regular file, and as the output directory of the batch.
    mkdir((dir + "/folder").c_str(), 0755);
  }
  // ASSERT_TRUE returns from the function it stands in, which must return void. A constructor can
  // not hold it, so the writing goes through this method.
  void put(const std::string& name, const TBytes& bytes) const { ASSERT_TRUE(test::write_file(dir + "/" + name, bytes)); }
  std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

// Made at the first call and then shared, so a test can run alone or in any order. Tests write
// their outputs into the same directory and need file names of their own.
const TFiles& files() {
  static const TFiles made;
  return made;
}

// The input, frame.raw in each call, and the output go after the options. The tests take status 1
// for a finished conversion and 0 for a refusal, the reverse of the usual exit codes.
test::TEnd convert(const std::vector<std::string>& options, const std::string& output) {
  std::vector<std::string> args = geometry;
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(files() / "frame.raw");
  args.push_back(output);
  return test::run_program(args);
}

TEST(calibration_options, each_refusal_names_the_file_and_makes_no_output) {
  const TFiles& f = files();
  // The message is the entire expected output, newline included, so a second message fails the
  // case too. Where a case holds several faults, the one expected shows the order of the checks: a
  // dark before a flat, and within one master the earliest row.
  const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--bias=" + f / "absent.raw"}, "error: \"" + f / "absent.raw" + "\" - can not open: No such file or directory\n"},
      {{"--bias=" + f / "folder"}, "error: \"" + f / "folder" + "\" - is not a regular file\n"},
      {{"--dark=" + f / "short.raw"},
       "error: \"" + f / "short.raw" + "\" - is a raw frame of 100 bytes, which does not hold the frame's fields\n"},
      {{"--flat=" + f / "small.fits"},
       "error: \"" + f / "small.fits" + "\" - is an image of 10 x 10, not the frame's 24 x 18\n"},
      // A larger one too: its rows must not be read as the frame's.
      {{"--bias=" + f / "large.fits"},
       "error: \"" + f / "large.fits" + "\" - is an image of 30 x 20, not the frame's 24 x 18\n"},
      {{"--dark=" + f / "nan.fits"},
       "error: \"" + f / "nan.fits" + "\" - holds a value that is not a finite number at column 5, row 2\n"},
      {{"--flat=" + f / "nans.fits"},
       "error: \"" + f / "nans.fits" + "\" - holds a value that is not a finite number at column 3, row 1\n"},
      // The bias is read before the flat: its fault is told, though the
      // flat's lies in an earlier row.
      {{"--bias=" + f / "nan.fits", "--flat=" + f / "nans.fits"},
       "error: \"" + f / "nan.fits" + "\" - holds a value that is not a finite number at column 5, row 2\n"},
      {{"--bias=" + f / "bias.fits", "--dark=" + f / "nans.fits", "--flat=" + f / "nan.fits"},
       "error: \"" + f / "nans.fits" + "\" - holds a value that is not a finite number at column 3, row 1\n"},
      {{"--flat=" + f / "zero.fits"}, "error: \"" + f / "zero.fits" + "\" - is zero or negative at column 0, row 0\n"},
      {{"--bias=" + f / "flat.raw", "--flat=" + f / "bias.raw"},
       "error: \"" + f / "bias.raw" + "\" - less the bias is zero or negative at column 0, row 0\n"},
      {{"--bias=" + f / "bias.raw", "--flat=" + f / "late.raw"},
       "error: \"" + f / "late.raw" + "\" - less the bias is zero or negative at column 21, row 17\n"},
      {{"--bias=" + f / "bias.raw", "--dark=" + f / "dark.raw", "--flat=" + f / "later.raw", "--threads=1"},
       "error: \"" + f / "later.raw" + "\" - less the bias is zero or negative at column 9, row 16\n"},
      {{"--bias=" + f / "bias.raw", "--flat=" + f / "later.raw", "--render=display", "--format=png"},
       "error: \"" + f / "later.raw" + "\" - less the bias is zero or negative at column 9, row 16\n"},
      {{"--bias=" + f / "bias.raw", "--flat=" + f / "late.raw", "--format=tiff", "--mosaic"},
       "error: \"" + f / "late.raw" + "\" - less the bias is zero or negative at column 21, row 17\n"},
      {{"--bias=" + f / "cube.fits"}, "error: \"" + f / "cube.fits" + "\" - is an image of 3 axes, not 2\n"},
      {{"--hot-pixels=" + f / "junk.txt"},
       "error: \"" + f / "junk.txt" + "\" - line 2: not a pixel \"x y\" (column, row, from 0)\n"},
      {{"--hot-pixels=" + f / "outside.txt"},
       "error: \"" + f / "outside.txt" + "\" - line 1: pixel 24 0 lies outside the frame of 24 x 18\n"},
      {{"--hot-pixels=auto"}, "error: --hot-pixels=auto needs --dark\n"},
      {{"--dark-scale=x"}, "error: invalid switch: --dark-scale=x\n"},
      {{"--dark-scale=-1"}, "error: invalid switch: --dark-scale=-1\n"},
      {{"--bias="}, "error: invalid switch: --bias=\n"},
  };
  // The number gives each case its own output name, so a file made by one case can not upset the
  // check of another.
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string output = f / ("refused" + std::to_string(k++) + ".psd");
    const test::TEnd run = convert(c.options, output);
    EXPECT_EQ(run.out, c.message);
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(test::exists(output));
  }
}

TEST(calibration_options, masters_as_raw_frames_or_fits_give_the_same_picture) {
  // Raw frames alone are read band by band, FITS ones as planes: the two
  // ways must give the same samples, with hot pixels found, listed or none.
  const TFiles& f = files();
  // The same frame and mode without masters, for the check below that calibrating changes the
  // picture.
  const std::string plain = f / "plain.psd";
  ASSERT_EQ(convert({"-i:1"}, plain).status, 1);
  int k = 0;
  for (const std::string& hot : {std::string("--hot-pixels=auto"), "--hot-pixels=" + f / "hot.txt",
                                 std::string("--hot-pixels=none")}) {
    // At 1 the bias cancels out of raw - bias - (dark - bias) and matters only to the flat; at 0.5
    // half of it stays in the subtraction as well.
    for (const char* scale : {"--dark-scale=0.5", "--dark-scale=1"}) {
      SCOPED_TRACE(hot + " " + scale);
      const std::string raw = f / ("raw" + std::to_string(k) + ".psd"), fits = f / ("fits" + std::to_string(k) + ".psd");
      ++k;
      const test::TEnd by_raw = convert({"-i:1", "--bias=" + f / "bias.raw", "--dark=" + f / "dark.raw",
                                         "--flat=" + f / "flat.raw", scale, hot},
                                        raw);
      EXPECT_EQ(by_raw.out, "");
      ASSERT_EQ(by_raw.status, 1);
      ASSERT_EQ(convert({"-i:1", "--bias=" + f / "bias.fits", "--dark=" + f / "dark.fits",
                         "--flat=" + f / "flat.fits", scale, hot},
                        fits)
                    .status,
                1);
      EXPECT_EQ(test::read_file(raw), test::read_file(fits));
      // Without this, two runs that both ignored their masters would pass as equal.
      EXPECT_NE(test::read_file(raw), test::read_file(plain));
    }
  }
  // Each master alone, and without the bias.
  for (const std::vector<std::string>& masters :
       {std::vector<std::string>{"bias"}, {"dark"}, {"flat"}, {"dark", "flat"}}) {
    std::vector<std::string> raw_options{"-i:2"}, fits_options{"-i:2"};
    for (const std::string& m : masters) {
      raw_options.push_back("--" + m + "=" + f / (m + ".raw"));
      fits_options.push_back("--" + m + "=" + f / (m + ".fits"));
    }
    // k goes on from 6 after the 3 x 2 runs above, so the names here end in 6 to 9.
    const std::string raw = f / ("alone-raw" + std::to_string(k) + ".psd"),
                      fits = f / ("alone-fits" + std::to_string(k) + ".psd");
    ++k;
    ASSERT_EQ(convert(raw_options, raw).status, 1);
    ASSERT_EQ(convert(fits_options, fits).status, 1);
    EXPECT_EQ(test::read_file(raw), test::read_file(fits)) << masters.size();
  }
}

TEST(calibration_options, a_batch_calibrates_every_frame_as_a_single_run_does) {
  const TFiles& f = files();
  // One FITS and one raw master in the same run, so the mix of both is covered too.
  const std::vector<std::string> masters{"--bias=" + f / "bias.fits", "--flat=" + f / "flat.raw",
                                         "--hot-pixels=" + f / "hot.txt"};
  std::vector<std::string> args = geometry;
  args.insert(args.end(), masters.begin(), masters.end());
  args.insert(args.end(), {"--batch", "--quiet", "--output-dir=" + f / "folder", f / "frame.raw", f / "frame2.raw"});
  const test::TEnd batch = test::run_program(args);
  EXPECT_EQ(batch.out, "converted 2 of 2\n");
  for (const char* name : {"frame", "frame2"}) {
    std::vector<std::string> single = geometry;
    single.insert(single.end(), masters.begin(), masters.end());
    single.push_back(f / (std::string(name) + ".raw"));
    single.push_back(f / (std::string(name) + "-single.psd"));
    ASSERT_EQ(test::run_program(single).status, 1);
    // The batch names its outputs itself, by the input's stem and .PSD in capitals, while a single
    // run takes the name given. The second frame shows that calibrating the first leaves the
    // masters fit for the next.
    EXPECT_EQ(test::read_file(f / ("folder/" + std::string(name) + ".PSD")),
              test::read_file(f / (std::string(name) + "-single.psd")))
        << name;
  }
}

TEST(calibration_options, masters_read_by_many_threads_give_what_one_thread_gives) {
  // A frame of many bands and chunks: the flat's means are read by every
  // thread that reaches a band first, and each band reads its rows of the
  // masters, raw or FITS (through handles of its own); any number of
  // threads must give one thread's picture.
  constexpr int w = 520, h = 400;
  const auto plane = [&](uint16_t base, uint64_t seed, unsigned spread) { return plane_of(base, seed, spread, w * h); };
  const auto frame = [&](const std::vector<uint16_t>& values) { return raw_frame(values, w, h); };
  const TFiles& f = files();
  ASSERT_TRUE(test::write_file(f / "big.raw", frame(plane(400, 6, 3000))));
  const char* const names[] = {"bias", "dark", "flat"};
  // In the order of names, since one index picks from both arrays. The flat's least value of 2000
  // lies far above the bias's greatest, 209.
  const std::vector<uint16_t> masters[] = {plane(150, 7, 60), plane(260, 8, 90), plane(2000, 9, 900)};
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(test::write_file(f / ("big-" + std::string(names[k]) + ".raw"), frame(masters[k])));
    ASSERT_TRUE(test::write_file(f / ("big-" + std::string(names[k]) + ".fits"),
                                 test::float_image(w, h, as_floats(masters[k]))));
  }
  std::vector<TBytes> pictures;
  for (const char* ending : {".raw", ".fits"})
    for (const char* threads : {"--threads=1", "--threads=8", "--threads=0"}) {
      SCOPED_TRACE(std::string(threads) + ending);
      // 520 samples of 12 bits are 780 bytes a row, and 200 rows are 156000, where field 1 begins.
      std::vector<std::string> run{threads, "-w:520", "-h:400", "-c:GMYC", "-b0:0", "-n0:200", "-b1:156000", "-n1:200",
                                   "-i:1"};
      for (const char* name : names) run.push_back("--" + std::string(name) + "=" + f / ("big-" + std::string(name) + ending));
      run.push_back(f / "big.raw");
      // The name holds both the thread option and the ending, as in big--threads=8.fits.psd, so
      // the six runs do not overwrite each other. It must stay the last argument, as run.back()
      // below reads the picture from it.
      run.push_back(f / (std::string("big") + threads + ending + ".psd"));
      const test::TEnd end = test::run_program(run);
      EXPECT_EQ(end.out, "");
      ASSERT_EQ(end.status, 1);
      pictures.push_back(test::read_file(run.back()));
    }
  // Picture 0 comes from raw masters and one thread, 1 and 2 from the other raw runs, 3 to 5 from
  // FITS, so one loop compares thread counts and formats together.
  for (size_t k = 1; k < pictures.size(); ++k) EXPECT_EQ(pictures[0], pictures[k]) << k;
}

}  // namespace
