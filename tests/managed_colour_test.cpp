// Colour management with the profile a TIFF carries: the chart's grey
// patches, converted with -i:1 and taken through the embedded profile into
// sRGB by Little CMS, stay neutral, keep their order, and come out brighter
// than the linear samples, as display encoding of linear light must.

#include <gtest/gtest.h>

#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "process.h"
#include "support.h"
#include "tools/scene.h"

using namespace cmyg2psd;

namespace {

using test::run_tool;
using test::temp_path;

// A picture read back through libtiff: its size, samples and ICC profile.
struct TTiff {
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> samples;  // R, G, B per pixel
  std::vector<uint8_t> profile;
};

TTiff read_tiff(const std::string& path) {
  TTiff picture;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return picture;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &picture.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &picture.height);
  uint32_t size = 0;
  void* data = nullptr;
  if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &size, &data) && data)
    picture.profile.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  const size_t row = 3 * static_cast<size_t>(picture.width);
  picture.samples.resize(row * picture.height);
  for (uint32_t y = 0; y < picture.height; ++y)
    if (TIFFReadScanline(t, picture.samples.data() + y * row, y, 0) != 1) {
      picture.samples.clear();
      break;
    }
  TIFFClose(t);
  return picture;
}

struct TGrey {
  const char* name;
  double light;
  double mean[3];  // R, G, B over the patch, less a margin
};

// The chart's grey patches, from dark to light, with their means in the
// picture. Black and the clipped white are left out: the one cannot get
// brighter, the other is not a grey the sensor saw.
std::vector<TGrey> grey_means(const TTiff& picture) {
  std::vector<TGrey> greys;
  constexpr int margin = 4;  // beyond the interpolation's reach
  for (size_t k = 0; k < chart_patches; ++k) {
    const TLight& light = chart_table[k].light;
    if (light.r != light.g || light.g != light.b || light.r <= 0 || clips(light)) continue;
    const TRect r = patch_rect(k, static_cast<int32_t>(picture.width), static_cast<int32_t>(picture.height));
    TGrey grey{chart_table[k].name, light.r, {0, 0, 0}};
    size_t count = 0;
    for (int32_t y = r.y0 + margin; y < r.y1 - margin; ++y)
      for (int32_t x = r.x0 + margin; x < r.x1 - margin; ++x) {
        const uint16_t* p = picture.samples.data() + 3 * (static_cast<size_t>(y) * picture.width + static_cast<size_t>(x));
        for (int ch = 0; ch < 3; ++ch) grey.mean[ch] += p[ch];
        ++count;
      }
    for (double& m : grey.mean) m /= static_cast<double>(count);
    greys.push_back(grey);
  }
  std::sort(greys.begin(), greys.end(), [](const TGrey& a, const TGrey& b) { return a.light < b.light; });
  return greys;
}

// sRGB's transfer function, from linear light to the encoded value, both
// from 0 to 1.
double srgb_encode(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

TEST(managed_colour, chart_greys_through_the_embedded_profile_stay_neutral_ordered_and_brighter) {
  const std::string base = temp_path("managed-chart");
  const auto simulated = run_tool(CMYG_SIMULATE_PATH, {"chart", base + ".raw"});
  ASSERT_EQ(simulated.status, 0) << simulated.err;
  const auto converted = run_tool(CMYG2PSD_PATH, {"--format=tiff", "-i:1", base + ".raw"});
  ASSERT_EQ(converted.status, 1) << converted.out;

  const TTiff picture = read_tiff(base + ".TIF");
  ASSERT_EQ(picture.width, 1616u);
  ASSERT_EQ(picture.height, 1204u);
  ASSERT_FALSE(picture.samples.empty());
  ASSERT_FALSE(picture.profile.empty()) << "no ICC profile in the TIFF";

  cmsHPROFILE linear =
      cmsOpenProfileFromMem(picture.profile.data(), static_cast<cmsUInt32Number>(picture.profile.size()));
  ASSERT_NE(linear, nullptr) << "Little CMS cannot open the embedded profile";
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM transform =
      cmsCreateTransform(linear, TYPE_RGB_16, srgb, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsCloseProfile(linear);
  cmsCloseProfile(srgb);
  ASSERT_NE(transform, nullptr);

  const std::vector<TGrey> greys = grey_means(picture);
  ASSERT_GE(greys.size(), 5u) << "the chart has fewer greys than it should";
  std::vector<uint16_t> in, out(3 * greys.size());
  for (const TGrey& g : greys)
    for (double m : g.mean) in.push_back(static_cast<uint16_t>(std::lround(m)));
  cmsDoTransform(transform, in.data(), out.data(), static_cast<cmsUInt32Number>(greys.size()));
  cmsDeleteTransform(transform);

  int previous = -1;
  for (size_t i = 0; i < greys.size(); ++i) {
    const uint16_t* rgb = out.data() + 3 * i;
    const uint16_t* linear_rgb = in.data() + 3 * i;
    const int lo = std::min({rgb[0], rgb[1], rgb[2]}), hi = std::max({rgb[0], rgb[1], rgb[2]});
    const int in_lo = std::min({linear_rgb[0], linear_rgb[1], linear_rgb[2]}),
              in_hi = std::max({linear_rgb[0], linear_rgb[1], linear_rgb[2]});
    SCOPED_TRACE(std::string(greys[i].name) + ": linear " + std::to_string(linear_rgb[0]) + ", " +
                 std::to_string(linear_rgb[1]) + ", " + std::to_string(linear_rgb[2]) + " became " +
                 std::to_string(rgb[0]) + ", " + std::to_string(rgb[1]) + ", " + std::to_string(rgb[2]));
    // Neutral within 1.5 % of the level; and no cast of the profile's own:
    // sRGB's encoding never widens relative differences, so the spread may
    // not exceed that of the linear samples (plus a count of rounding).
    EXPECT_LE(hi - lo, 0.015 * lo) << "not neutral";
    EXPECT_LE(static_cast<double>(hi - lo - 1) / lo, static_cast<double>(in_hi - in_lo) / in_lo)
        << "less neutral than the linear samples";
    EXPECT_GT(lo, previous) << "not lighter than the grey before it";
    previous = hi;
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_GT(rgb[ch], linear_rgb[ch]) << "not brighter than linear light";
      // As bright as sRGB's encoding makes linear light, which the profile
      // says the samples are.
      const double encoded = 65535.0 * srgb_encode(linear_rgb[ch] / 65535.0);
      EXPECT_NEAR(rgb[ch], encoded, 0.01 * encoded + 2) << "channel " << "RGB"[ch];
    }
  }
}

}  // namespace
