#!/usr/bin/python3
"""Measures how close every mode comes to the scene it was shot from.

    CMYG_BUILD_DIR=build /usr/bin/python3 bench/quality.py [IMAGE ...] [--noise] [--modes 0,1,2,3]
                                   [--patterns YCGM,GMYC] [--matrices computed,lsq] [--markdown]

Each image (skimage's astronaut, chelsea, coffee and hubble_deep_field,
then any PNG or TIFF named) goes through `cmyg-simulate image`, which
renders it as the scene of a frame of its own size in each pattern (by
default those of the built-in table), and the frame through cmyg2psd in
each mode with each matrix (the Python module of the build). The truth is the
scene as the program would show it with that matrix: a pixel of linear
value v is light v x image_full_scale (2150) per channel, and the matrix
maps light to output by the 3 x 3 map that mode 1 gives flat frames of red,
green and blue light (`cmyg-simulate flat`): 16 / 4.0136423 = 3.986 times
the identity for the computed matrix (tools/scene.h), 4.512 times it, give
or take 3e-4, for the stored one. So only the spatial reconstruction
differs between the modes. A border of 4 pixels is left out. Figures per
image, pattern, matrix and mode:

  psnr     10 log10(peak^2 / mean square error), peak the largest value of
           the truth (not 65535: the frames use about a tenth of the range;
           the differences between modes are the same either way)
  psnr3x3  the same after the best least-squares 3 x 3 map of the mode's
           colours onto the truth: what is left is detail, not colour
  de2000   mean CIEDE2000 (skimage.color.deltaE_ciede2000) of the two,
           both scaled so white is 1, clipped to 0 .. 1, sRGB-encoded, Lab
  edge_fc  edge false colour: the mean of sqrt(da^2 + db^2) in Lab over the
           tenth of the pixels with the steepest truth (Sobel of L*): the
           colour a mode puts on edges, zipper included, where there is none

--noise adds sensor noise to the raw samples first, with a fixed seed:
photon shot noise of one electron a count (Poisson) and a read noise of 8
counts (normal), the 12-bit fields unpacked and packed again here.
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import numpy as np
import skimage.color
import skimage.data
import skimage.filters
import skimage.io

IMAGE_FULL_SCALE = 2150.0
FLAT_LIGHT = 2000
BORDER = 4
SKIMAGE_SET = ("astronaut", "chelsea", "coffee", "hubble_deep_field")
MODE_NAMES = {0: "none", 1: "simple", 2: "ccd.pdf", 3: "fine"}


def build_dir():
    here = pathlib.Path(__file__).resolve().parents[1]
    return pathlib.Path(os.environ.get("CMYG_BUILD_DIR") or here / "build").resolve()


def import_module(build):
    sys.path.insert(0, str(build / "python"))
    import cmyg2psd  # noqa: E402

    return cmyg2psd


def srgb_to_linear(c):
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(v):
    v = np.clip(v, 0.0, 1.0)
    return np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055)


def simulate(build, png, raw, pattern):
    """Renders png as the scene into raw; the geometry the frame needs."""
    out = subprocess.run([str(build / "cmyg-simulate"), f"-c:{pattern}", "image", str(png), str(raw)], check=True,
                         capture_output=True, text=True).stdout
    s = dict(re.findall(r"-(w|h|c|b0|n0|b1|n1):(\S+)", out))
    return dict(width=int(s["w"]), height=int(s["h"]), pattern=s["c"],
                fields=((int(s["b0"], 0), int(s["n0"])), (int(s["b1"], 0), int(s["n1"]))))


def matrix_map(cmyg2psd, build, tmp, lsq):
    """The output per unit of red, green and blue light with this matrix,
    as a 3 x 3 map (column: light), from mode 1 on flat frames."""
    switches = ["-w:16", "-h:16", "-c:YCGM", "-b0:0", "-n0:8", "-b1:192", "-n1:8"]
    geometry = dict(width=16, height=16, pattern="YCGM", fields=((0, 8), (192, 8)))
    raw = pathlib.Path(tmp) / "flat.raw"
    columns = []
    for light in ((FLAT_LIGHT, 0, 0), (0, FLAT_LIGHT, 0), (0, 0, FLAT_LIGHT)):
        subprocess.run([str(build / "cmyg-simulate"), *switches, "-l:{},{},{}".format(*light), "flat", str(raw)],
                       check=True, capture_output=True)
        out = cmyg2psd.convert(raw.read_bytes(), mode=1, lsq=lsq, **geometry)
        columns.append(out[8, 8].astype(np.float64) / FLAT_LIGHT)
    return np.stack(columns, axis=1)


def add_noise(raw, seed):
    """Shot noise of one electron a count and 8 counts of read noise on
    every 12-bit sample (two packed into three bytes, high bits first)."""
    packed = np.frombuffer(raw, dtype=np.uint8)
    usable = packed.size - packed.size % 3
    t = packed[:usable].reshape(-1, 3).astype(np.int64)
    pair = [t[:, 0] << 4 | t[:, 1] >> 4, (t[:, 1] & 0xF) << 8 | t[:, 2]]
    rng = np.random.default_rng(seed)
    noisy = [np.clip(np.rint(rng.poisson(s) + rng.normal(0.0, 8.0, s.size)), 0, 4095).astype(np.int64) for s in pair]
    a, b = noisy
    out = packed.copy()
    out[:usable] = np.stack([a >> 4, (a & 0xF) << 4 | b >> 8, b & 0xFF], axis=1).reshape(-1).astype(np.uint8)
    return out.tobytes()


def to_lab(rgb, scale):
    return skimage.color.rgb2lab(linear_to_srgb(rgb / scale))


def figures(out, truth, white):
    """psnr, psnr3x3, de2000, edge_fc of a mode's picture against the truth."""
    b = BORDER
    o = out[b:-b, b:-b].astype(np.float64)
    t = truth[b:-b, b:-b]
    peak = t.max()
    psnr = 10 * np.log10(peak**2 / np.mean((o - t) ** 2))
    a = np.concatenate([o.reshape(-1, 3), np.ones((o.size // 3, 1))], axis=1)
    fit, *_ = np.linalg.lstsq(a[:, :3], t.reshape(-1, 3), rcond=None)
    mapped = (a[:, :3] @ fit).reshape(t.shape)
    psnr3 = 10 * np.log10(peak**2 / np.mean((mapped - t) ** 2))
    lab_o, lab_t = to_lab(o, white), to_lab(t, white)
    de = float(np.mean(skimage.color.deltaE_ciede2000(lab_t, lab_o)))
    steep = skimage.filters.sobel(lab_t[..., 0])
    edges = steep >= np.quantile(steep, 0.9)
    chroma = np.hypot(lab_o[..., 1] - lab_t[..., 1], lab_o[..., 2] - lab_t[..., 2])
    return psnr, psnr3, de, float(chroma[edges].mean())


def load(name):
    if name in SKIMAGE_SET:
        return getattr(skimage.data, name)()
    return skimage.io.imread(name)


def run(images, modes, patterns, matrices, noise, build):
    cmyg2psd = import_module(build)
    rows = []
    with tempfile.TemporaryDirectory(dir=build) as tmp:
        maps = {m: matrix_map(cmyg2psd, build, tmp, m == "lsq") for m in matrices}
        for k, name in enumerate(images):
            picture = load(name)
            if picture.ndim == 2:
                picture = np.stack([picture] * 3, axis=-1)
            picture = picture[..., :3]
            if picture.dtype != np.uint8:
                picture = (picture / np.iinfo(picture.dtype).max * 255).round().astype(np.uint8)
            png = pathlib.Path(tmp) / f"scene{k}.png"
            raw = pathlib.Path(tmp) / f"scene{k}.raw"
            skimage.io.imsave(png, picture, check_contrast=False)
            light = srgb_to_linear(picture / 255.0) * IMAGE_FULL_SCALE
            label = pathlib.Path(name).stem
            for pattern in patterns:
                geometry = simulate(build, png, raw, pattern)
                data = raw.read_bytes()
                if noise:
                    data = add_noise(data, 20240101 + k)
                for matrix in matrices:
                    truth = light @ maps[matrix].T
                    # What this matrix makes of white, per channel.
                    white = maps[matrix].sum(axis=1) * IMAGE_FULL_SCALE
                    for mode in modes:
                        out = cmyg2psd.convert(data, mode=mode, lsq=matrix == "lsq", **geometry)
                        # A frame has an even width: an odd picture loses its last column.
                        rows.append((label, pattern, matrix, mode) +
                                    figures(out, truth[: out.shape[0], : out.shape[1]], white))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("images", nargs="*")
    parser.add_argument("--noise", action="store_true")
    parser.add_argument("--modes", default="0,1,2,3")
    parser.add_argument("--patterns", default="YCGM,GMYC")
    parser.add_argument("--matrices", default="computed,lsq")
    parser.add_argument("--markdown", action="store_true")
    args = parser.parse_args()
    modes = [int(m) for m in args.modes.split(",")]
    patterns = args.patterns.split(",")
    matrices = args.matrices.split(",")
    if any(m not in ("computed", "lsq") for m in matrices):
        parser.error("--matrices takes computed and lsq")
    rows = run(list(SKIMAGE_SET) + args.images, modes, patterns, matrices, args.noise, build_dir())
    if args.markdown:
        print("| image | pattern | matrix | mode | PSNR dB | PSNR 3x3 dB | mean dE2000 | edge false colour |")
        print("| --- | --- | --- | --- | ---: | ---: | ---: | ---: |")
        for r in rows:
            print(f"| {r[0]} | {r[1]} | {r[2]} | {r[3]} {MODE_NAMES[r[3]]} | {r[4]:.2f} | {r[5]:.2f} | {r[6]:.2f} "
                  f"| {r[7]:.2f} |")
    else:
        print(f"{'image':20} {'pattern':7} {'matrix':8} {'mode':10} {'psnr':>7} {'psnr3x3':>8} {'de2000':>7} "
              f"{'edge_fc':>8}")
        for r in rows:
            print(f"{r[0]:20} {r[1]:7} {r[2]:8} {r[3]} {MODE_NAMES[r[3]]:8} {r[4]:7.2f} {r[5]:8.2f} {r[6]:7.2f} "
                  f"{r[7]:8.2f}")
    # The gain of each mode over simple (mode 1), averaged over the images,
    # for each pattern and matrix.
    if 1 in modes:
        print()
        for pattern in patterns:
            for matrix in matrices:
                rs = [r for r in rows if r[1] == pattern and r[2] == matrix]
                base = {r[0]: r for r in rs if r[3] == 1}
                for mode in modes:
                    if mode == 1:
                        continue
                    gains = [r[4] - base[r[0]][4] for r in rs if r[3] == mode]
                    fitted = [r[5] - base[r[0]][5] for r in rs if r[3] == mode]
                    print(f"{pattern} {matrix:8} mode {mode} {MODE_NAMES[mode]}: psnr {np.mean(gains):+.2f} dB on "
                          f"average over simple, {min(gains):+.2f} dB at worst; psnr3x3 {np.mean(fitted):+.2f}, "
                          f"{min(fitted):+.2f} at worst")


if __name__ == "__main__":
    main()
