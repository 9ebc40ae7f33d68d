"""convert, write and convert_file give the pictures of the cmyg2psd program."""

import mmap

import numpy
import pytest
from conftest import CUSTOM, CUSTOM_SWITCHES, run_cmyg2psd

import cmyg2psd

MODES = [0, 1, 2]
MATRICES = [pytest.param(False, id="m1"), pytest.param(True, id="lsq")]


def matrix_switch(lsq):
    return "-m:0" if lsq else "-m:1"


@pytest.mark.parametrize("lsq", MATRICES)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("frame, shape", [("chart", (1204, 1616, 3)), ("gradient", (1708, 2288, 3))])
def test_convert_and_write_give_the_programs_psd(frames, tmp_path, frame, shape, mode, lsq):
    run_cmyg2psd(f"-i:{mode}", matrix_switch(lsq), frames[frame], tmp_path / "program.psd")
    rgb = cmyg2psd.convert(frames[frame].read_bytes(), mode=mode, lsq=lsq)
    assert rgb.shape == shape and rgb.dtype == numpy.uint16 and rgb.flags.c_contiguous
    cmyg2psd.write(tmp_path / "module.psd", rgb)
    assert (tmp_path / "module.psd").read_bytes() == (tmp_path / "program.psd").read_bytes()


@pytest.mark.parametrize("lsq", MATRICES)
@pytest.mark.parametrize("mode", MODES)
def test_a_geometry_of_our_own_gives_the_programs_psd(frames, tmp_path, mode, lsq):
    run_cmyg2psd(f"-i:{mode}", matrix_switch(lsq), *CUSTOM_SWITCHES, frames["custom"], tmp_path / "program.psd")
    rgb = cmyg2psd.convert(frames["custom"].read_bytes(), mode=mode, lsq=lsq, **CUSTOM)
    assert rgb.shape == (481, 640, 3)
    cmyg2psd.write(str(tmp_path / "module.psd"), rgb)
    assert (tmp_path / "module.psd").read_bytes() == (tmp_path / "program.psd").read_bytes()


def test_overrides_on_a_built_in_size_give_the_programs_psd(frames, tmp_path):
    run_cmyg2psd("-i:1", "-w:1600", "-c:GMYC", "-n1:600", frames["chart"], tmp_path / "program.psd")
    rgb = cmyg2psd.convert(frames["chart"].read_bytes(), mode=1, width=1600, pattern="GMYC", fields=((None, None), (None, 600)))
    cmyg2psd.write(tmp_path / "module.psd", rgb)
    assert (tmp_path / "module.psd").read_bytes() == (tmp_path / "program.psd").read_bytes()


def raw_kinds():
    """Every way of holding the raw file that convert takes, by name."""

    def mapped(path):
        with open(path, "rb") as f:
            return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)

    def inside_a_larger_buffer(path):
        data = b"head" + path.read_bytes() + b"tail"
        return memoryview(data)[4:-4]

    return {
        "bytearray": lambda path: bytearray(path.read_bytes()),
        "memoryview": lambda path: memoryview(path.read_bytes()),
        "mmap": mapped,
        "numpy.uint8": lambda path: numpy.fromfile(path, dtype=numpy.uint8),
        "slice of numpy.uint8": lambda path: numpy.concatenate(
            [numpy.zeros(3, numpy.uint8), numpy.fromfile(path, dtype=numpy.uint8)]
        )[3:],
        "memoryview slice": inside_a_larger_buffer,
    }


@pytest.mark.parametrize("kind", raw_kinds())
def test_every_bytes_like_raw_gives_the_same_picture(frames, kind):
    expected = cmyg2psd.convert(frames["chart"].read_bytes(), mode=1)
    raw = raw_kinds()[kind](frames["chart"])
    numpy.testing.assert_array_equal(cmyg2psd.convert(raw, mode=1), expected)


@pytest.mark.parametrize(
    "frame, mode, lsq, geometry",
    [("chart", 1, False, {}), ("gradient", 2, True, {}), ("custom", 0, False, CUSTOM), ("custom", 1, True, CUSTOM)],
)
def test_convert_file_gives_the_programs_psd(frames, tmp_path, frame, mode, lsq, geometry):
    switches = CUSTOM_SWITCHES if geometry else []
    run_cmyg2psd(f"-i:{mode}", matrix_switch(lsq), *switches, frames[frame], tmp_path / "program.psd")
    output = cmyg2psd.convert_file(frames[frame], tmp_path / "module.psd", mode=mode, lsq=lsq, **geometry)
    assert output == str(tmp_path / "module.psd")
    assert (tmp_path / "module.psd").read_bytes() == (tmp_path / "program.psd").read_bytes()


@pytest.mark.parametrize("threads", [0, 1, 3])
def test_convert_file_derives_the_output_name_as_the_program_does(frames, tmp_path, threads):
    (tmp_path / "program").mkdir()
    (tmp_path / "module").mkdir()
    for folder in ("program", "module"):
        (tmp_path / folder / "frame.v2.raw").write_bytes(frames["chart"].read_bytes())
    run_cmyg2psd("-i:1", tmp_path / "program" / "frame.v2.raw")
    output = cmyg2psd.convert_file(tmp_path / "module" / "frame.v2.raw", mode=1, threads=threads)
    assert output == str(tmp_path / "module" / "frame.v2.PSD")
    assert (tmp_path / "module" / "frame.v2.PSD").read_bytes() == (tmp_path / "program" / "frame.v2.PSD").read_bytes()


