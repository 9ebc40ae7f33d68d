// The simulator's image scene: PNG and TIFF pictures written here with
// libpng and libtiff, their samples held to the filter model of light worked
// out here, resampling, and pictures that cannot be read.

#include <gtest/gtest.h>
#include <lcms2.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "cmyg2psd/cmyg2psd.h"
#include "color/matrix.h"
#include "process.h"
#include "support.h"
#include "tools/image.h"
#include "tools/scene.h"
#include "whole_frame.h"

using namespace cmyg2psd;

namespace {

using test::read_file;
using test::run_tool;
using test::temp_path;

// The standard sRGB curve, written out here rather than taken from the
// simulator.
double decode_srgb(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// The filter model: responses times light, rounded, clamped to 12 bits.
unsigned model(char letter, const double light[3]) {
  const int filter = letter == 'G' ? 0 : letter == 'M' ? 1 : letter == 'C' ? 2 : 3;
  const auto& k = filter_response[static_cast<size_t>(filter)];
  const double v = std::round(double{k[0]} * light[0] + double{k[1]} * light[1] + double{k[2]} * light[2]);
  return static_cast<unsigned>(std::clamp(v, 0.0, 4095.0));
}

enum class TTag { none, gamma_linear, icc_linear, icc_srgb };

struct TPicture {
  int width, height, channels, bits;  // channels: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  std::vector<unsigned> samples;
};

// Samples spread over the whole range, 0 and the maximum among them.
TPicture make_picture(int width, int height, int channels, int bits) {
  TPicture p{width, height, channels, bits, {}};
  const unsigned top = bits == 16 ? 65535 : 255;
  uint32_t state = 12345;
  for (int i = 0; i < width * height * channels; ++i) {
    state = state * 1103515245u + 12345u;
    p.samples.push_back(i < channels ? 0 : i < 2 * channels ? top : (state >> 8) % (top + 1));
  }
  return p;
}

std::vector<uint8_t> srgb_profile_bytes() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(srgb, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(srgb, bytes.data(), &size);
  cmsCloseProfile(srgb);
  return bytes;
}

std::vector<uint8_t> profile_for(TTag tag) {
  if (tag == TTag::icc_linear) return linear_srgb_profile();
  if (tag == TTag::icc_srgb) return srgb_profile_bytes();
  return {};
}

bool write_png(const std::string& path, const TPicture& p, TTag tag) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), p.bits,
               types[p.channels], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (tag == TTag::gamma_linear) png_set_gAMA_fixed(png, info, PNG_FP_1);
  const std::vector<uint8_t> profile = profile_for(tag);
  if (!profile.empty())
    png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, profile.data(), static_cast<png_uint_32>(profile.size()));
  png_write_info(png, info);
  const size_t per_row = static_cast<size_t>(p.width * p.channels);
  std::vector<uint8_t> row(per_row * static_cast<size_t>(p.bits / 8));
  for (int y = 0; y < p.height; ++y) {
    for (size_t i = 0; i < per_row; ++i) {
      const unsigned v = p.samples[static_cast<size_t>(y) * per_row + i];
      if (p.bits == 16) {
        row[2 * i] = static_cast<uint8_t>(v >> 8);
        row[2 * i + 1] = static_cast<uint8_t>(v);
      } else {
        row[i] = static_cast<uint8_t>(v);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

bool write_tiff(const std::string& path, const TPicture& p, TTag tag, bool tiled = false) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (!tiff) return false;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, p.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, p.channels);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, p.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  if (p.channels == 2 || p.channels == 4) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  const std::vector<uint8_t> profile = profile_for(tag);
  if (!profile.empty()) TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
  const size_t per_row = static_cast<size_t>(p.width * p.channels), bytes = static_cast<size_t>(p.bits / 8);
  std::vector<uint8_t> all(per_row * static_cast<size_t>(p.height) * bytes);
  for (size_t i = 0; i < p.samples.size(); ++i) {
    if (p.bits == 16) {
      const uint16_t v = static_cast<uint16_t>(p.samples[i]);
      std::memcpy(&all[2 * i], &v, 2);
    } else {
      all[i] = static_cast<uint8_t>(p.samples[i]);
    }
  }
  bool ok = true;
  if (tiled) {
    const uint32_t tile = 16;
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile);
    std::vector<uint8_t> buffer(static_cast<size_t>(TIFFTileSize(tiff)));
    for (uint32_t ty = 0; ty < static_cast<uint32_t>(p.height); ty += tile)
      for (uint32_t tx = 0; tx < static_cast<uint32_t>(p.width); tx += tile) {
        std::fill(buffer.begin(), buffer.end(), 0);
        for (uint32_t y = ty; y < std::min<uint32_t>(ty + tile, static_cast<uint32_t>(p.height)); ++y)
          for (uint32_t x = tx; x < std::min<uint32_t>(tx + tile, static_cast<uint32_t>(p.width)); ++x)
            std::memcpy(&buffer[((y - ty) * tile + (x - tx)) * p.channels * bytes],
                        &all[(y * per_row + x * static_cast<size_t>(p.channels)) * bytes], p.channels * bytes);
        ok = ok && TIFFWriteTile(tiff, buffer.data(), tx, ty, 0, 0) >= 0;
      }
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 3);
    for (int y = 0; y < p.height; ++y)
      ok = ok && TIFFWriteScanline(tiff, &all[static_cast<size_t>(y) * per_row * bytes], static_cast<uint32_t>(y), 0) >= 0;
  }
  TIFFClose(tiff);
  return ok;
}

