"""Conversions on many Python threads at once give what each gives alone."""

import concurrent.futures

import numpy
import pytest

import cmyg2psd

FRAME_SIZE = 2940928


def frame(seed):
    """A frame of random samples: every pixel differs between frames."""
    return numpy.random.default_rng(seed).integers(0, 256, FRAME_SIZE, dtype=numpy.uint8)


def settings(seed):
    return dict(mode=seed % 3, lsq=seed % 2 == 1)


def test_sixteen_frames_on_eight_threads_match_their_sequential_results():
    raws = [frame(seed) for seed in range(16)]
    sequential = [cmyg2psd.convert(raw, **settings(seed)) for seed, raw in enumerate(raws)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        futures = [pool.submit(cmyg2psd.convert, raw, **settings(seed)) for seed, raw in enumerate(raws)]
        concurrent_results = [f.result() for f in futures]
    for seed, (alone, together) in enumerate(zip(sequential, concurrent_results)):
        assert not numpy.array_equal(alone, sequential[(seed + 3) % 16]), "frames must differ"
        numpy.testing.assert_array_equal(together, alone, err_msg=f"frame {seed}")


def test_files_on_eight_threads_match_their_sequential_results(tmp_path):
    inputs = []
    for seed in range(16):
        path = tmp_path / f"frame{seed}.raw"
        frame(100 + seed).tofile(path)
        inputs.append(path)
    for seed, path in enumerate(inputs):
        cmyg2psd.convert_file(path, tmp_path / f"alone{seed}.psd", **settings(seed))
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        futures = [
            pool.submit(cmyg2psd.convert_file, path, tmp_path / f"together{seed}.psd", **settings(seed))
            for seed, path in enumerate(inputs)
        ]
        for f in futures:
            f.result()
    for seed in range(16):
        together = (tmp_path / f"together{seed}.psd").read_bytes()
        assert together == (tmp_path / f"alone{seed}.psd").read_bytes(), f"frame {seed}"


@pytest.mark.parametrize("threads", [0, 2, 7, 64])
def test_the_librarys_own_threads_give_the_same_picture(threads):
    raw = frame(1000)
    for mode in (0, 1, 2):
        numpy.testing.assert_array_equal(
            cmyg2psd.convert(raw, mode=mode, threads=threads), cmyg2psd.convert(raw, mode=mode, threads=1)
        )
