"""Calibration against ccdproc: the same mosaics and masters, calibrated by
subtract_bias, subtract_dark with the exposure scaling and flat_correct per
filter plane, agree with calibrate(), convert() and the program within one
count at every site."""

import subprocess

import numpy
import pytest
from conftest import CUSTOM, CUSTOM_SWITCHES, program, run_cmyg2psd

import cmyg2psd

ccdproc = pytest.importorskip("ccdproc", reason="ccdproc (Debian: python3-ccdproc) is the oracle of calibration")
from astropy import units  # noqa: E402
from astropy.io import fits  # noqa: E402
from astropy.nddata import CCDData  # noqa: E402

WIDTH, HEIGHT, PATTERN = CUSTOM["width"], CUSTOM["height"], CUSTOM["pattern"]
K = 2.5  # the frame's exposure over the dark's


def pack(plane):
    """The plane as a raw file of the CUSTOM geometry."""
    (offset0, rows0), (offset1, rows1) = CUSTOM["fields"]
    out = numpy.zeros(offset1 + rows1 * WIDTH * 3 // 2, numpy.uint8)
    for offset, rows in ((offset0, plane[0::2]), (offset1, plane[1::2])):
        s = rows.astype(numpy.uint32).reshape(-1, 2)
        groups = numpy.stack([s[:, 0] >> 4, ((s[:, 0] & 15) << 4) | (s[:, 1] >> 8), s[:, 1] & 255], axis=1)
        out[offset:offset + groups.size] = groups.astype(numpy.uint8).ravel()
    return out.tobytes()


@pytest.fixture(scope="module")
def masters():
    """Masters as a sensor makes them: a bias with a pattern, a dark above it
    with hot pixels, a vignetted flat with a spread per pixel, and a frame."""
    rng = numpy.random.default_rng(22)
    y, x = numpy.mgrid[0:HEIGHT, 0:WIDTH]
    bias = (180 + 8 * numpy.sin(x / 40) + rng.normal(0, 2, (HEIGHT, WIDTH))).astype(numpy.float32)
    dark = bias + rng.gamma(4, 6, (HEIGHT, WIDTH)).astype(numpy.float32)
    hot = rng.choice(WIDTH * HEIGHT, 40, replace=False)
    dark.flat[hot] += 900
    r2 = ((x - WIDTH / 2) ** 2 + (y - HEIGHT / 2) ** 2) / (WIDTH / 2) ** 2
    level = numpy.choose((y % 2) * 2 + x % 2, [2400, 1900, 2600, 2100])
    flat = (bias + level * (1 - 0.3 * r2) * rng.normal(1, 0.02, (HEIGHT, WIDTH))).astype(numpy.float32)
    light = rng.integers(300, 3000, (HEIGHT, WIDTH)).astype(numpy.uint16)
    return dict(bias=bias, dark=dark, flat=flat, light=light, hot=hot)


def by_ccdproc(light, bias, dark, flat, k):
    """ccdproc's calibration of the mosaic, each filter plane flat-corrected
    on its own, rounded and clamped as the program does."""
    adu = units.adu
    frame = CCDData(light.astype(numpy.float64), unit=adu)
    if bias is not None:
        frame = ccdproc.subtract_bias(frame, CCDData(bias.astype(numpy.float64), unit=adu))
    if dark is not None:
        d = CCDData(dark.astype(numpy.float64), unit=adu)
        if bias is not None:
            d = ccdproc.subtract_bias(d, CCDData(bias.astype(numpy.float64), unit=adu))
        frame = ccdproc.subtract_dark(frame, d, dark_exposure=1 * units.s, data_exposure=k * units.s,
                                      exposure_unit=units.s, scale=True)
    out = frame.data.copy()
    if flat is not None:
        f = flat.astype(numpy.float64) - (bias if bias is not None else 0)
        for dy in (0, 1):
            for dx in (0, 1):
                plane = CCDData(out[dy::2, dx::2], unit=adu)
                out[dy::2, dx::2] = ccdproc.flat_correct(plane, CCDData(f[dy::2, dx::2], unit=adu)).data
    rounded = numpy.sign(out) * numpy.floor(numpy.abs(out) + 0.5)
    return numpy.clip(rounded, 0, 4095).astype(numpy.int64)


def within_one(got, expected):
    diff = numpy.abs(got.astype(numpy.int64) - expected)
    assert diff.max() <= 1, f"{(diff > 1).sum()} sites off by more than one count, the worst by {diff.max()}"


@pytest.mark.parametrize("given", [("bias", "dark", "flat"), ("bias",), ("dark",), ("flat",), ("bias", "flat"),
                                   ("dark", "flat")], ids="+".join)
def test_calibrate_agrees_with_ccdproc(masters, given):
    chosen = {name: (masters[name] if name in given else None) for name in ("bias", "dark", "flat")}
    got = cmyg2psd.calibrate(masters["light"], pattern=PATTERN, dark_scale=K, **chosen)
    assert got.dtype == numpy.uint16 and got.shape == (HEIGHT, WIDTH)
    within_one(got, by_ccdproc(masters["light"], chosen["bias"], chosen["dark"], chosen["flat"], K))


def mode_0_mosaic(path):
    """The samples of mode 0's picture, which carries each sample in the
    channels its filter passes and 0 in the others."""
    with fits.open(path) as hdus:
        return hdus[0].data.max(axis=0)


@pytest.mark.parametrize("dark_form", ["raw", "fits16", "fits32"])
def test_the_program_with_master_files_agrees_with_ccdproc(masters, tmp_path, dark_form):
    light = tmp_path / "light.raw"
    light.write_bytes(pack(masters["light"]))
    fits.PrimaryHDU(masters["bias"]).writeto(tmp_path / "bias.fits")
    fits.PrimaryHDU(masters["flat"]).writeto(tmp_path / "flat.fits")
    # A raw frame holds whole counts, and so does a 16-bit FITS.
    dark = numpy.clip(numpy.round(masters["dark"]), 0, 4095)
    if dark_form == "raw":
        dark_file = tmp_path / "dark.raw"
        dark_file.write_bytes(pack(dark.astype(numpy.uint16)))
    else:
        dark_file = tmp_path / "dark.fits"
        fits.PrimaryHDU(dark.astype(numpy.uint16 if dark_form == "fits16" else numpy.float32)).writeto(dark_file)
    out = tmp_path / "calibrated.fits"
    run_cmyg2psd(*CUSTOM_SWITCHES, "-i:0", f"--bias={tmp_path / 'bias.fits'}", f"--dark={dark_file}",
                 f"--flat={tmp_path / 'flat.fits'}", f"--dark-scale={K}", light, out)
    got = mode_0_mosaic(out)
    within_one(got, by_ccdproc(masters["light"], masters["bias"], dark, masters["flat"], K))
    # The same samples as calibrate() gives.
    same = cmyg2psd.calibrate(masters["light"], pattern=PATTERN, bias=masters["bias"], dark=dark,
                              flat=masters["flat"], dark_scale=K)
    assert numpy.array_equal(got, same)


@pytest.mark.parametrize("form", [[], ["--compress=deflate"]], ids=["plain", "compressed"])
def test_the_calibrated_mosaic_agrees_with_ccdproc(masters, tmp_path, form):
    light = tmp_path / "light.raw"
    light.write_bytes(pack(masters["light"]))
    for name in ("bias", "dark", "flat"):
        fits.PrimaryHDU(masters[name]).writeto(tmp_path / f"{name}.fits")
    out = tmp_path / "mosaic.fits"
    run_cmyg2psd(*CUSTOM_SWITCHES, "--mosaic", *form,
                 *(f"--{n}={tmp_path / (n + '.fits')}" for n in ("bias", "dark", "flat")), f"--dark-scale={K}", light,
                 out)
    with fits.open(out) as hdus:
        got = hdus[1 if form else 0].data
    assert got.shape == (HEIGHT, WIDTH)
    within_one(got, by_ccdproc(masters["light"], masters["bias"], masters["dark"], masters["flat"], K))
    assert numpy.array_equal(got, cmyg2psd.calibrate(masters["light"], pattern=PATTERN, bias=masters["bias"],
                                                     dark=masters["dark"], flat=masters["flat"], dark_scale=K))
    # The record names the masters beside the mosaic's own settings.
    record = cmyg2psd.metadata(out)
    assert (record["cmyg:Mosaic"], record["CMYGBIAS"], record["CMYGFLAT"]) == (True, "bias.fits", "flat.fits")
    assert record.get("cmyg:Compression") == ("deflate" if form else None)
    # Hot pixels take rows around each band: the plane is calibrate()'s still.
    hot = tmp_path / "hot.fits"
    run_cmyg2psd(*CUSTOM_SWITCHES, "--mosaic", *form, f"--dark={tmp_path / 'dark.fits'}", "--hot-pixels=auto", light,
                 hot)
    with fits.open(hot) as hdus:
        assert numpy.array_equal(hdus[1 if form else 0].data,
                                 cmyg2psd.calibrate(masters["light"], pattern=PATTERN, dark=masters["dark"], hot="auto"))


@pytest.mark.parametrize("mode", [1, 3])
def test_convert_with_arrays_gives_the_pictures_of_convert_file_with_files(masters, tmp_path, mode):
    raw = pack(masters["light"])
    (tmp_path / "light.raw").write_bytes(raw)
    for name in ("bias", "dark", "flat"):
        fits.PrimaryHDU(masters[name]).writeto(tmp_path / f"{name}.fits")
    hot = [(int(i % WIDTH), int(i // WIDTH)) for i in masters["hot"][:10]]
    (tmp_path / "hot.txt").write_text("".join(f"{x} {y}\n" for x, y in hot))
    in_memory = cmyg2psd.convert(raw, mode=mode, **CUSTOM, bias=masters["bias"], dark=masters["dark"],
                                 flat=masters["flat"], dark_scale=K, hot=hot)
    out = cmyg2psd.convert_file(tmp_path / "light.raw", tmp_path / "out.fits", mode=mode, **CUSTOM,
                                bias=tmp_path / "bias.fits", dark=tmp_path / "dark.fits", flat=tmp_path / "flat.fits",
                                dark_scale=K, hot=tmp_path / "hot.txt")
    with fits.open(out) as hdus:
        assert numpy.array_equal(numpy.moveaxis(hdus[0].data, 0, -1), in_memory)
    plain = cmyg2psd.convert(raw, mode=mode, **CUSTOM)
    assert not numpy.array_equal(plain, in_memory)


def test_auto_fills_every_hot_pixel_of_the_dark(masters):
    # A flat field: after calibration every site of a filter lies near its
    # level, hot ones included, once they are filled.
    rng = numpy.random.default_rng(5)
    light = (masters["dark"] + 1000 + rng.normal(0, 3, (HEIGHT, WIDTH))).clip(0, 4095).astype(numpy.uint16)
    light.flat[masters["hot"]] = 4095
    got = cmyg2psd.calibrate(light, pattern=PATTERN, bias=masters["bias"], dark=masters["dark"], hot="auto")
    assert numpy.abs(got.astype(int) - 1000).max() < 25


def test_refusals_name_the_master(masters, tmp_path):
    light = masters["light"]
    with pytest.raises(ValueError, match=r"bias must have the frame's shape \(481, 640\), not \(2, 2\)"):
        cmyg2psd.calibrate(light, pattern=PATTERN, bias=numpy.zeros((2, 2)))
    with pytest.raises(ValueError, match=r'"flat" - is zero or negative at column 0, row 0'):
        cmyg2psd.calibrate(light, pattern=PATTERN, flat=numpy.zeros((HEIGHT, WIDTH)))
    with pytest.raises(ValueError, match=r'"hot pixels" - auto needs a dark master'):
        cmyg2psd.calibrate(light, pattern=PATTERN, hot="auto")
    with pytest.raises(ValueError, match="pattern is needed"):
        cmyg2psd.calibrate(light)
    (tmp_path / "light.raw").write_bytes(pack(light))
    (tmp_path / "hot.txt").write_text("1 1\n640 0\n")
    out = tmp_path / "out.psd"
    with pytest.raises(ValueError, match=r'hot.txt" - line 2: pixel 640 0 lies outside the frame of 640 x 481'):
        cmyg2psd.convert_file(tmp_path / "light.raw", out, **CUSTOM, hot=tmp_path / "hot.txt")
    with pytest.raises(ValueError, match=r'absent.fits" - can not open: No such file or directory'):
        cmyg2psd.convert_file(tmp_path / "light.raw", out, **CUSTOM, dark=tmp_path / "absent.fits")
    assert not out.exists()
    done = subprocess.run([program("cmyg2psd"), *CUSTOM_SWITCHES, f"--flat={tmp_path / 'hot.txt'}",
                           tmp_path / "light.raw", out], capture_output=True, text=True)
    assert done.returncode == 0 and "hot.txt\" - is a raw frame of" in done.stdout
    assert not out.exists()
