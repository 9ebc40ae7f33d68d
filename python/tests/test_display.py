"""The display rendering, judged by outside readers: the chart's greys come
out neutral and in order under daylight and under incandescent light, the
clipped white is white, a photograph seen through the sensor comes back
close to itself, and the files carry the sRGB profile and markings.

The sRGB and CIELAB values are computed here with the standard formulas,
not with the program's code."""

import struct
import subprocess
import zlib

import numpy
import png
import pytest
from PIL import Image

import cmyg2psd
from conftest import program

GREYS = ["dark grey", "grey 150", "grey 400", "grey 800", "grey 1400", "near-clipping white"]


def simulate(*args):
    done = subprocess.run([program("cmyg-simulate"), *map(str, args)], capture_output=True, text=True, check=True)
    return done.stdout


def convert(*args):
    done = subprocess.run([program("cmyg2psd"), *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 1, done.stdout + done.stderr
    return done.stdout


def patches(switches=()):
    """Name -> (x0, y0, x1, y1) of the chart's patches."""
    found = {}
    for line in simulate(*switches, "--patches").splitlines():
        if line.startswith("#"):
            continue
        f = line.split()
        found[" ".join(f[15:])] = tuple(int(v) for v in f[1:5])
    return found


def read_png8(path):
    width, height, rows, info = png.Reader(filename=str(path)).asRGB8()
    return numpy.vstack([numpy.frombuffer(bytes(r), numpy.uint8) for r in rows]).reshape(height, width, 3), info


def srgb_to_linear(c):
    c = numpy.asarray(c, float)
    return numpy.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def lab_of_srgb(rgb8):
    """CIELAB (D65) of sRGB values 0..255."""
    lin = srgb_to_linear(numpy.asarray(rgb8, float) / 255.0)
    m = numpy.array([[0.4124564, 0.3575761, 0.1804375], [0.2126729, 0.7151522, 0.0721750],
                     [0.0193339, 0.1191920, 0.9503041]])
    xyz = lin @ m.T / numpy.array([0.95047, 1.0, 1.08883])
    d = 6 / 29
    f = numpy.where(xyz > d ** 3, numpy.cbrt(xyz), xyz / (3 * d * d) + 4 / 29)
    return numpy.stack([116 * f[..., 1] - 16, 500 * (f[..., 0] - f[..., 1]), 200 * (f[..., 1] - f[..., 2])], -1)


def patch_mean(picture, rect):
    x0, y0, x1, y1 = rect
    # Away from the edges, where the interpolation mixes in the surround.
    return picture[y0 + 8:y1 - 8, x0 + 8:x1 - 8].reshape(-1, 3).astype(float).mean(0)


def grey_table(tmp_path, illuminant, mode):
    raw = tmp_path / f"chart-{illuminant}.raw"
    if not raw.exists():
        simulate(f"--illuminant={illuminant}", "chart", raw)
    out = tmp_path / f"chart-{illuminant}-{mode}.png"
    convert(f"-i:{mode}", "--render=display", "--depth=8", raw, out)
    picture, _ = read_png8(out)
    rects = patches()
    labs = {name: lab_of_srgb(patch_mean(picture, rects[name])) for name in GREYS}
    clipped = patch_mean(picture, rects["clipped white"])
    return labs, clipped


@pytest.mark.parametrize("illuminant, mode, most_chroma", [
    ("D65", 1, 2.0), ("A", 1, 3.0),
    # ccd.pdf's fixed formulas are not the filter model's inverse; with the
    # white balance its greys are as neutral (measured: at most 0.7 and 0.7).
    ("D65", 2, 2.0), ("A", 2, 3.0),
])
def test_the_charts_greys_are_neutral_and_in_order_and_clipped_white_is_white(tmp_path, illuminant, mode,
                                                                              most_chroma):
    labs, clipped = grey_table(tmp_path, illuminant, mode)
    lightness = [labs[name][0] for name in GREYS]
    assert lightness == sorted(lightness) and len(set(lightness)) == len(lightness), lightness
    for name in GREYS:
        chroma = float(numpy.hypot(labs[name][1], labs[name][2]))
        assert chroma <= most_chroma, f"{name}: L*a*b* {labs[name]}"
    assert numpy.all(clipped >= 253), clipped


def test_the_mosaic_keeps_the_greys_in_order(tmp_path):
    labs, clipped = grey_table(tmp_path, "D65", 0)
    lightness = [labs[name][0] for name in GREYS]
    assert lightness == sorted(lightness), lightness
    assert numpy.all(clipped >= 253), clipped


def icc_tags(profile):
    """Tag signature -> bytes of an ICC profile."""
    count = struct.unpack(">I", profile[128:132])[0]
    tags = {}
    for k in range(count):
        sig, offset, size = struct.unpack(">4sII", profile[132 + 12 * k:144 + 12 * k])
        tags[sig.decode("latin-1")] = profile[offset:offset + size]
    return tags


def assert_srgb(profile):
    """The sRGB curve (a parametric curve of exponent 2.4) and primaries."""
    tags = icc_tags(profile)
    trc = tags["rTRC"]
    assert trc[:4] == b"para", trc[:4]
    gamma = struct.unpack(">i", trc[12:16])[0] / 65536
    assert abs(gamma - 2.4) < 1e-3
    red = struct.unpack(">3i", tags["rXYZ"][8:20])
    # sRGB's red, adapted to D50 as ICC profiles hold it.
    assert numpy.allclose(numpy.array(red) / 65536, [0.4361, 0.2225, 0.0139], atol=2e-3), red


def png_chunks(path):
    data = path.read_bytes()
    at, chunks = 8, {}
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunks.setdefault(kind.decode(), []).append(data[at + 8:at + 8 + length])
        at += 12 + length
    return chunks


def test_a_display_png_is_valid_and_says_srgb(tmp_path, frames):
    for depth in (8, 16):
        out = tmp_path / f"chart-{depth}.png"
        convert("-i:1", "--render=display", f"--depth={depth}", frames["chart"], out)
        checked = subprocess.run(["pngcheck", "-v", out], capture_output=True, text=True)
        assert checked.returncode == 0, checked.stdout
        chunks = png_chunks(out)
        assert "sRGB" not in chunks
        assert struct.unpack(">I", chunks["gAMA"][0])[0] == 45455
        name, rest = chunks["iCCP"][0].split(b"\0", 1)
        assert_srgb(zlib.decompress(rest[1:]))
        assert struct.unpack(">B", chunks["IHDR"][0][8:9])[0] == depth


def test_a_jpeg_opens_in_djpeg_and_imagemagick_with_the_srgb_profile(tmp_path, frames):
    out = tmp_path / "chart.jpg"
    convert("-i:1", frames["chart"], out)
    assert out.read_bytes()[:3] == b"\xff\xd8\xff"
    decoded = subprocess.run(["djpeg", "-pnm", out], capture_output=True)
    assert decoded.returncode == 0 and decoded.stdout.startswith(b"P6\n1616 1204\n255\n"), decoded.stderr
    info = subprocess.run(["identify", "-format", "%m %w %h %z", out], capture_output=True, text=True)
    assert info.stdout == "JPEG 1616 1204 8", info.stderr
    profile = Image.open(out).info["icc_profile"]
    assert_srgb(profile)
    # The same rendering as an 8-bit PNG, within JPEG's loss.
    lossless = tmp_path / "chart.png"
    convert("-i:1", "--render=display", "--depth=8", frames["chart"], lossless)
    a = numpy.asarray(Image.open(out).convert("RGB"), float)
    b, _ = read_png8(lossless)
    assert numpy.abs(a - b).mean() < 2.0


def test_python_gives_the_command_lines_display_samples(tmp_path, frames):
    raw = frames["chart"].read_bytes()
    for mode in (0, 1, 2):
        out = tmp_path / f"py-{mode}.png"
        convert(f"-i:{mode}", "--render=display", "--depth=8", frames["chart"], out)
        picture, _ = read_png8(out)
        mine = cmyg2psd.convert(raw, mode=mode, render="display", depth=8)
        assert mine.dtype == numpy.uint8
        assert numpy.array_equal(mine, picture)
    sixteen = cmyg2psd.convert(raw, mode=1, render="display", white_balance=(1.1, 1.0, 0.9), exposure=1.5)
    out = tmp_path / "py16.tif"
    convert("-i:1", "--render=display", "--white-balance=1.1,1.0,0.9", "--exposure=1.5", frames["chart"], out)
    import tifffile
    assert numpy.array_equal(tifffile.imread(out), sixteen)


def test_render_display_balances_an_array_as_the_conversion_does(frames):
    raw = frames["chart"].read_bytes()
    linear = cmyg2psd.convert(raw, mode=1)
    before = linear.copy()
    shown = cmyg2psd.render_display(linear, depth=8)
    assert numpy.array_equal(linear, before)
    rendered = cmyg2psd.convert(raw, mode=1, render="display", depth=8)
    # The same away from the highlights, which an array cannot tell.
    rects = patches()
    for name in GREYS[:5]:
        assert numpy.abs(patch_mean(shown, rects[name]) - patch_mean(rendered, rects[name])).max() <= 2


def delta_e_2000(lab1, lab2):
    from skimage.color import deltaE_ciede2000
    return deltaE_ciede2000(lab1, lab2)


@pytest.mark.parametrize("name", ["astronaut", "coffee"])
def test_a_photograph_through_the_sensor_comes_back_close(tmp_path, name):
    import skimage.data
    original = getattr(skimage.data, name)()[:, : getattr(skimage.data, name)().shape[1] // 2 * 2]
    source = tmp_path / f"{name}.png"
    Image.fromarray(original).save(source)
    raw = tmp_path / f"{name}.raw"
    said = simulate("image", source, raw)
    switches = said.split("reads it with ", 1)[1].split()
    out = tmp_path / f"{name}-back.png"
    convert(*switches, "-i:1", "--render=display", "--depth=8", raw, out)
    back, _ = read_png8(out)
    assert back.shape == original.shape
    # Exposure matched: the picture's linear light scaled to the original's
    # mean luminance, then both to CIELAB.
    weights = numpy.array([0.2126, 0.7152, 0.0722])
    lin_o = srgb_to_linear(original / 255.0)
    lin_b = srgb_to_linear(back / 255.0)
    lin_b = numpy.clip(lin_b * (lin_o @ weights).mean() / (lin_b @ weights).mean(), 0, 1)
    to_srgb = lambda l: numpy.where(l <= 0.0031308, 12.92 * l, 1.055 * l ** (1 / 2.4) - 0.055) * 255
    border = 4
    de = delta_e_2000(lab_of_srgb(original)[border:-border, border:-border],
                      lab_of_srgb(to_srgb(lin_b))[border:-border, border:-border])
    print(f"{name}: mean CIEDE2000 {de.mean():.2f}")
    assert de.mean() < 8.0


@pytest.mark.parametrize("threads", [1, 8])
def test_a_jpeg_of_bands_decodes_as_one_encoder_would_give_it(tmp_path, frames, threads):
    # The bands are compressed apart and joined with restart markers; the
    # picture must decode to exactly the pixels of Pillow's encoding of the
    # same rendering, at the same quality and subsampling, in one piece.
    import io
    lossless = tmp_path / "chart.png"
    convert("-i:1", "--render=display", "--depth=8", frames["chart"], lossless)
    ours = tmp_path / "chart.jpg"
    convert("-i:1", f"--threads={threads}", frames["chart"], ours)
    data = ours.read_bytes()
    assert data.count(b"\xff\xdd") == 1 and b"\xff\xd0" in data  # a restart interval, and restarts
    buffer = io.BytesIO()
    Image.open(lossless).convert("RGB").save(buffer, "JPEG", quality=92, subsampling=2, optimize=False)
    buffer.seek(0)
    assert numpy.array_equal(numpy.asarray(Image.open(ours)), numpy.asarray(Image.open(buffer)))
