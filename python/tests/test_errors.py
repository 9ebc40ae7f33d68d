"""Every bad input raises its exception with the program's message; none
crashes the interpreter."""

import numpy
import pytest
import cmyg2psd

# A geometry whose fields lie beyond the 1000 bytes of SMALL.
BEYOND = dict(width=16, height=4, pattern="YCGM", fields=((0, 2), (1000, 2)))
SMALL = b"\0" * 1000
ALL_SEVEN = dict(width=16, height=4, pattern="YCGM", fields=((0, 2), (48, 2)))
# The first built-in geometry, all seven values given.
BUILT_IN = dict(width=1616, height=1204, pattern="YCGM", fields=((0, 602), (0x167000, 602)))
RGB = numpy.zeros((4, 5, 3), numpy.uint16)


class Place:
    """The files one case may name."""

    def __init__(self, tmp, frames):
        self.tmp = tmp
        self.chart = frames["chart"].read_bytes()
        self.chart_path = tmp / "chart.raw"
        self.chart_path.write_bytes(self.chart)
        self.small_path = tmp / "small.raw"
        self.small_path.write_bytes(SMALL)
        self.text_path = tmp / "notes.txt"
        self.text_path.write_text("not a picture\n")


def without(name):
    """ALL_SEVEN with one value not given."""
    values = dict(ALL_SEVEN)
    if name in ("width", "height", "pattern"):
        del values[name]
    else:
        field, member = {"offset0": (0, 0), "rows0": (0, 1), "offset1": (1, 0), "rows1": (1, 1)}[name]
        fields = [list(f) for f in values["fields"]]
        fields[field][member] = None
        values["fields"] = tuple(map(tuple, fields))
    return values


UNKNOWN = [
    ("width", "unknown raw width"),
    ("height", "unknown raw height"),
    ("pattern", "unknown cfa_pattern"),
    ("offset0", "unknown field 0 offset"),
    ("rows0", "unknown field 0 rows"),
    ("offset1", "unknown field 1 offset"),
    ("rows1", "unknown field 1 rows"),
]

