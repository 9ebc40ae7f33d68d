"""Opens a PSD picture with psd-tools, the way a Python user would.

Prints one line of what psd-tools reports (width, height, bits per channel,
channels, colour mode, channels of the decoded composite, layers) and writes
the composite's samples to the dump file as big-endian 16-bit R, G, B per
pixel, row by row. With a third name, also writes there the bytes of the
picture's ICC profile (image resource 1039), or nothing when it has none.

usage: psd_tools_dump.py PICTURE DUMP [PROFILE]
"""

import sys

import numpy as np
from psd_tools import PSDImage
from psd_tools.constants import Resource


def main(picture, dump, profile=None):
    psd = PSDImage.open(picture)
    # Floats from 0 to 1; a 16-bit sample v comes back as v / 65535.
    pixels = psd.numpy()
    print(psd.width, psd.height, psd.depth, psd.channels, psd.color_mode.name, pixels.shape[2], len(psd))
    np.rint(pixels * 65535.0).astype(">u2").tofile(dump)
    if profile is not None:
        resources = psd.image_resources
        with open(profile, "wb") as out:
            if Resource.ICC_PROFILE in resources:
                out.write(resources.get_data(Resource.ICC_PROFILE))


if __name__ == "__main__":
    main(*sys.argv[1:])
