#pragma once

// The calibration's inputs from files: masters (a raw frame of the input's
// geometry, or a 2-D FITS image of its size) and the list of hot pixels.

#include <cstdint>
#include <cstring>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calib/calibrate.h"
#include "cmyg2psd/cmyg2psd.h"

namespace cmyg2psd {

// The largest list of hot pixels read: far more lines than any sensor has
// hot pixels, and a bound on what the list can make the run hold.
constexpr uint64_t max_hot_file_bytes = 64 * 1024 * 1024;

// The master in path as pars.width x pars.height values: a FITS image when
// the file begins like one, else a raw frame read with pars' fields. False
// with a one-line reason that does not name the file.
bool read_master(const char* path, const TFramePars& pars, TPlane& plane, std::string& reason);

// The hot pixels of a list: one "x y" a line (column, row, from 0), blank
// lines and lines from '#' on skipped. False with a reason that names the
// line; text holds the file.
bool parse_hot_pixels(const std::string& text, int32_t width, int32_t height, std::vector<uint32_t>& sites,
                      std::string& reason);

// A settled calibration kept for frames of the same geometry.
struct TCalibrationCache {
  std::mutex lock;
  TFramePars pars{};
  std::shared_ptr<const TCalibration> calibration;  // null until one is settled
  // The SHA-256 of bias, dark, flat and the hot-pixel list, once a picture
  // has recorded it: the files are read once a run, so they are hashed once.
  std::array<std::string, 4> digests;
};

// The calibration for a frame of pars: the cache's when it was settled for
// the same geometry, else loaded (and kept in the cache when there is
// one). False as load_calibration is.
bool shared_calibration(const TCalibrationOptions& options, const TFramePars& pars, const int (&filters)[4],
                        std::shared_ptr<const TCalibration>& calibration, std::string& file, std::string& reason);

// Whether the calibration from options was refused once the run had begun
// (masters read and checked by the bands): then the file at fault and the
// reason, as load_calibration gives them.
bool calibration_refusal(const TCalibrationOptions& options, const TCalibration& calibration, std::string& file,
                         std::string& reason);

// Whether the masters of a calibration read band by band hold a fault,
// looked for by reading them whole one after another: then the file at
// fault and the reason, as load_calibration gives them. For an output that
// cannot take back what it was given.
bool master_fault(const TCalibrationOptions& options, const TCalibration& calibration, std::string& file,
                  std::string& reason);

// Whether options asks for any calibration.
bool calibrating(const TCalibrationOptions& options);

// Reads and settles everything options asks for, for a frame of pars
// (settled) with filters per position index. False with the file at
// fault (or "--hot-pixels=auto") and the reason.
bool load_calibration(const TCalibrationOptions& options, const TFramePars& pars, const int (&filters)[4],
                      TCalibration& calibration, std::string& file, std::string& reason);

}  // namespace cmyg2psd