CONVERT = [
    # The raw data itself.
    ("raw str", lambda p: cmyg2psd.convert("text"), TypeError,
     "raw must be a bytes-like object or a 1-D numpy.uint8 array, not str"),
    ("raw float array", lambda p: cmyg2psd.convert(numpy.zeros(1000)), TypeError,
     "raw must hold unsigned bytes (numpy.uint8), not items of format 'd'"),
    ("raw int8 array", lambda p: cmyg2psd.convert(numpy.zeros(1000, numpy.int8)), TypeError,
     "raw must hold unsigned bytes (numpy.uint8), not items of format 'b'"),
    ("raw 2-D array", lambda p: cmyg2psd.convert(numpy.zeros((10, 100), numpy.uint8)), ValueError,
     "raw must be 1-D, the whole file; this one has 2 dimensions"),
    ("raw strided", lambda p: cmyg2psd.convert(numpy.zeros(2000, numpy.uint8)[::2]), ValueError,
     "raw must be contiguous"),
    ("raw empty", lambda p: cmyg2psd.convert(b""), ValueError, "unknown raw width"),
    ("raw empty, all seven given", lambda p: cmyg2psd.convert(b"", **ALL_SEVEN), ValueError, "can not read ccd data"),
    ("raw too short for the fields", lambda p: cmyg2psd.convert(SMALL, **BEYOND), ValueError,
     "can not read ccd data"),
    ("raw cut inside field 1", lambda p: cmyg2psd.convert(p.chart[:2_900_000], **BUILT_IN), ValueError,
     "can not read ccd data"),
    # The geometry.
    *[(f"no {name}", lambda p, name=name: cmyg2psd.convert(SMALL, **without(name)), ValueError, text)
      for name, text in UNKNOWN],
    ("width 0", lambda p: cmyg2psd.convert(p.chart, width=0), ValueError, "invalid frame size 0x1204"),
    ("height negative", lambda p: cmyg2psd.convert(p.chart, height=-4), ValueError, "invalid frame size 1616x-4"),
    ("beyond 32 bits of samples", lambda p: cmyg2psd.convert(SMALL, **dict(BEYOND, width=40000, height=20000)),
     ValueError, "invalid frame size 40000x20000"),
    ("width above int32", lambda p: cmyg2psd.convert(p.chart, width=2**31), ValueError,
     "width 2147483648 is outside -2147483648..2147483647"),
    ("offset below int32", lambda p: cmyg2psd.convert(p.chart, fields=((-(2**31) - 1, 602), (0, 602))), ValueError,
     "offset0 -2147483649 is outside -2147483648..2147483647"),
    ("width -1", lambda p: cmyg2psd.convert(p.chart, width=-1), ValueError,
     "width -1 is not a value; None leaves it to the size"),
    ("width float", lambda p: cmyg2psd.convert(p.chart, width=1616.0), TypeError, "width must be an int, not float"),
    ("bad pattern letters", lambda p: cmyg2psd.convert(p.chart, mode=1, pattern="YCGX"), ValueError,
     "invalid cfa_pattern"),
    ("pattern of 3 letters", lambda p: cmyg2psd.convert(p.chart, pattern="YCG"), ValueError,
     "pattern must be 4 letters such as 'YCGM', not 'YCG'"),
    ("pattern not ASCII", lambda p: cmyg2psd.convert(p.chart, pattern="YCGÉ"), ValueError,
     "pattern must be 4 letters such as 'YCGM', not 'YCGÉ'"),
    ("pattern bytes", lambda p: cmyg2psd.convert(p.chart, pattern=b"YCGM"), TypeError,
     "pattern must be a str, not bytes"),
    ("one field", lambda p: cmyg2psd.convert(p.chart, fields=((0, 602),)), ValueError,
     "fields must be ((offset0, rows0), (offset1, rows1)), not ((0, 602),)"),
    ("fields str", lambda p: cmyg2psd.convert(p.chart, fields="ab"), TypeError,
     "fields must be ((offset0, rows0), (offset1, rows1)), not str"),
    ("field of 3", lambda p: cmyg2psd.convert(p.chart, fields=((0, 602, 1), (0, 602))), ValueError,
     "fields must be ((offset0, rows0), (offset1, rows1)), not (0, 602, 1)"),
    # The other arguments.
    ("mode 4", lambda p: cmyg2psd.convert(p.chart, mode=4), ValueError, "invalid mode 4: 0, 1, 2 or 3"),
    ("mode -1", lambda p: cmyg2psd.convert(p.chart, mode=-1), ValueError, "invalid mode -1: 0, 1, 2 or 3"),
    ("mode by an unknown name", lambda p: cmyg2psd.convert(p.chart, mode="bilinear"), ValueError,
     "invalid mode 'bilinear': none, simple, ccd.pdf or fine"),
    ("lsq str", lambda p: cmyg2psd.convert(p.chart, lsq="no"), TypeError, "lsq must be a bool, not str"),
    ("lsq int", lambda p: cmyg2psd.convert(p.chart, lsq=1), TypeError, "lsq must be a bool, not int"),
    ("lsq None", lambda p: cmyg2psd.convert(p.chart, lsq=None), TypeError, "lsq must be a bool, not NoneType"),
    ("threads negative", lambda p: cmyg2psd.convert(p.chart, threads=-1), ValueError,
     "threads -1 is outside 0..4294967295"),
    ("size negative", lambda p: cmyg2psd.frame_pars(-1), ValueError, "size -1 is not a byte count"),
    ("frame_pars without a value", lambda p: cmyg2psd.frame_pars(1000, **without("rows1")), ValueError,
     "unknown field 1 rows"),
]

WRITE = [
    ("rgb 2-D", lambda p: cmyg2psd.write(p.tmp / "x.psd", numpy.zeros((4, 5), numpy.uint16)), ValueError,
     "rgb must be a numpy.uint16 array of shape (height, width, 3), not of shape (4, 5)"),
    ("rgb 4 channels", lambda p: cmyg2psd.write(p.tmp / "x.psd", numpy.zeros((4, 5, 4), numpy.uint16)), ValueError,
     "rgb must be a numpy.uint16 array of shape (height, width, 3), not of shape (4, 5, 4)"),
    ("rgb 4-D", lambda p: cmyg2psd.write(p.tmp / "x.psd", numpy.zeros((1, 4, 5, 3), numpy.uint16)), ValueError,
     "rgb must be a numpy.uint16 array of shape (height, width, 3), not of shape (1, 4, 5, 3)"),
    ("rgb float", lambda p: cmyg2psd.write(p.tmp / "x.psd", numpy.zeros((4, 5, 3))), TypeError,
     "rgb must be a numpy.uint16 array of shape (height, width, 3), not of dtype float64"),
    ("rgb int16", lambda p: cmyg2psd.write(p.tmp / "x.psd", RGB.astype(numpy.int16)), TypeError,
     "rgb must be a numpy.uint16 array of shape (height, width, 3), not of dtype int16"),
    ("rgb list", lambda p: cmyg2psd.write(p.tmp / "x.psd", RGB.tolist()), TypeError,
     "rgb must be a numpy.uint16 array of shape (height, width, 3), not list"),
    ("rgb empty", lambda p: cmyg2psd.write(p.tmp / "x.psd", numpy.zeros((0, 5, 3), numpy.uint16)), ValueError,
     "invalid frame size 5x0"),
    ("psd too wide", lambda p: cmyg2psd.write(p.tmp / "x.psd", numpy.zeros((1, 30001, 3), numpy.uint16)), ValueError,
     "invalid frame size 30001x1"),
    ("folder missing", lambda p: cmyg2psd.write(p.tmp / "no" / "x.psd", RGB), OSError,
     '"{tmp}/no/x.psd" - can not open'),
    ("format bmp", lambda p: cmyg2psd.write(p.tmp / "x.bmp", RGB, format="bmp"), ValueError,
     "unknown format 'bmp': 'psd', 'tiff', 'png', 'jpeg' or 'fits'"),
    ("format not str", lambda p: cmyg2psd.write(p.tmp / "x.psd", RGB, format=1), TypeError,
     "format must be a str, not int"),
    ("format tifff", lambda p: cmyg2psd.write(p.tmp / "x.tif", RGB, format="tifff"), ValueError,
     "unknown format 'tifff': 'psd', 'tiff', 'png', 'jpeg' or 'fits'"),
    ("format empty", lambda p: cmyg2psd.write(p.tmp / "x.tif", RGB, format=""), ValueError,
     "unknown format '': 'psd', 'tiff', 'png', 'jpeg' or 'fits'"),
    ("profile str", lambda p: cmyg2psd.write(p.tmp / "x.psd", RGB, profile="yes"), TypeError,
     "profile must be a bool, not str"),
    ("output not a picture", lambda p: cmyg2psd.write(p.text_path, RGB), OSError,
     '"{tmp}/notes.txt" - can not overwrite a file that is not a picture'),
    ("path with a null byte", lambda p: cmyg2psd.write("x\0.psd", RGB), ValueError, "path holds a null byte"),
    ("path empty", lambda p: cmyg2psd.write("", RGB), ValueError, "path is empty"),
]