def test_write_copies_a_strided_or_swapped_array_first(frames, tmp_path):
    rgb = cmyg2psd.convert(frames["custom"].read_bytes(), mode=2, **CUSTOM)
    cmyg2psd.write(tmp_path / "packed.psd", rgb)
    wide = numpy.zeros((rgb.shape[0], rgb.shape[1] * 2, 3), numpy.uint16)
    wide[:, ::2] = rgb
    fortran = numpy.asfortranarray(rgb)
    swapped = rgb.astype(rgb.dtype.newbyteorder())
    for name, view in {"strided": wide[:, ::2], "fortran": fortran, "swapped": swapped}.items():
        cmyg2psd.write(tmp_path / f"{name}.psd", view)
        assert (tmp_path / f"{name}.psd").read_bytes() == (tmp_path / "packed.psd").read_bytes(), name


def write_or_skip(path, rgb, format, profile=False, metadata=None):
    """Writes a picture, or skips where this build cannot write the format."""
    try:
        cmyg2psd.write(path, rgb, format=format, profile=profile, metadata=metadata)
    except (OSError, ValueError) as error:
        if format != "psd" and ("can not write" in str(error)):
            pytest.skip(f"this build does not write {format}: {error}")
        raise


@pytest.mark.parametrize(
    "format, extension, magic",
    [("psd", ".PSD", [b"8BPS"]), ("tiff", ".TIF", [b"II*\0", b"MM\0*"]), ("png", ".PNG", [b"\x89PNG\r\n\x1a\n"]),
     ("fits", ".FIT", [b"SIMPLE  ="])],
)
@pytest.mark.parametrize("profile", [False, True])
def test_write_and_convert_file_agree_in_every_format(frames, tmp_path, format, extension, magic, profile):
    rgb = cmyg2psd.convert(frames["chart"].read_bytes(), mode=1)
    # An array knows nothing of the frame it came from.
    write_or_skip(tmp_path / "written", rgb, format, profile, metadata=False)
    data = (tmp_path / "written").read_bytes()
    assert any(data.startswith(m) for m in magic)
    (tmp_path / "frame.raw").write_bytes(frames["chart"].read_bytes())
    output = cmyg2psd.convert_file(tmp_path / "frame.raw", mode=1, format=format.upper(), profile=profile,
                                   metadata=False)
    assert output == str(tmp_path / ("frame" + extension))
    assert (tmp_path / ("frame" + extension)).read_bytes() == data


def test_the_profile_goes_into_the_psd(frames, tmp_path):
    rgb = cmyg2psd.convert(frames["chart"].read_bytes(), mode=1)
    cmyg2psd.write(tmp_path / "plain.psd", rgb)
    cmyg2psd.write(tmp_path / "profiled.psd", rgb, profile=True)
    plain = (tmp_path / "plain.psd").read_bytes()
    profiled = (tmp_path / "profiled.psd").read_bytes()
    if profiled == plain:
        pytest.skip("this build's library embeds an empty profile")
    assert len(profiled) > len(plain) and profiled.endswith(plain[-1000:])


@pytest.mark.parametrize(
    "size, overrides, expected",
    [
        (2940928, {}, (1616, 1204, "YCGM", ((0, 602), (0x167000, 602)), 2940928, True)),
        (5865472, {}, (2288, 1708, "GMYC", ((0, 854), (0x2CC000, 854)), 5865472, True)),
        (
            2940928,
            dict(width=1600, pattern="MYCG", fields=((None, 600), (0x168000, None))),
            (1600, 1204, "MYCG", ((0, 600), (0x168000, 602)), 2940928, True),
        ),
        (462400, CUSTOM, (640, 481, "MYCG", ((16, 241), (232000, 240)), None, False)),
        (0, dict(CUSTOM, width=2**31 - 1, height=-(2**31)), (2**31 - 1, -(2**31), "MYCG", CUSTOM["fields"], None, False)),
    ],
)
def test_frame_pars_settles_the_geometry(size, overrides, expected):
    pars = cmyg2psd.frame_pars(size, **overrides)
    assert pars == cmyg2psd.FramePars(*expected)
    assert pars._fields == ("width", "height", "pattern", "fields", "file_size", "found_default")


def test_numpy_integers_are_taken_as_values(frames):
    expected = cmyg2psd.convert(frames["custom"].read_bytes(), **CUSTOM)
    fields = tuple(tuple(numpy.int64(v) for v in field) for field in CUSTOM["fields"])
    rgb = cmyg2psd.convert(
        frames["custom"].read_bytes(),
        mode=numpy.int8(0),
        width=numpy.uint16(640),
        height=numpy.int32(481),
        pattern="MYCG",
        fields=fields,
    )
    numpy.testing.assert_array_equal(rgb, expected)
