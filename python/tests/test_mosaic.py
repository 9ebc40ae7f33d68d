"""--mosaic writes the sample plane itself, and --compress=deflate compresses
TIFF and FITS losslessly: each read back by an independent reader and held
against an unpacking of the raw bytes written here."""

import shutil
import subprocess

import numpy
import pytest
from conftest import CUSTOM, CUSTOM_SWITCHES, in_ci, program, run_cmyg2psd

import cmyg2psd

# The custom frame with fields too short for it: rows 400 to 480 of field
# 0 (the even ones) are reached by no field.
SHORT = dict(CUSTOM, fields=((16, 200), (232000, 240)))
SHORT_SWITCHES = ["-w:640", "-h:481", "-c:MYCG", "-b0:16", "-n0:200", "-b1:232000", "-n1:240"]
# (raw frame, geometry for mosaic(), switches)
GEOMETRY = {
    "chart": ("chart", {}, []),
    "gradient": ("gradient", {}, []),
    "custom": ("custom", CUSTOM, CUSTOM_SWITCHES),
    "short": ("custom", SHORT, SHORT_SWITCHES),
}
# The built-in geometries by file size: width, height, pattern, fields.
BUILT_IN = {
    2940928: (1616, 1204, "YCGM", ((0, 602), (0x167000, 602))),
    5865472: (2288, 1708, "GMYC", ((0, 854), (0x2CC000, 854))),
}


def unpack(raw, width, height, fields):
    """The sample plane from the packed fields: two 12-bit samples in three
    bytes, A = b0 * 16 + b1 >> 4, B = (b1 & 15) * 256 + b2; row k of field i
    is plane row 2k + i; rows no field reaches hold 0."""
    plane = numpy.zeros((height, width), numpy.uint16)
    for i, (offset, rows) in enumerate(fields):
        count = rows * width * 3 // 2
        groups = numpy.frombuffer(raw, numpy.uint8, count, offset).reshape(-1, 3).astype(numpy.uint16)
        samples = numpy.empty(groups.shape[0] * 2, numpy.uint16)
        samples[0::2] = groups[:, 0] * 16 + (groups[:, 1] >> 4)
        samples[1::2] = (groups[:, 1] & 15) * 256 + groups[:, 2]
        plane[i::2][:rows] = samples.reshape(rows, width)
    return plane


def expected(frames, name):
    frame, geometry, _ = GEOMETRY[name]
    raw = frames[frame].read_bytes()
    if geometry:
        return unpack(raw, geometry["width"], geometry["height"], geometry["fields"])
    width, height, _, fields = BUILT_IN[len(raw)]
    return unpack(raw, width, height, fields)


def needs(tool, package):
    if shutil.which(tool):
        return
    if in_ci():
        pytest.fail(f"{tool} is missing (Debian package {package}), and CI must run every reader")
    pytest.skip(f"{tool} is missing (Debian package {package})")


@pytest.mark.parametrize("threads", [0, 1])
@pytest.mark.parametrize("name", list(GEOMETRY))
def test_mosaic_is_the_unpacked_plane_with_the_settled_pattern(frames, name, threads):
    frame, geometry, _ = GEOMETRY[name]
    plane, pattern = cmyg2psd.mosaic(frames[frame].read_bytes(), threads=threads, **geometry)
    want = expected(frames, name)
    assert plane.dtype == numpy.uint16 and plane.shape == want.shape and plane.flags.c_contiguous
    assert numpy.array_equal(plane, want)
    assert pattern == (geometry["pattern"] if geometry else BUILT_IN[frames[frame].stat().st_size][2])
    if name == "short":
        assert not plane[400::2].any() and plane[:400].any(axis=1).all() and plane[1::2].any(axis=1).all()


def test_mosaic_refuses_what_convert_refuses(frames):
    raw = frames["custom"].read_bytes()
    with pytest.raises(ValueError, match="invalid cfa_pattern"):
        cmyg2psd.mosaic(raw, **dict(CUSTOM, pattern="YCGX"))
    with pytest.raises(ValueError, match="can not read ccd data"):
        cmyg2psd.mosaic(raw[:-1000], **CUSTOM)
    with pytest.raises(ValueError, match="unknown raw width"):
        cmyg2psd.mosaic(b"\0" * 12)
    with pytest.raises(TypeError):
        cmyg2psd.mosaic("not bytes")


def read_fits(path):
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(path) as hdus:
        image = next(h for h in hdus if h.data is not None)
        return image.header, numpy.asarray(image.data)


def read_tiff(path):
    tifffile = pytest.importorskip("tifffile")
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        return page, page.asarray()


def read_png(path):
    needs("pngcheck", "pngcheck")
    done = subprocess.run(["pngcheck", path], capture_output=True, text=True)
    assert done.returncode == 0 and "16-bit grayscale" in done.stdout, done.stdout
    image = pytest.importorskip("PIL.Image")
    with image.open(path) as picture:
        return numpy.array(picture).astype(numpy.uint16)


