"""cmyg-master's masters against ccdproc's combine and astropy's sigma_clip.

Usage: master_ccdproc.py CMYG_SIMULATE CMYG_MASTER WORK_DIR

Simulated bias, dark and flat frames with every effect of the sensor, two
bias frames hit by "cosmic rays", are combined by cmyg-master and, from
the same samples unpacked here, by ccdproc; each master must agree within
1e-4 relative and pass fitsverify. Exits 77 (skipped) when ccdproc,
astropy or fitsverify is missing, except in CI, where that fails.
"""

import os
import pathlib
import shutil
import subprocess
import sys


def in_ci():
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no", "off")


def skip(why):
    print(why)
    sys.exit(1 if in_ci() else 77)


try:
    import numpy as np
    import ccdproc
    from astropy.io import fits
    from astropy.nddata import CCDData
    from astropy.stats import sigma_clip
except ImportError as error:
    skip(f"ccdproc and astropy are needed (Debian: python3-ccdproc python3-astropy): {error}")
if shutil.which("fitsverify") is None:
    skip("fitsverify is missing (Debian package fitsverify)")

SIMULATE, MASTER, WORK = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
shutil.rmtree(WORK, ignore_errors=True)
WORK.mkdir(parents=True)

# Built-in geometry 0: 1616 x 1204, field 1 at 0x167000, 602 rows each. The
# masters take several bands of rows at this size.
WIDTH, HEIGHT, FIELD1, ROW_BYTES = 1616, 1204, 0x167000, 1616 * 3 // 2
SENSOR = ["--bias=180", "--dark-current=6", "--hot-pixels=300", "--prnu=0.02", "--vignetting=0.3",
          "--read-noise=3", "--shot-noise=2"]
failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def unpack(path):
    """The sample plane of a raw frame, unpacked here on its own."""
    data = np.fromfile(path, dtype=np.uint8)
    plane = np.zeros((HEIGHT, WIDTH), dtype=np.uint16)
    for field, offset in ((0, 0), (1, FIELD1)):
        groups = data[offset:offset + HEIGHT // 2 * ROW_BYTES].reshape(HEIGHT // 2, WIDTH // 2, 3).astype(np.uint16)
        plane[field::2, 0::2] = groups[..., 0] << 4 | groups[..., 1] >> 4
        plane[field::2, 1::2] = (groups[..., 1] & 0xF) << 8 | groups[..., 2]
    return plane


def pack(plane, path):
    """The inverse, for frames changed here."""
    data = np.zeros(2940928, dtype=np.uint8)
    for field, offset in ((0, 0), (1, FIELD1)):
        a, b = plane[field::2, 0::2].astype(np.uint16), plane[field::2, 1::2].astype(np.uint16)
        groups = np.stack([a >> 4, (a & 0xF) << 4 | b >> 8, b & 0xFF], axis=-1).astype(np.uint8)
        data[offset:offset + groups.size] = groups.reshape(-1)
    data.tofile(path)


def simulate(name, *args):
    path = WORK / f"{name}.raw"
    subprocess.run([SIMULATE, *SENSOR, *args, str(path)], check=True, capture_output=True)
    return path


def master(name, frames, *options):
    path = WORK / f"{name}.fits"
    done = subprocess.run([MASTER, *options, f"--output={path}", *map(str, frames)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    verified = subprocess.run(["fitsverify", "-q", str(path)], capture_output=True, text=True)
    check(verified.returncode == 0 and "verification OK" in verified.stdout, f"fitsverify {name}: {verified.stdout}")
    with fits.open(path) as hdus:
        header = hdus[0].header
        check(hdus[0].data.dtype == np.dtype(">f4") and hdus[0].data.shape == (HEIGHT, WIDTH), f"{name} is float32")
        check(header["NCOMBINE"] == len(frames) and header["IMAGETYP"] == options[0].split("=")[1],
              f"{name} header records kind and count")
        return hdus[0].data.astype(np.float64)


def agree(name, ours, theirs, bound=1e-4):
    worst = float(np.max(np.abs(ours - theirs) / np.maximum(np.abs(theirs), 1.0)))
    check(worst <= bound, f"{name}: largest relative difference {worst:.2e} (bound {bound:g})")
    return worst


# Seven bias frames (an odd count), two with 200 samples hit at 4095.
rng = np.random.default_rng(5)
bias = [simulate(f"bias{n}", "--frame=bias", f"--seed={n}") for n in range(1, 8)]
for path in bias[:2]:
    plane = unpack(path)
    hits = rng.choice(plane.size, 200, replace=False)
    plane.reshape(-1)[hits] = 4095
    pack(plane, path)
# Six darks (an even count), five flats of different exposures.
dark = [simulate(f"dark{n}", "--frame=dark", "--exposure=2", f"--seed={10 + n}") for n in range(1, 7)]
flat = [simulate(f"flat{n}", "--frame=flat", f"--exposure={0.8 + 0.1 * n:.1f}", f"--seed={20 + n}")
        for n in range(1, 6)]

for kind, frames in (("bias", bias), ("dark", dark), ("flat", flat)):
    planes = [unpack(p) for p in frames]
    ccds = [CCDData(p.astype(np.float64), unit="adu") for p in planes]
    scale = None
    stack = np.stack([p.astype(np.float64) for p in planes])
    if kind == "flat":
        medians = np.array([np.median(p) for p in planes])
        scale = medians.mean() / medians
        stack = stack * scale[:, None, None]
    for method, theirs in (("median", "median"), ("mean", "average")):
        ours = master(f"{kind}-{method}", frames, f"--kind={kind}", f"--combine={method}")
        reference = ccdproc.combine(ccds, method=theirs, scale=scale, mem_limit=2e9).data
        agree(f"{kind} {method} against ccdproc combine(method='{theirs}')", ours, reference)
    # The default clip against astropy's sigma_clip with the same settings.
    ours = master(f"{kind}-clip", frames, f"--kind={kind}", "--combine=sigma-clip")
    reference = sigma_clip(stack, sigma=3, maxiters=5, cenfunc="median", stdfunc="std", axis=0).mean(axis=0)
    agree(f"{kind} sigma-clip against astropy sigma_clip(cenfunc='median', maxiters=5) and the mean", ours,
          np.ma.filled(reference, np.nan))
    if kind == "flat":
        continue  # ccdproc clips a flat before it scales it; see below
    mean_clip = master(f"{kind}-clip-mean", frames, f"--kind={kind}", "--combine=sigma-clip", "--clip-centre=mean",
                       "--iterations=1")
    reference = ccdproc.combine(ccds, method="average", sigma_clip=True, sigma_clip_low_thresh=3,
                                sigma_clip_high_thresh=3, mem_limit=2e9).data
    agree(f"{kind} sigma-clip, mean centre, one round, against ccdproc combine(sigma_clip=True)", mean_clip, reference)
    if kind == "bias":
        # One hit among seven values is 7 / sqrt(6) = 2.9 standard deviations
        # (inflated by the hit itself) off the median, and 6 / sqrt(7) = 2.3
        # off the mean: a clip at 3 by the standard deviation keeps it, ours
        # and ccdproc's alike. The median absolute deviation drops it.
        robust = master("bias-clip-mad", bias, "--kind=bias", "--combine=sigma-clip", "--clip-spread=mad-std")
        reference = sigma_clip(stack, sigma=3, maxiters=5, cenfunc="median", stdfunc="mad_std", axis=0).mean(axis=0)
        agree("bias sigma-clip by mad-std against astropy sigma_clip(stdfunc='mad_std')", robust,
              np.ma.filled(reference, np.nan))
        hit = unpack(bias[0]).reshape(-1) == 4095
        median_master = master("bias-median", bias, "--kind=bias", "--combine=median").reshape(-1)
        for name, combined in (("mad-std clip", robust), ("std clip", ours), ("ccdproc's clip", mean_clip)):
            off = float(np.max(np.abs(combined.reshape(-1)[hit] - median_master[hit])))
            print(f"      at the hits the {name} is up to {off:.1f} counts off the median master")
            if name == "mad-std clip":
                check(off < 15, "the clip by the median absolute deviation drops the hits")

# FITS inputs, as astropy writes them (32-bit floats, and 16-bit integers
# with BZERO 32768 as ccdproc writes unsigned data), give the raw frames'
# master; mixed with raw frames too. A cube is refused, naming the file.
planes = [unpack(p) for p in bias]
float_frames, int_frames = [], []
for n, plane in enumerate(planes):
    float_frames.append(WORK / f"bias{n}-f32.fits")
    fits.PrimaryHDU(plane.astype(np.float32)).writeto(float_frames[-1])
    int_frames.append(WORK / f"bias{n}-u16.fits")
    fits.PrimaryHDU(plane.astype(np.uint16)).writeto(int_frames[-1])
raw_master = master("bias-median", bias, "--kind=bias", "--combine=median")
for name, frames in (("float", float_frames), ("16-bit", int_frames), ("mixed", float_frames[:3] + bias[3:])):
    check(np.array_equal(master(f"bias-{name}-fits", frames, "--kind=bias", "--combine=median"), raw_master),
          f"{name} FITS inputs give the raw frames' master")
cube = WORK / "cube.fits"
fits.PrimaryHDU(np.zeros((2, HEIGHT, WIDTH), dtype=np.float32)).writeto(cube)
refused = subprocess.run([MASTER, "--kind=bias", f"--output={WORK / 'cube-master.fits'}", str(bias[0]), str(cube)],
                         capture_output=True, text=True)
check(refused.returncode == 1 and refused.stderr.startswith(f"cmyg-master: error: {cube} ")
      and not (WORK / "cube-master.fits").exists(), f"a cube is refused: {refused.stderr.strip()}")
nan = WORK / "nan.fits"
holes = planes[0].astype(np.float32)
holes[7, 11] = np.nan
fits.PrimaryHDU(holes).writeto(nan)
refused = subprocess.run([MASTER, "--kind=bias", f"--output={WORK / 'nan-master.fits'}", str(bias[0]), str(nan)],
                         capture_output=True, text=True)
check(refused.returncode == 1 and refused.stderr.startswith(f"cmyg-master: error: {nan} ")
      and "finite" in refused.stderr and not (WORK / "nan-master.fits").exists(),
      f"a value that is not finite is refused: {refused.stderr.strip()}")
small = WORK / "small.fits"
fits.PrimaryHDU(np.zeros((10, 20), dtype=np.float32)).writeto(small)
refused = subprocess.run([MASTER, "--kind=bias", f"--output={WORK / 'small-master.fits'}", str(bias[0]), str(small)],
                         capture_output=True, text=True)
check(refused.stderr == f"cmyg-master: error: {small}: 20x10 FITS, not the 1616x1204 YCGM of {bias[0]}\n",
      f"a FITS image of another size is refused: {refused.stderr.strip()}")

sys.exit(1 if failures else 0)
