"""Simulated frames with every effect of the sensor, masters of 16 frames
each by cmyg-master, then cmyg2psd's calibration: the -i:1 picture against
the clean frame's, and every hot pixel filled.

Usage: calibration_end_to_end.py CMYG_SIMULATE CMYG_MASTER CMYG2PSD WORK_DIR

PSNR over the whole picture, peak 65535, must be at least 50 dB; a hot
pixel survives when its calibrated sample stands more than 100 counts above
every clean sample of its filter around it. Prints the PSNR of the
uncalibrated frame too.
"""

import pathlib
import shutil
import subprocess
import sys

import numpy as np

SIMULATE, MASTER, CONVERT, WORK = sys.argv[1], sys.argv[2], sys.argv[3], pathlib.Path(sys.argv[4])
shutil.rmtree(WORK, ignore_errors=True)
WORK.mkdir(parents=True)

WIDTH, HEIGHT = 1616, 1204  # built-in geometry 0
# Half a second keeps every sample of the chart below 4095, its clipping
# patches too: a clipped sample cannot be calibrated back, and at 1.5 s the
# clipped patches alone hold the PSNR near 43 dB.
SENSOR = ["--bias=180", "--dark-current=6", "--hot-pixels=300", "--hot-current=1000", "--prnu=0.02",
          "--vignetting=0.3", "--read-noise=3", "--shot-noise=2", "--exposure=0.5", "--sensor-seed=7"]
FRAMES = 16
failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def run(*args):
    done = subprocess.run([*map(str, args)], capture_output=True, text=True)
    return done


def simulate(path, *args):
    done = run(SIMULATE, *SENSOR, *args, path)
    assert done.returncode == 0, done.stderr
    return path


def picture(path):
    """The RGB planes of a 16-bit PSD: 40 bytes of header, then planar."""
    data = np.frombuffer(path.read_bytes()[40:], dtype=">u2")
    return data.reshape(3, HEIGHT, WIDTH).astype(np.float64)


def convert(raw, output, *options):
    done = run(CONVERT, "--common-status", *options, raw, output)
    assert done.returncode == 0, f"cmyg2psd {options}: {done.stdout}{done.stderr}"
    return output


def psnr(a, b):
    mse = np.mean((a - b) ** 2)
    return 10 * np.log10(65535.0 ** 2 / mse)


masters = {}
for kind in ("bias", "dark", "flat"):
    frames = [simulate(WORK / f"{kind}{n}.raw", f"--frame={kind}", f"--seed={100 * (1 + len(masters)) + n}")
              for n in range(FRAMES)]
    masters[kind] = WORK / f"{kind}.fits"
    done = run(MASTER, f"--kind={kind}", "--combine=median", f"--output={masters[kind]}", *frames)
    assert done.returncode == 0, done.stderr
hot_list = WORK / "hot.txt"
light = simulate(WORK / "light.raw", "--seed=1000", f"--write-hot-list={hot_list}", "chart")
clean = simulate(WORK / "clean.raw", "--frame=clean", "chart")

calibration = [f"--bias={masters['bias']}", f"--dark={masters['dark']}", f"--flat={masters['flat']}"]
reference = picture(convert(clean, WORK / "clean.psd", "-i:1"))
plain = picture(convert(light, WORK / "plain.psd", "-i:1"))
print(f"      no calibration: {psnr(plain, reference):.1f} dB")
clean_mosaic = picture(convert(clean, WORK / "clean-mosaic.psd", "-i:0")).max(axis=0)
hot_pixels = [tuple(map(int, line.split())) for line in hot_list.read_text().split("\n") if line]


def survivors(options):
    """Hot pixels that stand more than 100 counts above every clean sample
    of their filter within two sites, in the mosaic of these options (-i:0
    puts each sample into the channels its filter passes)."""
    mosaic = picture(convert(light, WORK / "mosaic.psd", "-i:0", *options)).max(axis=0)
    count = 0
    for x, y in hot_pixels:
        around = clean_mosaic[max(y - 4, y % 2):y + 5:2, max(x - 4, x % 2):x + 5:2]
        count += mosaic[y, x] > around.max() + 100
    return count


# The measure sees them in the raw frame, 500 counts above their dark.
check(survivors([]) >= 290, f"uncalibrated, {survivors([])} of 300 hot pixels stand out")
for hot in ("auto", str(hot_list)):
    name = "FILE" if hot != "auto" else hot
    calibrated = picture(convert(light, WORK / "calibrated.psd", "-i:1", *calibration, f"--hot-pixels={hot}"))
    value = psnr(calibrated, reference)
    check(value >= 50, f"calibrated with --hot-pixels={name}: {value:.1f} dB, at least 50")
    left = survivors([*calibration, f"--hot-pixels={hot}"])
    check(left == 0, f"--hot-pixels={name}: {left} of 300 hot pixels survive")

sys.exit(1 if failures else 0)
