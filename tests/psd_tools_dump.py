"""Opens a PSD picture with psd-tools, the way a Python user would.

Prints one line of what psd-tools reports (width, height, bits per channel,
channels, colour mode, channels of the decoded composite, layers) and writes
the composite's samples to the dump file as big-endian 16-bit R, G, B per
pixel, row by row.

usage: psd_tools_dump.py PICTURE DUMP
"""

import sys

import numpy as np
from psd_tools import PSDImage


def main(picture, dump):
    psd = PSDImage.open(picture)
    # Floats from 0 to 1; a 16-bit sample v comes back as v / 65535.
    pixels = psd.numpy()
    print(psd.width, psd.height, psd.depth, psd.channels, psd.color_mode.name, pixels.shape[2], len(psd))
    np.rint(pixels * 65535.0).astype(">u2").tofile(dump)


if __name__ == "__main__":
    main(*sys.argv[1:])
