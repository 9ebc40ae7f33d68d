#!/usr/bin/python3
"""What calibration costs and what it gives.

    /usr/bin/python3 bench/calibration.py speed BUILD_DIR [--runs N] [--compare NAME=CMYG2PSD ...]
    CMYG_BUILD_DIR=build-python /usr/bin/python3 bench/calibration.py psnr [--modes 0,1,2,3]

speed: the built-in frame (2288 x 1708, random samples) converted with -i:1
plainly, with raw-frame masters (--bias, --dark, --flat) and with 32-bit
float FITS masters, the plain copy floor in the same interleaved rounds
(bench/whole.py's machinery: BUILD_DIR needs cmyg2psd, bench/copy_floor and
bench/peak, configured with -DCMYG_BENCH=ON). It prints each case's median
and minimum, and the calibration's extra time over the plain -i:1 as a
multiple of the floor (of the medians, and of the minima), against the bounds
0.1 (raw masters) and 0.3 (FITS).
--compare times another cmyg2psd that knows the options (an earlier commit's)
with the same masters in the same rounds.

psnr: skimage's coffee through `cmyg-simulate image` is the clean frame; the
degraded frame is made here from it, with fixed seeds: a bias of about 200
counts with a column pattern and read noise, dark current of about 20 counts,
a pixel-response spread of 2 % and vignetting (a gain of mean 1 per
filter), and 300 hot pixels some 3000 to 4000 counts above the dark, which
clip. The masters are noise-free: the bias, the dark (bias, dark current and
hot pixels) and a flat (the bias plus about 2000 counts times the gain).
Scored as PSNR (peak 65535, over the whole picture) against the clean
frame's picture in the same mode:
  none    the degraded frame as it is
  after   each channel of the degraded picture calibrated with the masters'
          pictures in the same mode: (rgb - dark) * mean(flat - bias) /
          (flat - bias), the mean per channel; hot pixels are not filled
  before  the mosaic calibrated by the program (--bias, --dark, --flat,
          --hot-pixels=auto), then the mode
"""

import argparse
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))


def pack(plane, geometry, size):
    """The plane as a raw file of the geometry, size bytes long."""
    width = geometry["width"]
    out = np.zeros(size, np.uint8)
    for (offset, rows), plane_rows in zip(geometry["fields"], (plane[0::2], plane[1::2])):
        s = plane_rows[:rows].astype(np.uint32).reshape(-1, 2)
        groups = np.stack([s[:, 0] >> 4, ((s[:, 0] & 15) << 4) | (s[:, 1] >> 8), s[:, 1] & 255], axis=1)
        out[offset:offset + groups.size] = groups.astype(np.uint8).ravel()
    assert plane.shape[1] == width
    return out.tobytes()


BUILTIN = dict(width=2288, height=1708, pattern="GMYC", fields=((0, 854), (0x2CC000, 854)))
BUILTIN_SIZE = 5865472


def write_fits(path, plane):
    from astropy.io import fits
    fits.PrimaryHDU(plane.astype(np.float32)).writeto(path, overwrite=True)


