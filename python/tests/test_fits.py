"""FITS pictures, as fitsverify and astropy read them, hold the samples of convert."""

import subprocess

import numpy
import pytest
from conftest import CUSTOM, CUSTOM_SWITCHES, program, run_cmyg2psd

import cmyg2psd

fits = pytest.importorskip("astropy.io.fits")

GEOMETRY = {"chart": ({}, []), "gradient": ({}, []), "custom": (CUSTOM, CUSTOM_SWITCHES)}
# (switches, convert's keywords, BITPIX, CMYGREND)
FORMS = [
    pytest.param([], {}, 16, "linear", id="linear16"),
    pytest.param(["--render=display"], {"render": "display"}, 16, "display", id="display16"),
    pytest.param(["--render=display", "--depth=8"], {"render": "display", "depth": 8}, 8, "display", id="display8"),
]


def fitsverify(path):
    done = subprocess.run(["fitsverify", path], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "0 warning(s) and 0 error(s)" in done.stdout, done.stdout


@pytest.mark.parametrize("form, keywords, bitpix, rendering", FORMS)
@pytest.mark.parametrize("frame", ["chart", "gradient", "custom"])
def test_fitsverify_passes_and_the_header_says_what_the_cube_holds(frames, tmp_path, frame, form, keywords, bitpix,
                                                                    rendering):
    geometry, switches = GEOMETRY[frame]
    out = tmp_path / "frame.fits"
    run_cmyg2psd("-i:1", *switches, *form, frames[frame], out)
    fitsverify(out)
    size = out.stat().st_size
    assert size % 2880 == 0
    with fits.open(out) as hdus:
        assert len(hdus) == 1
        header = hdus[0].header
        rgb = cmyg2psd.convert(frames[frame].read_bytes(), mode=1, **geometry, **keywords)
        height, width = rgb.shape[:2]
        assert (header["NAXIS"], header["NAXIS1"], header["NAXIS2"], header["NAXIS3"]) == (3, width, height, 3)
        assert header["BITPIX"] == bitpix
        if bitpix == 16:
            assert (header["BZERO"], header["BSCALE"]) == (32768, 1)
        else:
            assert "BZERO" not in header
        assert header["ROWORDER"] == "TOP-DOWN"
        assert header["CMYGREND"] == rendering
        assert header["CREATOR"] == "cmyg2psd " + cmyg2psd.__version__
        assert "BAYERPAT" not in header
        # The data unit is the cube and its zero padding, nothing more.
        planes = width * height * 3 * (bitpix // 8)
        header_bytes = len(header.tostring())
        assert size == header_bytes + planes + (-planes) % 2880
        assert out.read_bytes()[header_bytes + planes:] == bytes((-planes) % 2880)


@pytest.mark.parametrize("form, keywords, bitpix, rendering", FORMS)
@pytest.mark.parametrize("mode", [0, 1, 2])
@pytest.mark.parametrize("frame", ["chart", "gradient", "custom"])
def test_astropy_reads_the_samples_of_convert(frames, tmp_path, frame, mode, form, keywords, bitpix, rendering):
    geometry, switches = GEOMETRY[frame]
    out = tmp_path / "frame.fit"
    run_cmyg2psd(f"-i:{mode}", *switches, *form, frames[frame], out)
    expected = cmyg2psd.convert(frames[frame].read_bytes(), mode=mode, **geometry, **keywords)
    with fits.open(out) as hdus:
        cube = hdus[0].data
    assert cube.dtype == (numpy.uint16 if bitpix == 16 else numpy.uint8)
    # Plane-major, the first row the picture's top.
    assert numpy.array_equal(numpy.moveaxis(cube, 0, -1), expected)


@pytest.mark.parametrize("form", [f.values[0] for f in FORMS], ids=[f.id for f in FORMS])
@pytest.mark.parametrize("frame", ["chart", "custom"])
@pytest.mark.parametrize("threads", ["--threads=1", "--threads=0"])
def test_a_fits_to_a_pipe_is_the_file(frames, tmp_path, frame, form, threads):
    switches = GEOMETRY[frame][1]
    out = tmp_path / "frame.fts"
    run_cmyg2psd("-i:2", *switches, *form, frames[frame], out)
    piped = subprocess.run([program("cmyg2psd"), "-i:2", threads, "--format=fits", *switches, *form, frames[frame],
                            "/dev/stdout"], capture_output=True)
    assert piped.returncode == 1, piped.stderr
    assert piped.stdout == out.read_bytes()


def test_an_existing_fits_is_replaced_and_anything_else_refused(frames, tmp_path):
    first, second = tmp_path / "first.fits", tmp_path / "second.fits"
    run_cmyg2psd("-i:1", frames["chart"], first)
    run_cmyg2psd("-i:0", frames["chart"], second)
    assert first.read_bytes() != second.read_bytes()
    # A FITS holding another picture is replaced by this one.
    run_cmyg2psd("-i:1", frames["chart"], second)
    assert second.read_bytes() == first.read_bytes()
    # Less than the nine bytes of the signature is no FITS.
    for held in (b"SIMPLE  T", b"SIMPLE  ", b"notes\n"):
        other = tmp_path / "other.fits"
        other.write_bytes(held)
        done = subprocess.run([program("cmyg2psd"), "-i:1", frames["chart"], other], capture_output=True, text=True)
        assert done.returncode != 1, done.stdout
        assert f'error: "{other}" - can not overwrite a file that is not a picture' in done.stdout
        assert other.read_bytes() == held


@pytest.mark.parametrize("keywords", [{}, {"render": "display"}, {"render": "display", "depth": 8}])
@pytest.mark.parametrize("frame", ["chart", "custom"])
def test_write_and_convert_file_give_the_programs_fits(frames, tmp_path, frame, keywords):
    geometry, switches = GEOMETRY[frame]
    form = {"render": ["--render=display"], "depth": ["--depth=8"]}
    run_cmyg2psd("-i:1", *switches, *[s for k in keywords for s in form[k]], frames[frame], tmp_path / "program.fit")
    program_bytes = (tmp_path / "program.fit").read_bytes()
    output = cmyg2psd.convert_file(frames[frame], tmp_path / "module", mode=1, format="fits", **geometry, **keywords)
    assert (tmp_path / "module").read_bytes() == program_bytes
    rgb = cmyg2psd.convert(frames[frame].read_bytes(), mode=1, **geometry, **keywords)
    # An array of bytes is written at depth 8.
    cmyg2psd.write(tmp_path / "written.fits", rgb, render=keywords.get("render", "linear"))
    with fits.open(tmp_path / "written.fits") as hdus:
        assert numpy.array_equal(numpy.moveaxis(hdus[0].data, 0, -1), rgb)
    fitsverify(tmp_path / "written.fits")
    assert output == str(tmp_path / "module")
