"""The fine mode against simple on a photograph through the simulator."""

import re
import subprocess

import numpy
import pytest
from conftest import BUILD

import cmyg2psd

skimage_data = pytest.importorskip("skimage.data")
skimage_io = pytest.importorskip("skimage.io")


def psnr(out, truth):
    o, t = out[4:-4, 4:-4].astype(float), truth[4:-4, 4:-4]
    return 10 * numpy.log10(t.max() ** 2 / numpy.mean((o - t) ** 2))


@pytest.mark.parametrize("mode", [3, "fine"])
def test_fine_beats_simple_by_4_db_on_chelsea(tmp_path, mode):
    picture = skimage_data.chelsea()[:, :450]
    png, raw = tmp_path / "scene.png", tmp_path / "scene.raw"
    skimage_io.imsave(png, picture)
    out = subprocess.run([str(BUILD / "cmyg-simulate"), "image", str(png), str(raw)], check=True,
                         capture_output=True, text=True).stdout
    s = dict(re.findall(r"-(w|h|c|b0|n0|b1|n1):(\S+)", out))
    geometry = dict(width=int(s["w"]), height=int(s["h"]), pattern=s["c"],
                    fields=((int(s["b0"], 0), int(s["n0"])), (int(s["b1"], 0), int(s["n1"]))))
    c = picture / 255.0
    truth = numpy.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4) * 2150 * 16 / 4.0136423
    data = raw.read_bytes()
    simple = psnr(cmyg2psd.convert(data, mode="simple", **geometry), truth)
    fine = psnr(cmyg2psd.convert(data, mode=mode, **geometry), truth)
    assert fine - simple >= 4.0, (simple, fine)
