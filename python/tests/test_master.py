"""master(): the same float32 samples as cmyg-master, ccdproc's agreement,
and its refusals."""

import subprocess

import numpy as np
import pytest
from conftest import CUSTOM, CUSTOM_SWITCHES, program

import cmyg2psd

SENSOR = ["--bias=180", "--dark-current=6", "--hot-pixels=100", "--prnu=0.02", "--vignetting=0.3",
          "--read-noise=3", "--shot-noise=2"]


def simulate(path, *args):
    subprocess.run([program("cmyg-simulate"), *CUSTOM_SWITCHES, *SENSOR, *args, str(path)], check=True,
                   capture_output=True)
    return path


def mosaic(path):
    """The sample plane, through the library's reader: mode 0 puts each
    sample, unchanged, into the channels its filter passes."""
    return cmyg2psd.convert(path.read_bytes(), mode=0, **CUSTOM).max(axis=2)


@pytest.fixture(scope="module")
def frame_sets(tmp_path_factory):
    folder = tmp_path_factory.mktemp("master")
    return {
        # Odd and even counts, flats of different exposures.
        "bias": [simulate(folder / f"bias{n}.raw", "--frame=bias", f"--seed={n}") for n in range(5)],
        "dark": [simulate(folder / f"dark{n}.raw", "--frame=dark", f"--seed={10 + n}") for n in range(4)],
        "flat": [simulate(folder / f"flat{n}.raw", "--frame=flat", f"--exposure={1 + n / 10}", f"--seed={20 + n}")
                 for n in range(4)],
    }


CASES = [
    ("bias", "median", []),
    ("dark", "median", []),
    ("flat", "mean", []),
    ("bias", "sigma-clip", []),
    ("flat", "sigma-clip", ["--sigma=2.5", "--iterations=3", "--clip-centre=mean", "--clip-spread=mad-std"]),
]


@pytest.mark.parametrize("kind, combine, options", CASES)
def test_master_gives_the_programs_samples(frame_sets, tmp_path, kind, combine, options):
    fits = pytest.importorskip("astropy.io.fits")
    frames = frame_sets[kind]
    output = tmp_path / "master.fits"
    subprocess.run([program("cmyg-master"), *CUSTOM_SWITCHES, f"--kind={kind}", f"--combine={combine}", *options,
                    f"--output={output}", *map(str, frames)], check=True, capture_output=True)
    made = fits.getdata(output)
    keywords = {}
    for option in options:
        name, value = option[2:].split("=")
        keywords[name.replace("clip-", "clip_")] = float(value) if name == "sigma" else (
            int(value) if name == "iterations" else value)
    ours = cmyg2psd.master([mosaic(f) for f in frames], combine=combine, kind=kind, **keywords)
    assert ours.dtype == np.float32 and ours.shape == (CUSTOM["height"], CUSTOM["width"])
    assert np.array_equal(ours, made.astype(np.float32))
    # A stack is taken as the list of its frames.
    assert np.array_equal(cmyg2psd.master(np.stack([mosaic(f) for f in frames]), combine=combine, kind=kind,
                                          **keywords), ours)


@pytest.mark.parametrize("combine, method", [("median", "median"), ("mean", "average")])
def test_master_agrees_with_ccdproc(frame_sets, combine, method):
    ccdproc = pytest.importorskip("ccdproc")
    from astropy.nddata import CCDData

    planes = [mosaic(f).astype(np.float64) for f in frame_sets["flat"]]
    medians = np.array([np.median(p) for p in planes])
    reference = ccdproc.combine([CCDData(p, unit="adu") for p in planes], method=method,
                                scale=medians.mean() / medians).data
    ours = cmyg2psd.master(planes, combine=combine, kind="flat")
    assert np.max(np.abs(ours - reference) / np.maximum(np.abs(reference), 1)) <= 1e-4


def test_median_of_an_even_count_is_the_mean_of_the_middle_two():
    frames = [np.full((2, 4), v, dtype=np.uint16) for v in (10, 40, 20, 1000)]
    assert np.all(cmyg2psd.master(frames) == 30)
    assert np.all(cmyg2psd.master(frames[:3]) == 20)


BAD = [
    (dict(frames=[]), ValueError, "no frames"),
    (dict(frames=[np.zeros((2, 4)), np.zeros((2, 6))]), ValueError, "frame 1 is not of the shape of frame 0"),
    (dict(frames=[np.zeros(8)]), ValueError, "shape (height, width)"),
    (dict(frames=[np.ones((2, 4)), np.full((2, 4), np.nan)]), ValueError, "frame 1: a value is not finite"),
    (dict(frames=[np.ones((2, 4)), np.zeros((2, 4))], kind="flat"), ValueError,
     "frame 1: its median is not above 0: not a flat"),
    (dict(frames=[np.ones((2, 4))], combine="average"), ValueError, "combine must be 'median', 'mean' or"),
    (dict(frames=[np.ones((2, 4))], kind="sky"), ValueError, "kind must be"),
    (dict(frames=[np.ones((2, 4))], sigma=0), ValueError, "sigma must be a finite number above 0"),
    (dict(frames=[np.ones((2, 4))], sigma=float("inf")), ValueError, "sigma must be"),
    (dict(frames=[np.ones((2, 4))], iterations=0), ValueError, "iterations 0 is outside 1..100"),
    (dict(frames=[np.ones((2, 4))], clip_spread="mad"), ValueError, "clip_spread must be 'std' or 'mad-std'"),
    (dict(frames=[np.ones((2, 4))], kind=3), TypeError, "kind must be a str"),
    (dict(frames=[np.ones((2, 4))], sigma="3"), TypeError, "sigma must be a number"),
    (dict(frames=[object()]), TypeError, "each frame must be an array of numbers"),
]


@pytest.mark.parametrize("arguments, error, text", BAD, ids=[b[2] for b in BAD])
def test_bad_arguments_are_refused(arguments, error, text):
    with pytest.raises(error) as raised:
        cmyg2psd.master(**arguments)
    assert text in str(raised.value)