// The linear light of pixel (x, y), per the picture's tag, worked out here.
void expected_light(const TPicture& p, TTag tag, int x, int y, double light[3]) {
  const double top = p.bits == 16 ? 65535.0 : 255.0;
  const int colours = p.channels >= 3 ? 3 : 1;
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)) *
                    static_cast<size_t>(p.channels);
  for (int c = 0; c < 3; ++c) {
    const double v = p.samples[at + static_cast<size_t>(colours == 1 ? 0 : c)] / top;
    const bool linear = tag == TTag::gamma_linear || tag == TTag::icc_linear;
    light[c] = (linear ? v : decode_srgb(v)) * 2150;
  }
}

// Reads the frame the picture's own geometry gives: its size less an odd
// last column, YCGM, field 1 right after field 0.
TFramePars own_geometry(int width, int height) {
  TFramePars pars;
  pars.width = width & ~1;
  pars.height = height;
  pars.file_size = 0xFFFFFFFFu;
  std::copy_n("YCGM", 4, pars.cfa_pattern);
  const int rows0 = (height + 1) / 2;
  pars.field[0] = {0, rows0};
  pars.field[1] = {rows0 * (pars.width / 2 * 3), height / 2};
  return pars;
}

std::vector<uint16_t> read_frame(const std::string& path, const TFramePars& pars) {
  std::vector<uint16_t> plane;
  const std::vector<uint8_t> bytes = read_file(path);
  EXPECT_TRUE(test::read_all_rows(TRawSource{-1, bytes.data(), bytes.size()}, pars, plane));
  return plane;
}

struct TImageCase {
  const char* what;
  bool tiff;
  bool tiled;
  TPicture picture;
  TTag tag;
  unsigned tolerance;  // 0 without a profile: the same formula both sides
};

void PrintTo(const TImageCase& c, std::ostream* os) { *os << c.what; }

class image_scene : public ::testing::TestWithParam<TImageCase> {};

TEST_P(image_scene, samples_are_the_model_of_the_pictures_linear_light) {
  const TImageCase& c = GetParam();
  const TPicture& p = c.picture;
  const std::string picture = temp_path(std::string("image-") + c.what + (c.tiff ? ".tif" : ".png"));
  const std::string raw = temp_path(std::string("image-") + c.what + ".raw");
  ASSERT_TRUE(c.tiff ? write_tiff(picture, p, c.tag, c.tiled) : write_png(picture, p, c.tag));
  const auto run = run_tool(CMYG_SIMULATE_PATH, {"image", picture, raw});
  ASSERT_EQ(run.status, 0) << run.err;
  const TFramePars pars = own_geometry(p.width, p.height);
  char switches[160];
  std::snprintf(switches, sizeof switches, "-w:%d -h:%d -c:YCGM -b0:0x0 -n0:%d -b1:0x%X -n1:%d\n", pars.width,
                pars.height, pars.field[0].rows, static_cast<unsigned>(pars.field[1].offset), pars.field[1].rows);
  EXPECT_NE(run.out.find(switches), std::string::npos) << run.out;
  ASSERT_EQ(read_file(raw).size(), static_cast<size_t>(pars.field[1].offset + pars.field[1].rows * (pars.width / 2 * 3)));

  const std::vector<uint16_t> plane = read_frame(raw, pars);
  unsigned worst = 0, brightest = 0;
  for (int y = 0; y < pars.height; ++y)
    for (int x = 0; x < pars.width; ++x) {
      double light[3];
      expected_light(p, c.tag, x, y, light);
      const unsigned expected = model("YCGM"[2 * (y % 2) + x % 2], light);
      const unsigned got = plane[static_cast<size_t>(y) * static_cast<size_t>(pars.width) + static_cast<size_t>(x)];
      const unsigned off = got > expected ? got - expected : expected - got;
      if (off > c.tolerance && worst <= c.tolerance)
        ADD_FAILURE() << "(" << x << ", " << y << "): " << got << " for " << expected;
      worst = std::max(worst, off);
      brightest = std::max(brightest, got);
    }
  EXPECT_LE(worst, c.tolerance);
  // The picture's white is just below clipping.
  EXPECT_GT(brightest, 3800u);  // C under white, 1.78 x 2150
  EXPECT_LT(brightest, 4095u);
}