CONVERT_FILE = [
    ("input missing", lambda p: cmyg2psd.convert_file(p.tmp / "missing.raw"), OSError,
     '"{tmp}/missing.raw" - can not open'),
    ("input a folder", lambda p: cmyg2psd.convert_file(p.tmp, p.tmp / "x.psd"), OSError, '"{tmp}" - can not open'),
    ("output the input", lambda p: cmyg2psd.convert_file(p.chart_path, p.chart_path), OSError,
     '"{tmp}/chart.raw" - can not overwrite the input file'),
    ("output folder missing", lambda p: cmyg2psd.convert_file(p.chart_path, p.tmp / "no" / "x.psd"), OSError,
     '"{tmp}/no/x.psd" - can not open'),
    ("output not a picture", lambda p: cmyg2psd.convert_file(p.chart_path, p.text_path), OSError,
     '"{tmp}/notes.txt" - can not overwrite a file that is not a picture'),
    ("no width", lambda p: cmyg2psd.convert_file(p.small_path), ValueError, "unknown raw width"),
    ("width 0", lambda p: cmyg2psd.convert_file(p.chart_path, width=0), ValueError, "invalid frame size 0x1204"),
    ("file too short for the fields", lambda p: cmyg2psd.convert_file(p.small_path, **BEYOND), ValueError,
     "can not read ccd data"),
    ("bad pattern letters", lambda p: cmyg2psd.convert_file(p.chart_path, mode=2, pattern="CMYK"), ValueError,
     "invalid cfa_pattern"),
    ("mode 5", lambda p: cmyg2psd.convert_file(p.chart_path, mode=5), ValueError, "invalid mode 5: 0, 1, 2 or 3"),
    ("lsq str", lambda p: cmyg2psd.convert_file(p.chart_path, lsq="yes"), TypeError, "lsq must be a bool, not str"),
    ("format TIF", lambda p: cmyg2psd.convert_file(p.chart_path, format="TIFX"), ValueError,
     "unknown format 'TIFX': 'psd', 'tiff', 'png', 'jpeg' or 'fits'"),
    ("input not a path", lambda p: cmyg2psd.convert_file(12), TypeError, None),
]


def case_params(table):
    return [pytest.param(call, error, text, id=name) for name, call, error, text in table]


@pytest.mark.parametrize("call, error, text", case_params(CONVERT + WRITE + CONVERT_FILE))
def test_bad_input_raises_with_the_message(frames, tmp_path, call, error, text):
    with pytest.raises(error) as raised:
        call(Place(tmp_path, frames))
    if text is not None:
        assert str(raised.value) == text.format(tmp=tmp_path)


@pytest.mark.parametrize("name, given, magic", [
    ("out.tif", None, b"II*\0"), ("out.TIFF", None, b"II*\0"), ("out.Png", None, b"\x89PNG"),
    ("out.psd", None, b"8BPS"), ("out", None, b"8BPS"), ("out.tif", "PSD", b"8BPS"),
    ("out.png", "Tif", b"II*\0"), ("out.psd", "TIFF", b"II*\0"),
])
def test_format_names_and_output_endings_as_on_the_command_line(tmp_path, name, given, magic):
    path = tmp_path / name
    cmyg2psd.write(path, RGB, format=given)
    assert path.read_bytes()[:4] == magic
