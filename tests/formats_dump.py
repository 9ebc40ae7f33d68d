"""Opens a TIFF with tifffile or a PNG with pypng, the way a Python user would.

Prints one line of what the reader reports and writes the samples to the
dump file as big-endian 16-bit R, G, B per pixel, row by row.
  tiff: width height bits samples photometric planar compression icc_bytes
  png:  width height bitdepth planes greyscale alpha interlace gamma

usage: formats_dump.py tiff|png PICTURE DUMP
"""

import array
import sys


def dump_tiff(picture, dump):
    import tifffile

    with tifffile.TiffFile(picture) as tif:
        page = tif.pages[0]
        icc = page.tags.get("InterColorProfile")
        print(page.imagewidth, page.imagelength, page.bitspersample, page.samplesperpixel,
              page.photometric.name, page.planarconfig.name, page.compression.name,
              len(icc.value) if icc else 0, len(tif.pages))
        page.asarray().astype(">u2").tofile(dump)


def dump_png(picture, dump):
    import png

    width, height, rows, info = png.Reader(filename=picture).read()
    samples = array.array("H")
    for row in rows:
        samples.extend(row)
    if sys.byteorder == "little":
        samples.byteswap()
    print(width, height, info["bitdepth"], info["planes"], info["greyscale"], info["alpha"],
          info["interlace"], info.get("gamma"))
    with open(dump, "wb") as out:
        samples.tofile(out)


if __name__ == "__main__":
    {"tiff": dump_tiff, "png": dump_png}[sys.argv[1]](*sys.argv[2:4])