INSTANTIATE_TEST_SUITE_P(
    pictures, image_scene,
    ::testing::Values(
        // An odd width: the last column is left out.
        TImageCase{"png8_rgb_srgb", false, false, make_picture(17, 11, 3, 8), TTag::none, 0},
        TImageCase{"png16_rgb_srgb", false, false, make_picture(12, 10, 3, 16), TTag::none, 0},
        TImageCase{"png8_grey_srgb", false, false, make_picture(10, 7, 1, 8), TTag::none, 0},
        TImageCase{"png16_grey_alpha_srgb", false, false, make_picture(8, 6, 2, 16), TTag::none, 0},
        TImageCase{"png16_rgb_gamma_linear", false, false, make_picture(14, 9, 3, 16), TTag::gamma_linear, 0},
        TImageCase{"png8_rgba_gamma_linear", false, false, make_picture(9, 8, 4, 8), TTag::gamma_linear, 0},
        TImageCase{"png16_rgb_icc_linear", false, false, make_picture(12, 8, 3, 16), TTag::icc_linear, 1},
        TImageCase{"png8_rgb_icc_srgb", false, false, make_picture(12, 8, 3, 8), TTag::icc_srgb, 1},
        TImageCase{"tiff16_rgb_srgb", true, false, make_picture(13, 9, 3, 16), TTag::none, 0},
        TImageCase{"tiff8_grey_srgb", true, false, make_picture(10, 10, 1, 8), TTag::none, 0},
        TImageCase{"tiff8_rgba_srgb", true, false, make_picture(10, 6, 4, 8), TTag::none, 0},
        TImageCase{"tiff16_rgb_icc_linear", true, false, make_picture(12, 8, 3, 16), TTag::icc_linear, 1},
        TImageCase{"tiff16_rgb_tiled", true, true, make_picture(40, 20, 3, 16), TTag::none, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TLinearImage linear_image(int width, int height) {
  TLinearImage image;
  image.width = width;
  image.height = height;
  uint32_t state = 99;
  for (int i = 0; i < 3 * width * height; ++i) {
    state = state * 1103515245u + 12345u;
    image.rgb.push_back((state >> 8) % 10000 / 9999.0);
  }
  return image;
}

TEST(image_resampling, keeps_the_mean_light) {
  const int sizes[][4] = {{40, 30, 24, 18}, {7, 5, 20, 12}, {33, 17, 33, 17}, {100, 3, 6, 2}, {5, 9, 1, 1}};
  for (const auto& s : sizes) {
    const TLinearImage in = linear_image(s[0], s[1]);
    TLinearImage out;
    ASSERT_TRUE(resample_image(in, s[2], s[3], out));
    ASSERT_EQ(out.width, s[2]);
    ASSERT_EQ(out.height, s[3]);
    ASSERT_EQ(out.rgb.size(), 3u * static_cast<size_t>(s[2] * s[3]));
    for (size_t c = 0; c < 3; ++c) {
      double in_sum = 0, out_sum = 0;
      for (size_t i = c; i < in.rgb.size(); i += 3) in_sum += in.rgb[i];
      for (size_t i = c; i < out.rgb.size(); i += 3) out_sum += out.rgb[i];
      EXPECT_NEAR(out_sum / (s[2] * s[3]), in_sum / (s[0] * s[1]), 1e-12) << s[0] << "x" << s[1] << " to " << s[2] << "x" << s[3];
    }
  }
  // Halving averages each 2 x 2 block; the same size changes nothing.
  const TLinearImage in = linear_image(4, 2);
  TLinearImage half, same;
  ASSERT_TRUE(resample_image(in, 2, 1, half));
  ASSERT_TRUE(resample_image(in, 4, 2, same));
  for (size_t c = 0; c < 3; ++c)
    EXPECT_NEAR(half.rgb[c], (in.rgb[c] + in.rgb[3 + c] + in.rgb[12 + c] + in.rgb[15 + c]) / 4, 1e-15);
  EXPECT_EQ(same.rgb, in.rgb);
}

// Through the program: a picture of 2 x 2 blocks of one value each, halved
// by -w and -h, gives every block's light, and the frame's mean is the
// picture's.
TEST(image_resampling, program_averages_blocks_in_linear_light) {
  TPicture p = make_picture(32, 24, 3, 8);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x)
      for (int c = 0; c < 3; ++c)
        p.samples[static_cast<size_t>((y * 32 + x) * 3 + c)] = p.samples[static_cast<size_t>(((y & ~1) * 32 + (x & ~1)) * 3 + c)];
  const std::string picture = temp_path("image-blocks.png"), raw = temp_path("image-blocks.raw");
  ASSERT_TRUE(write_png(picture, p, TTag::none));
  const auto run = run_tool(CMYG_SIMULATE_PATH, {"-w:16", "-h:12", "-c:YCGM", "-b0:0", "-n0:6", "-b1:0x100", "-n1:6",
                                                 "image", picture, raw});
  ASSERT_EQ(run.status, 0) << run.err;
  TFramePars pars = own_geometry(16, 12);
  pars.field[1].offset = 0x100;
  const std::vector<uint16_t> plane = read_frame(raw, pars);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) {
      double light[3];
      expected_light(p, TTag::none, 2 * x, 2 * y, light);
      EXPECT_EQ(plane[static_cast<size_t>(y * 16 + x)], model("YCGM"[2 * (y % 2) + x % 2], light)) << x << ", " << y;
    }
}

// A PNG's bytes with one chunk's fields replaced, its CRC made right again.
std::vector<uint8_t> png_with_size(std::vector<uint8_t> png, uint32_t width, uint32_t height) {
  for (int i = 0; i < 4; ++i) {
    png[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(width >> (24 - 8 * i));
    png[20 + static_cast<size_t>(i)] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  const uLong crc = crc32(0, png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return png;
}

TEST(image_scene_refusals, unreadable_pictures_give_one_line_and_status_2) {
  const std::string good_png = temp_path("refused-good.png"), good_tiff = temp_path("refused-good.tif");
  ASSERT_TRUE(write_png(good_png, make_picture(20, 20, 3, 16), TTag::none));
  ASSERT_TRUE(write_tiff(good_tiff, make_picture(20, 20, 3, 16), TTag::none));
  const std::vector<uint8_t> png = read_file(good_png), tiff = read_file(good_tiff);
  std::vector<uint8_t> bad_crc = png;
  bad_crc[20] ^= 1;
  struct {
    const char* name;
    std::vector<uint8_t> bytes;  // none: the file is not made
    const char* message;
  } cases[] = {
      {"missing.png", {}, "No such file or directory"},
      {"empty.png", {0}, "neither a PNG nor a TIFF"},
      {"text.png", {'h', 'e', 'l', 'l', 'o', '\n'}, "neither a PNG nor a TIFF"},
      {"cut.png", std::vector<uint8_t>(png.begin(), png.begin() + static_cast<long>(png.size() / 2)), "a PNG cut short"},
      {"signature.png", std::vector<uint8_t>(png.begin(), png.begin() + 8), "a PNG cut short"},
      {"crc.png", bad_crc, "a broken PNG: IHDR: CRC error"},
      {"huge.png", png_with_size(png, 60000, 60000), "the picture of 60000x60000 pixels is too large"},
      {"narrow.png", {}, "the picture must be at least 2 pixels wide"},
      {"cut.tif", std::vector<uint8_t>(tiff.begin(), tiff.begin() + static_cast<long>(tiff.size() / 2)),
       "a broken TIFF: "},
      {"header.tif", {'I', 'I', '*', 0, 0xFF, 0xFF, 0xFF, 0x7F}, "a broken TIFF: "},
  };
  for (auto& c : cases) {
    const std::string path = temp_path(std::string("refused-") + c.name);
    const std::string raw = temp_path("refused-image.raw");
    if (std::string(c.name) == "narrow.png") {
      ASSERT_TRUE(write_png(path, make_picture(1, 5, 3, 8), TTag::none));
    } else if (!c.bytes.empty()) {
      if (std::string(c.name) == "empty.png") c.bytes.clear();
      test::write_file(path, c.bytes);
    }
    const auto run = run_tool(CMYG_SIMULATE_PATH, {"image", path, raw});
    EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
    const std::string start = "cmyg-simulate: error: " + path + ": " + c.message;
    EXPECT_EQ(run.err.compare(0, start.size(), start), 0) << c.name << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_FALSE(test::file_exists(raw)) << c.name;
  }
  const auto run = run_tool(CMYG_SIMULATE_PATH, {"image", temp_path("refused-image.raw")});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("the image scene needs a picture file and an output file"), std::string::npos) << run.err;
}

}  // namespace
