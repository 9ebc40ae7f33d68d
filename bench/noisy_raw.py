#!/usr/bin/python3
"""Gives a simulated frame the noise of a real sensor, for the format benchmark.

    /usr/bin/python3 bench/noisy_raw.py IN.raw OUT.raw

Every 12-bit sample (two packed into three bytes, most significant first)
gets shot and read noise: normal, with a standard deviation of
sqrt(sample / 4 + 4) counts, from a fixed seed. cmyg-simulate's scenes are
noise-free, which a deflate stream compresses far better than any picture
taken by a camera.
"""

import sys

import numpy as np


def main(source, target):
    packed = np.fromfile(source, dtype=np.uint8)
    usable = packed.size - packed.size % 3
    triples = packed[:usable].reshape(-1, 3).astype(np.int32)
    a = triples[:, 0] << 4 | triples[:, 1] >> 4
    b = (triples[:, 1] & 0xF) << 8 | triples[:, 2]
    rng = np.random.default_rng(20240101)
    noisy = []
    for s in (a, b):
        sigma = np.sqrt(s / 4.0 + 4.0)
        noisy.append(np.clip(np.rint(s + rng.normal(0.0, 1.0, s.size) * sigma), 0, 4095).astype(np.int32))
    a, b = noisy
    out = packed.copy()
    out[:usable] = np.stack([a >> 4, (a & 0xF) << 4 | b >> 8, b & 0xFF], axis=1).reshape(-1).astype(np.uint8)
    out.tofile(target)


if __name__ == "__main__":
    main(*sys.argv[1:])