def magick_grey(path, width, height):
    """ImageMagick's own decoding: 16-bit grey samples, little-endian."""
    needs("convert", "imagemagick")
    done = subprocess.run(["convert", str(path), "-depth", "16", "-endian", "LSB", "gray:-"], capture_output=True)
    assert done.returncode == 0, done.stderr
    return numpy.frombuffer(done.stdout, "<u2").reshape(height, width)


@pytest.mark.parametrize("name", list(GEOMETRY))
def test_every_grey_format_holds_the_unpacked_plane(frames, tmp_path, name):
    frame, _, switches = GEOMETRY[name]
    want = expected(frames, name)
    height, width = want.shape
    for ending in ("fits", "tif", "png", "psd"):
        run_cmyg2psd("--mosaic", "-i:2", *switches, frames[frame], tmp_path / f"m.{ending}")
    header, data = read_fits(tmp_path / "m.fits")
    assert (header["NAXIS"], header["NAXIS1"], header["NAXIS2"], header["BITPIX"]) == (2, width, height, 16)
    assert (header["BZERO"], header["BSCALE"]) == (32768, 1)
    assert data.dtype == numpy.uint16 and numpy.array_equal(data, want)
    page, data = read_tiff(tmp_path / "m.tif")
    assert (page.photometric, page.samplesperpixel, page.bitspersample) == (1, 1, 16)
    assert numpy.array_equal(data, want)
    assert numpy.array_equal(read_png(tmp_path / "m.png"), want)
    psd = (tmp_path / "m.psd").read_bytes()
    # One channel of 16 bits in colour mode 1, grayscale.
    assert psd[12:14] == b"\0\1" and psd[22:26] == b"\0\x10\0\1"
    assert numpy.array_equal(magick_grey(tmp_path / "m.psd", width, height), want)
    assert numpy.array_equal(magick_grey(tmp_path / "m.tif", width, height), want)


def test_the_mosaic_fits_passes_fitsverify(frames, tmp_path):
    needs("fitsverify", "fitsverify")
    for name in ("chart", "short"):
        frame, _, switches = GEOMETRY[name]
        out = tmp_path / f"{name}.fits"
        run_cmyg2psd("--mosaic", *switches, frames[frame], out)
        done = subprocess.run(["fitsverify", out], capture_output=True, text=True)
        assert done.returncode == 0 and "0 warning(s) and 0 error(s)" in done.stdout, done.stdout


@pytest.mark.parametrize("ending", ["fits", "tif", "png", "psd"])
@pytest.mark.parametrize("form", [["--mosaic"], ["--mosaic", "--compress=deflate"], ["--compress=deflate"]])
def test_a_pipe_gets_the_files_bytes(frames, tmp_path, ending, form):
    if "--compress=deflate" in form and ending in ("png", "psd"):
        return
    out = tmp_path / f"frame.{ending}"
    run_cmyg2psd(*form, *CUSTOM_SWITCHES, frames["custom"], out)
    for threads in ("--threads=1", "--threads=0"):
        piped = subprocess.run([program("cmyg2psd"), *form, threads, f"--format={ending}", *CUSTOM_SWITCHES,
                                frames["custom"], "/dev/stdout"], capture_output=True)
        assert piped.returncode == 1, piped.stderr
        assert piped.stdout == out.read_bytes()


@pytest.mark.parametrize(
    "switches, words",
    [
        (["--mosaic", "--format=jpeg"], "--mosaic writes one 16-bit linear channel"),
        (["--mosaic", "--render=display"], "--mosaic writes one 16-bit linear channel"),
        (["--mosaic", "--render=display", "--depth=8", "--format=png"], "--mosaic writes one 16-bit linear channel"),
        (["--compress=deflate", "--format=png"], "--compress=deflate is for TIFF and FITS only"),
        (["--compress=deflate"], "--compress=deflate is for TIFF and FITS only"),
        (["--mosaic", "-c:YCGX", "--format=tiff"], "invalid cfa_pattern"),
    ],
)
def test_what_cannot_be_written_is_refused_before_any_output(frames, tmp_path, switches, words):
    out = tmp_path / "picture"
    done = subprocess.run([program("cmyg2psd"), *switches, frames["chart"], out], capture_output=True, text=True)
    assert done.returncode != 1
    assert f"error: {words}" in done.stdout
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("value", ["--compress", "--compress=", "--compress=zip", "--mosaic=1"])
def test_a_bad_value_ends_the_run(frames, tmp_path, value):
    done = subprocess.run([program("cmyg2psd"), value, frames["chart"], tmp_path / "x.tif"], capture_output=True,
                          text=True)
    assert done.returncode != 1
    assert list(tmp_path.iterdir()) == []


