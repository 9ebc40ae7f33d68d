#include <lcms2.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cmyg2psd/cmyg2psd.h"

namespace cmyg2psd {

namespace {

// The header's creation date (ICC dateTimeNumber: year, month, day, hour,
// minute, second, each big-endian 16 bits). lcms2 writes the clock there; a
// fixed date keeps the bytes of every run the same.
constexpr size_t date_offset = 24;
constexpr uint8_t fixed_date[12] = {0x07, 0xE8, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};  // 2024-01-01 00:00:00

// Everything of one call; freed in one place whatever step fails.
struct TProfileParts {
  cmsContext context = nullptr;
  cmsToneCurve* linear = nullptr;
  cmsMLU* description = nullptr;
  cmsMLU* copyright = nullptr;
  cmsHPROFILE built = nullptr;
  cmsHPROFILE reopened = nullptr;
};

void free_parts(TProfileParts& parts) {
  if (parts.reopened) cmsCloseProfile(parts.reopened);
  if (parts.built) cmsCloseProfile(parts.built);
  if (parts.copyright) cmsMLUfree(parts.copyright);
  if (parts.description) cmsMLUfree(parts.description);
  if (parts.linear) cmsFreeToneCurve(parts.linear);
  if (parts.context) cmsDeleteContext(parts.context);
}

void silent(cmsContext, cmsUInt32Number, const char*) {}

bool save(cmsHPROFILE profile, std::vector<uint8_t>& bytes) {
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(profile, nullptr, &size) || size < 128) return false;
  bytes.resize(size);
  if (!cmsSaveProfileToMem(profile, bytes.data(), &size) || size != bytes.size()) return false;
  return true;
}

// The linear profile: sRGB primaries, D65, linear curves.
cmsHPROFILE make_linear(TProfileParts& parts) {
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE bt709 = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  parts.linear = cmsBuildGamma(parts.context, 1.0);
  if (!parts.linear) return nullptr;
  cmsToneCurve* curves[3] = {parts.linear, parts.linear, parts.linear};
  return cmsCreateRGBProfileTHR(parts.context, &d65, &bt709, curves);
}

// Little CMS's own sRGB.
cmsHPROFILE make_srgb(TProfileParts& parts) { return cmsCreate_sRGBProfileTHR(parts.context); }

bool build(TProfileParts& parts, std::vector<uint8_t>& bytes, cmsHPROFILE (*make)(TProfileParts&),
           const char* name) {
  // A context of our own: no state shared with other callers of lcms2.
  parts.context = cmsCreateContext(nullptr, nullptr);
  if (!parts.context) return false;
  cmsSetLogErrorHandlerTHR(parts.context, silent);
  parts.built = make(parts);
  if (!parts.built) return false;

  parts.description = cmsMLUalloc(parts.context, 1);
  parts.copyright = cmsMLUalloc(parts.context, 1);
  if (!parts.description || !parts.copyright) return false;
  if (!cmsMLUsetASCII(parts.description, "en", "US", name) ||
      !cmsMLUsetASCII(parts.copyright, "en", "US", "No copyright, use freely") ||
      !cmsWriteTag(parts.built, cmsSigProfileDescriptionTag, parts.description) ||
      !cmsWriteTag(parts.built, cmsSigCopyrightTag, parts.copyright))
    return false;

  std::vector<uint8_t> first;
  if (!save(parts.built, first)) return false;
  std::memcpy(first.data() + date_offset, fixed_date, sizeof fixed_date);

  // Read back, the date is the fixed one; the profile ID (an MD5 over the
  // bytes) is then computed over exactly what we hand out.
  parts.reopened = cmsOpenProfileFromMemTHR(parts.context, first.data(), static_cast<cmsUInt32Number>(first.size()));
  if (!parts.reopened || !cmsMD5computeID(parts.reopened)) return false;
  if (!save(parts.reopened, bytes)) return false;
  return std::memcmp(bytes.data() + date_offset, fixed_date, sizeof fixed_date) == 0;
}

std::vector<uint8_t> profile_bytes(cmsHPROFILE (*make)(TProfileParts&), const char* name) {
  TProfileParts parts;
  std::vector<uint8_t> bytes;
  if (!build(parts, bytes, make, name)) bytes.clear();
  free_parts(parts);
  return bytes;
}

}  // namespace

std::vector<uint8_t> linear_srgb_profile() { return profile_bytes(make_linear, "Linear sRGB (cmyg2psd)"); }

std::vector<uint8_t> srgb_profile() { return profile_bytes(make_srgb, "sRGB (cmyg2psd)"); }

}  // namespace cmyg2psd