def speed(args):
    import whole

    build = os.path.abspath(args.build_dir)
    program = os.path.join(build, "cmyg2psd")
    floor = os.path.join(build, "bench", "copy_floor")
    whole.PEAK = os.path.join(build, "bench", "peak")
    work = tempfile.mkdtemp(prefix="calibration-", dir=build)
    try:
        rng = np.random.default_rng(22)
        h, w = BUILTIN["height"], BUILTIN["width"]
        bias = 200 + rng.normal(0, 3, (h, w))
        masters = dict(bias=bias, dark=bias + 30 + rng.gamma(2, 5, (h, w)), flat=bias + 2000 * rng.normal(1, 0.02, (h, w)))
        for name, plane in masters.items():
            counts = np.clip(np.round(plane), 0, 4095).astype(np.uint16)
            pathlib.Path(work, f"{name}.raw").write_bytes(pack(counts, BUILTIN, BUILTIN_SIZE))
            write_fits(os.path.join(work, f"{name}.fits"), plane)
        frame = os.path.join(work, "frame.raw")
        pathlib.Path(frame).write_bytes(pack(rng.integers(0, 4096, (h, w)).astype(np.uint16), BUILTIN, BUILTIN_SIZE))
        out = os.path.join(work, "out.psd")
        picture = 40 + 6 * w * h

        def with_masters(ending):
            return [f"--{n}={os.path.join(work, n + ending)}" for n in ("bias", "dark", "flat")]

        cases = [("floor", [floor, frame, out], 0, None),
                 ("-i:1", [program, "-i:1", frame, out], 1, picture),
                 ("-i:1 raw masters", [program, "-i:1", *with_masters(".raw"), frame, out], 1, picture),
                 ("-i:1 FITS masters", [program, "-i:1", *with_masters(".fits"), frame, out], 1, picture),
                 ("-i:1 raw masters, hot auto",
                  [program, "-i:1", *with_masters(".raw"), "--hot-pixels=auto", frame, out], 1, picture)]
        for item in args.compare:
            name, _, path = item.partition("=")
            path = os.path.abspath(path)
            cases += [(f"{name} -i:1 raw masters", [path, "-i:1", *with_masters(".raw"), frame, out], 1, picture),
                      (f"{name} -i:1 FITS masters", [path, "-i:1", *with_masters(".fits"), frame, out], 1, picture),
                      (f"{name} -i:1 raw masters, hot auto",
                       [path, "-i:1", *with_masters(".raw"), "--hot-pixels=auto", frame, out], 1, picture)]
        for _, argv, _, _ in cases:
            if os.path.exists(out):
                os.unlink(out)
            whole.run(argv)
        times = {name: [] for name, _, _, _ in cases}
        peaks = {name: [] for name, _, _, _ in cases}
        for r in range(args.runs):
            shift = r % len(cases)
            for name, argv, expected, length in cases[shift:] + cases[:shift]:
                if os.path.exists(out):
                    os.unlink(out)
                elapsed, peak, code = whole.run(argv)
                if code != expected or (length is not None and os.path.getsize(out) != length):
                    sys.exit(f"{name}: exit status {code}")
                times[name].append(elapsed)
                peaks[name].append(peak)
        floor_median = statistics.median(times["floor"])
        plain = statistics.median(times["-i:1"])
        floor_min, plain_min = min(times["floor"]), min(times["-i:1"])
        bounds = {"-i:1 raw masters": 0.1, "-i:1 FITS masters": 0.3}
        wide = max(28, max(len(name) for name, _, _, _ in cases))
        print(f"builtin 2288 x 1708, {args.runs} interleaved rounds (a shared machine)")
        print(f"  {'case':<{wide}} {'median ms':>10} {'min ms':>8} {'extra ÷ floor':>14} {'by minima':>10} {'bound':>6} "
              f"{'peak MiB':>9}")
        for name, _, _, _ in cases:
            median = statistics.median(times[name])
            ours = name not in ("floor", "-i:1")
            extra = f"{(median - plain) / floor_median:14.3f}" if ours else ""
            by_minima = f"{(min(times[name]) - plain_min) / floor_min:10.3f}" if ours else ""
            bound = f"{bounds[name]:.1f}" if name in bounds else ""
            print(f"  {name:<{wide}} {median * 1e3:10.2f} {min(times[name]) * 1e3:8.2f} {extra:>14} {by_minima:>10} "
                  f"{bound:>6} {max(peaks[name]) / 2**20:9.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def psnr(args):
    import skimage.data
    import skimage.io

    here = pathlib.Path(__file__).resolve().parents[1]
    build = pathlib.Path(os.environ.get("CMYG_BUILD_DIR") or here / "build").resolve()
    sys.path.insert(0, str(build / "python"))
    import cmyg2psd

    modes = [int(m) for m in args.modes.split(",")]
    with tempfile.TemporaryDirectory(dir=build) as tmp:
        png, raw = pathlib.Path(tmp, "coffee.png"), pathlib.Path(tmp, "coffee.raw")
        skimage.io.imsave(png, skimage.data.coffee(), check_contrast=False)
        said = subprocess.run([str(build / "cmyg-simulate"), "image", str(png), str(raw)], check=True,
                              capture_output=True, text=True).stdout
        s = dict(re.findall(r"-(w|h|c|b0|n0|b1|n1):(\S+)", said))
        geometry = dict(width=int(s["w"]), height=int(s["h"]), pattern=s["c"],
                        fields=((int(s["b0"], 0), int(s["n0"])), (int(s["b1"], 0), int(s["n1"]))))
        clean_bytes = raw.read_bytes()
        size = len(clean_bytes)
        clean = cmyg2psd.convert(clean_bytes, mode=0, **geometry).max(axis=2).astype(np.float64)
        h, w = clean.shape
        rng = np.random.default_rng(2027)
        y, x = np.mgrid[0:h, 0:w]
        bias = 200 + 6 * np.sin(x / 23.0) + rng.normal(0, 2, (h, w))
        dark_current = 20 + rng.gamma(2, 1.5, (h, w))
        r2 = ((x - w / 2) ** 2 + (y - h / 2) ** 2) / ((w / 2) ** 2 + (h / 2) ** 2)
        gain = (1 - 0.35 * r2) * rng.normal(1, 0.02, (h, w))
        for dy in (0, 1):
            for dx in (0, 1):
                gain[dy::2, dx::2] /= gain[dy::2, dx::2].mean()
        hot = rng.choice(h * w, 300, replace=False)
        hot_excess = np.zeros(h * w)
        hot_excess[hot] = rng.uniform(3000, 4000, 300)
        hot_excess = hot_excess.reshape(h, w)
        dark = bias + dark_current + hot_excess
        flat = bias + 2000 * gain
        degraded = np.clip(np.round(clean * gain + dark), 0, 4095).astype(np.uint16)
        degraded_bytes = pack(degraded, geometry, size)
        masters = dict(bias=bias.astype(np.float32), dark=dark.astype(np.float32), flat=flat.astype(np.float32))

        def score(picture, truth):
            mse = np.mean((picture.astype(np.float64) - truth.astype(np.float64)) ** 2)
            return 10 * np.log10(65535.0 ** 2 / mse) if mse > 0 else float("inf")

        def picture_of(plane, mode):
            counts = np.clip(np.round(plane), 0, 4095).astype(np.uint16)
            return cmyg2psd.convert(pack(counts, geometry, size), mode=mode, **geometry).astype(np.float64)

        print(f"coffee, {w} x {h} {geometry['pattern']}: PSNR in dB against the clean frame's picture, peak 65535")
        print("| mode | none | calibrate after | calibrate before |")
        print("| --- | --- | --- | --- |")
        for mode in modes:
            truth = cmyg2psd.convert(clean_bytes, mode=mode, **geometry)
            plain = cmyg2psd.convert(degraded_bytes, mode=mode, **geometry)
            before = cmyg2psd.convert(degraded_bytes, mode=mode, **geometry, **masters, hot="auto")
            rgb_bias, rgb_dark, rgb_flat = (picture_of(masters[n], mode) for n in ("bias", "dark", "flat"))
            flat_rgb = np.maximum(rgb_flat - rgb_bias, 1e-6)
            after = (plain - rgb_dark) * flat_rgb.mean(axis=(0, 1)) / flat_rgb
            if mode == 0:
                # Mode 0 carries each sample in some channels only: the mean
                # is over the pixels that carry one.
                carried = rgb_flat > 0
                means = np.array([flat_rgb[..., c][carried[..., c]].mean() for c in range(3)])
                after = np.where(carried, (plain - rgb_dark) * means / flat_rgb, 0)
            after = np.clip(after, 0, 65535)
            print(f"| {mode} | {score(plain, truth):.1f} | {score(after, truth):.1f} | {score(before, truth):.1f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    s = sub.add_parser("speed")
    s.add_argument("build_dir")
    s.add_argument("--runs", type=int, default=15)
    s.add_argument("--compare", action="append", default=[], metavar="NAME=PATH")
    p = sub.add_parser("psnr")
    p.add_argument("--modes", default="0,1,2,3")
    args = parser.parse_args()
    speed(args) if args.what == "speed" else psnr(args)


if __name__ == "__main__":
    main()