def test_convert_file_writes_the_mosaic_and_refuses_what_the_program_refuses(frames, tmp_path):
    want = expected(frames, "short")
    out = cmyg2psd.convert_file(frames["custom"], tmp_path / "m.tif", mosaic=True, compress="deflate", **SHORT)
    assert numpy.array_equal(read_tiff(out)[1], want)
    with pytest.raises(ValueError, match="--mosaic writes one 16-bit linear channel"):
        cmyg2psd.convert_file(frames["custom"], tmp_path / "m.jpg", mosaic=True, **SHORT)
    with pytest.raises(ValueError, match="--compress=deflate is for TIFF and FITS only"):
        cmyg2psd.convert_file(frames["custom"], tmp_path / "m.png", compress="deflate", **SHORT)
    with pytest.raises(ValueError, match="compress must be"):
        cmyg2psd.convert_file(frames["custom"], tmp_path / "m.tif", compress="zip", **SHORT)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.tif"]


# (switches, what tifffile gives: photometric, samples a pixel, bits)
TIFF_FORMS = [
    pytest.param(["-i:1"], (2, 3, 16), id="rgb16"),
    pytest.param(["-i:1", "--render=display", "--depth=8"], (2, 3, 8), id="display8"),
    pytest.param(["--mosaic"], (1, 1, 16), id="mosaic"),
]


@pytest.mark.parametrize("form, shape", TIFF_FORMS)
@pytest.mark.parametrize("name", ["chart", "gradient", "short"])
def test_a_deflate_tiff_decodes_to_the_plain_ones_samples(frames, tmp_path, name, form, shape):
    frame, _, switches = GEOMETRY[name]
    plain, packed = tmp_path / "plain.tif", tmp_path / "packed.tif"
    run_cmyg2psd(*form, *switches, frames[frame], plain)
    run_cmyg2psd(*form, "--compress=deflate", *switches, frames[frame], packed)
    needs("tiffinfo", "libtiff-tools")
    info = subprocess.run(["tiffinfo", packed], capture_output=True, text=True).stdout
    assert "Compression Scheme: AdobeDeflate" in info, info
    page, samples = read_tiff(packed)
    assert (page.photometric, page.samplesperpixel, page.bitspersample) == shape
    assert page.compression == 8
    assert numpy.array_equal(samples, read_tiff(plain)[1])
    assert packed.stat().st_size < plain.stat().st_size
    needs("convert", "imagemagick")
    decoded = [subprocess.run(["convert", str(p), "-depth", "16", "rgb:-"], capture_output=True).stdout
               for p in (plain, packed)]
    assert decoded[0] and decoded[0] == decoded[1]


FITS_FORMS = [
    pytest.param(["-i:1"], 3, 16, id="rgb16"),
    pytest.param(["-i:3", "--render=display", "--depth=8"], 3, 8, id="display8"),
    pytest.param(["--mosaic"], 1, 16, id="mosaic"),
]


@pytest.mark.parametrize("form, planes, bits", FITS_FORMS)
@pytest.mark.parametrize("name", ["chart", "gradient", "short"])
def test_a_compressed_fits_passes_fitsverify_and_holds_the_plain_ones_samples(frames, tmp_path, name, form, planes,
                                                                               bits):
    frame, _, switches = GEOMETRY[name]
    plain, packed = tmp_path / "plain.fits", tmp_path / "packed.fits"
    run_cmyg2psd(*form, *switches, frames[frame], plain)
    run_cmyg2psd(*form, "--compress=deflate", *switches, frames[frame], packed)
    needs("fitsverify", "fitsverify")
    done = subprocess.run(["fitsverify", packed], capture_output=True, text=True)
    assert done.returncode == 0 and "0 warning(s) and 0 error(s)" in done.stdout, done.stdout
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(packed) as hdus:
        assert len(hdus) == 2 and isinstance(hdus[1], fits.CompImageHDU)
        header = hdus[1].header
        assert hdus[1]._header["ZCMPTYPE"] == "RICE_1"
        assert header["NAXIS"] == (2 if planes == 1 else 3) and header["BITPIX"] == bits
        assert header["ROWORDER"] == "TOP-DOWN" and header["CREATOR"] == "cmyg2psd " + cmyg2psd.__version__
        samples = numpy.asarray(hdus[1].data)
    plain_header, want = read_fits(plain)
    assert samples.dtype == want.dtype and numpy.array_equal(samples, want)
    if name == "short" and planes == 1:
        assert numpy.array_equal(samples, expected(frames, "short"))
    assert packed.stat().st_size % 2880 == 0 and packed.stat().st_size < plain.stat().st_size


@pytest.mark.parametrize("form", [["-i:1"], ["--mosaic"]])
def test_incompressible_strips_decode_too(tmp_path, form):
    """Random samples, which the strips' run-length strategy takes."""
    raw = tmp_path / "random.raw"
    raw.write_bytes(numpy.random.default_rng(7).integers(0, 256, 2940928, numpy.uint8).tobytes())
    plain, packed = tmp_path / "plain.tif", tmp_path / "packed.tif"
    run_cmyg2psd(*form, raw, plain)
    run_cmyg2psd(*form, "--compress=deflate", raw, packed)
    assert numpy.array_equal(read_tiff(packed)[1], read_tiff(plain)[1])
    if form == ["--mosaic"]:
        assert numpy.array_equal(read_tiff(packed)[1], unpack(raw.read_bytes(), 1616, 1204, BUILT_IN[2940928][3]))
