"""Where each picture came from: the XMP packet as exiftool reads it, the
FITS keywords as fitsverify and astropy read them, the same bytes for the
same frame, and metadata() reading it all back."""

import hashlib
import json
import os
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree

import pytest
from conftest import program, run_cmyg2psd

import cmyg2psd

# The frame's modification time: 2023-11-14 22:13:20 UTC.
MTIME = 1700000000
DATE = "2023-11-14T22:13:20"
# (format, switches, exiftool's file type)
XMP_FORMATS = [
    pytest.param("tiff", ["-i:1"], "TIFF", id="tiff"),
    pytest.param("png", ["-i:2", "--render=display"], "PNG", id="png"),
    pytest.param("jpeg", ["-i:1", "--quality=80"], "JPEG", id="jpeg"),
    pytest.param("psd", ["-i:0", "--metadata", "--profile"], "PSD", id="psd"),
]
EXTENSIONS = {"tiff": ".tif", "png": ".png", "jpeg": ".jpg", "psd": ".psd", "fits": ".fits"}


def tool_or_skip(name, package):
    if shutil.which(name) is None:
        pytest.skip(f"{name} is missing (Debian package {package})")


def sha256sum(path):
    done = subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True)
    return done.stdout.split()[0]


@pytest.fixture()
def frame(frames, tmp_path):
    """The built-in 2288 x 1708 frame under a name XML must escape, with a
    known modification time."""
    path = tmp_path / "night sky & <stars>.raw"
    shutil.copyfile(frames["gradient"], path)
    os.utime(path, (MTIME, MTIME))
    return path


def convert(frame, fmt, switches, name="out"):
    out = frame.parent / (name + EXTENSIONS[fmt])
    run_cmyg2psd(*switches, f"--format={fmt}", frame, out)
    return out


def exiftool_tags(out, file_type):
    """exiftool's XMP tags of out, which it must take for a file_type
    without a warning."""
    tool_or_skip("exiftool", "libimage-exiftool-perl")
    done = subprocess.run(["exiftool", "-j", "-G1", "-a", "-XMP:all", "-FileType", "-Warning", out],
                          capture_output=True, text=True, check=True)
    tags = json.loads(done.stdout)[0]
    assert tags["File:FileType"] == file_type
    assert "ExifTool:Warning" not in tags, tags
    return tags


def expected(frame):
    """What every picture of the frame records, whatever its form."""
    return {
        "xmp:CreatorTool": "cmyg2psd " + cmyg2psd.__version__,
        "dc:source": frame.name,
        "cmyg:InputSize": 5865472,
        "cmyg:InputSHA256": sha256sum(frame),
        "cmyg:InputModifyDate": DATE + "Z",
        "cmyg:Width": 2288,
        "cmyg:Height": 1708,
        "cmyg:Pattern": "GMYC",
        "cmyg:Field0Offset": 0,
        "cmyg:Field0Rows": 854,
        "cmyg:Field1Offset": 0x2CC000,
        "cmyg:Field1Rows": 854,
    }


@pytest.mark.parametrize("fmt, switches, file_type", XMP_FORMATS)
def test_exiftool_reads_the_packet_and_its_digest_is_sha256sums(frame, fmt, switches, file_type):
    out = convert(frame, fmt, switches)
    tags = exiftool_tags(out, file_type)
    assert tags["XMP-cmyg:InputSHA256"] == sha256sum(frame)
    assert tags["XMP-xmp:CreatorTool"] == "cmyg2psd " + cmyg2psd.__version__
    assert tags["XMP-dc:Source"] == frame.name
    assert tags["XMP-cmyg:Pattern"] == "GMYC"
    assert len(tags["XMP-cmyg:MatrixCoefficients"]) == 12
    # The packet is well-formed XML, as exiftool gives it back whole.
    packet = subprocess.run(["exiftool", "-b", "-XMP", out], capture_output=True, check=True).stdout
    ElementTree.fromstring(packet)
    # metadata() reads the same record.
    record = cmyg2psd.metadata(out)
    for key, value in expected(frame).items():
        assert record[key] == value, key
    assert record["cmyg:MatrixCoefficients"] == tags["XMP-cmyg:MatrixCoefficients"]


def test_each_format_records_its_own_settings(frame):
    linear = cmyg2psd.metadata(convert(frame, "tiff", ["-i:1", "-m:0"]))
    assert (linear["cmyg:Interpolation"], linear["cmyg:Matrix"], linear["cmyg:Rendering"]) == (
        "simple", "least-squares", "linear")
    assert "cmyg:WhiteBalance" not in linear and "cmyg:Quality" not in linear
    given = cmyg2psd.metadata(convert(frame, "jpeg", ["--interpolation=fine", "--white-balance=1.5,1,2",
                                                      "--exposure=1", "--quality=70"]))
    assert given["cmyg:Interpolation"] == "fine"
    assert (given["cmyg:WhiteBalance"], given["cmyg:BalanceMultipliers"]) == ("given", [1.5, 1.0, 2.0])
    assert (given["cmyg:Exposure"], given["cmyg:ExposureGain"]) == ("given", 2.0)
    assert (given["cmyg:Quality"], given["cmyg:Depth"], given["dc:format"]) == (70, 8, "image/jpeg")
    estimated = cmyg2psd.metadata(convert(frame, "png", ["-i:1", "--render=display", "--depth=8"]))
    assert estimated["cmyg:WhiteBalance"] == "auto" and estimated["cmyg:ExposureGain"] > 0
    assert estimated["cmyg:Depth"] == 8


def test_fits_keywords_pass_fitsverify_and_astropy_reads_them(frame):
    tool_or_skip("fitsverify", "fitsverify")
    fits = pytest.importorskip("astropy.io.fits")
    out = convert(frame, "fits", ["-i:1", "--render=display"])
    done = subprocess.run(["fitsverify", out], capture_output=True, text=True)
    assert done.returncode == 0 and "0 warning(s) and 0 error(s)" in done.stdout, done.stdout
    header = fits.getheader(out)
    assert header["CMYGSHA"] == sha256sum(frame)
    assert header["DATE"] == DATE
    assert header["CMYGIN"] == frame.name
    assert (header["CMYGPAT"], header["CMYGB1"], header["CMYGN1"]) == ("GMYC", 0x2CC000, 854)
    assert header["CMYGINTP"] == "simple" and header["CMYGWB"] == "auto"
    record = cmyg2psd.metadata(out)
    tiff = cmyg2psd.metadata(convert(frame, "tiff", ["-i:1", "--render=display"]))
    del tiff["dc:format"]
    assert record == tiff


# A grey mosaic and a compressed picture carry the record as an RGB one does.
GREY_AND_COMPRESSED = [
    pytest.param("tiff", ["--mosaic"], "TIFF", id="mosaic-tiff"),
    pytest.param("tiff", ["--mosaic", "--compress=deflate"], "TIFF", id="mosaic-deflate-tiff"),
    pytest.param("tiff", ["-i:1", "--compress=deflate"], "TIFF", id="deflate-tiff"),
    pytest.param("png", ["--mosaic"], "PNG", id="mosaic-png"),
    pytest.param("psd", ["--mosaic", "--metadata"], "PSD", id="mosaic-psd"),
]


def what_the_form_adds(switches, record):
    """The mosaic's and compression's part of a record, checked; without
    --mosaic the mode and matrix are there."""
    mosaic = "--mosaic" in switches
    assert record.get("cmyg:Mosaic") is (True if mosaic else None)
    assert record.get("cmyg:Compression") == ("deflate" if "--compress=deflate" in switches else None)
    # No mode or matrix made a mosaic.
    for key in ("cmyg:Interpolation", "cmyg:Matrix", "cmyg:MatrixCoefficients"):
        assert (key in record) is not mosaic, key


@pytest.mark.parametrize("fmt, switches, file_type", GREY_AND_COMPRESSED)
def test_exiftool_reads_the_packet_of_a_mosaic_or_compressed_picture(frame, fmt, switches, file_type):
    out = convert(frame, fmt, switches)
    tags = exiftool_tags(out, file_type)
    # The digest written over the placeholder at the end is the input's.
    assert tags["XMP-cmyg:InputSHA256"] == sha256sum(frame)
    assert tags.get("XMP-cmyg:Mosaic") is (True if "--mosaic" in switches else None)
    record = cmyg2psd.metadata(out)
    for key, value in expected(frame).items():
        assert record[key] == value, key
    what_the_form_adds(switches, record)


@pytest.mark.parametrize("switches", [["--mosaic"], ["--mosaic", "--compress=deflate"], ["-i:1", "--compress=deflate"]],
                         ids=["mosaic", "mosaic-compressed", "compressed"])
def test_a_mosaic_or_compressed_fits_carries_the_keywords(frame, switches):
    tool_or_skip("fitsverify", "fitsverify")
    fits = pytest.importorskip("astropy.io.fits")
    out = convert(frame, "fits", switches)
    done = subprocess.run(["fitsverify", out], capture_output=True, text=True)
    assert done.returncode == 0 and "0 warning(s) and 0 error(s)" in done.stdout, done.stdout
    # A compressed picture's keywords are its table's, the image's to astropy.
    header = fits.getheader(out, 1 if "--compress=deflate" in switches else 0)
    assert header["CMYGSHA"] == sha256sum(frame)
    assert (header["DATE"], header["CMYGIN"], header["CMYGPAT"]) == (DATE, frame.name, "GMYC")
    record = cmyg2psd.metadata(out)
    for key, value in expected(frame).items():
        assert record[key] == value, key
    what_the_form_adds(switches, record)
    tiff = cmyg2psd.metadata(convert(frame, "tiff", switches))
    del tiff["dc:format"]
    assert record == tiff


@pytest.mark.parametrize("fmt, switches", [("psd", ["--mosaic", "--metadata"]), ("fits", ["--mosaic"])])
def test_a_pipe_gets_the_bytes_a_file_gets_of_a_mosaic(frame, fmt, switches):
    on_disk = convert(frame, fmt, switches).read_bytes()
    done = subprocess.run([program("cmyg2psd"), *switches, f"--format={fmt}", frame, "/dev/stdout"],
                          capture_output=True)
    assert done.returncode == 1, done.stderr
    assert done.stdout == on_disk


# Quotes are doubled in a card; a name of little else once never ended.
@pytest.mark.parametrize("name", ["a" * 100 + "'s frame.raw", "'" * 200 + ".raw", "a'" * 120 + ".raw"])
def test_a_long_input_name_takes_the_long_string_convention(frames, tmp_path, name):
    tool_or_skip("fitsverify", "fitsverify")
    fits = pytest.importorskip("astropy.io.fits")
    frame = tmp_path / name
    shutil.copyfile(frames["chart"], frame)
    out = convert(frame, "fits", ["-i:1"])
    done = subprocess.run(["fitsverify", out], capture_output=True, text=True)
    assert done.returncode == 0 and "0 error(s)" in done.stdout, done.stdout
    # astropy 5.2 halves a run of quotes in a continued string; CFITSIO
    # and fitsverify read it whole.
    if "''" not in name:
        assert fits.getheader(out)["CMYGIN"] == frame.name
    assert cmyg2psd.metadata(out)["dc:source"] == frame.name


@pytest.mark.parametrize("fmt", ["tiff", "png", "jpeg", "fits", "psd"])
def test_the_same_frame_gives_the_same_bytes_and_its_time_changes_only_the_dates(frame, fmt):
    switches = ["-i:1", "--metadata"]
    first = convert(frame, fmt, switches, "first").read_bytes()
    assert convert(frame, fmt, switches, "second").read_bytes() == first
    later = MTIME + 86400 * 400 + 7
    os.utime(frame, (later, later))
    moved = convert(frame, fmt, switches, "moved").read_bytes()
    assert moved != first
    new_date = cmyg2psd.metadata(frame.parent / ("moved" + EXTENSIONS[fmt]))["cmyg:InputModifyDate"][:-1]
    assert len(new_date) == len(DATE)
    same = moved.replace(new_date.encode(), DATE.encode())
    if fmt == "png":
        # The chunk's CRC covers the date too.
        end = first.index(b'<?xpacket end="r"?>') + len(b'<?xpacket end="r"?>')
        same = same[:end] + first[end:end + 4] + same[end + 4:]
    assert same == first


@pytest.mark.parametrize("fmt", ["tiff", "png", "jpeg", "fits", "psd"])
def test_a_pipe_gets_the_bytes_a_file_gets(frame, fmt):
    switches = ["-i:1", "--metadata"]
    on_disk = convert(frame, fmt, switches).read_bytes()
    done = subprocess.run([program("cmyg2psd"), *switches, f"--format={fmt}", frame, "/dev/stdout"],
                          capture_output=True)
    assert done.returncode == 1, done.stderr
    assert done.stdout == on_disk


@pytest.mark.parametrize("fmt", ["tiff", "png", "jpeg", "psd"])
def test_no_metadata_leaves_the_record_out(frame, fmt):
    switches = ["-i:1", "--no-metadata"]
    out = convert(frame, fmt, switches)
    assert cmyg2psd.metadata(out) == {}
    assert b"xpacket" not in out.read_bytes() and frame.name.encode() not in out.read_bytes()


def test_a_psd_carries_it_only_when_asked(frame, tmp_path):
    plain = convert(frame, "psd", ["-i:1"], "plain")
    assert cmyg2psd.metadata(plain) == {}
    assert plain.read_bytes() == convert(frame, "psd", ["-i:1", "--no-metadata"], "none").read_bytes()
    rgb = cmyg2psd.convert(frame.read_bytes(), mode=1)
    cmyg2psd.write(tmp_path / "array.psd", rgb)
    assert (tmp_path / "array.psd").read_bytes() == plain.read_bytes()


def test_a_psd_with_the_record_holds_the_same_planes(frame):
    psd_tools = pytest.importorskip("psd_tools")
    numpy = pytest.importorskip("numpy")
    plain = convert(frame, "psd", ["-i:1"], "plain").read_bytes()
    recorded = convert(frame, "psd", ["-i:1", "--metadata"], "recorded")
    data = recorded.read_bytes()
    resources = int.from_bytes(data[30:34], "big")
    assert data[34 + resources:] == plain[34:]
    picture = psd_tools.PSDImage.open(recorded)
    assert 1060 in picture.image_resources
    rgb = cmyg2psd.convert(frame.read_bytes(), mode=1)
    assert numpy.array_equal(numpy.rint(picture.numpy().astype(numpy.float64) * 65535), rgb)


def test_python_takes_metadata_as_the_command_line_does(frame, tmp_path):
    for fmt, metadata, switches in [("psd", True, ["--metadata"]), ("tiff", None, []), ("png", False, ["--no-metadata"])]:
        out = cmyg2psd.convert_file(frame, tmp_path / f"py.{fmt}", mode=1, metadata=metadata)
        assert open(out, "rb").read() == convert(frame, fmt, ["-i:1", *switches], "cli").read_bytes(), fmt
    rgb = cmyg2psd.convert(frame.read_bytes(), mode=1)
    cmyg2psd.write(tmp_path / "array.tif", rgb)
    assert cmyg2psd.metadata(tmp_path / "array.tif") == {
        "xmp:CreatorTool": "cmyg2psd " + cmyg2psd.__version__, "dc:format": "image/tiff",
        "cmyg:Rendering": "linear", "cmyg:Depth": 16}
    cmyg2psd.write(tmp_path / "array.psd", rgb, metadata=True)
    assert cmyg2psd.metadata(tmp_path / "array.psd")["dc:format"] == "image/vnd.adobe.photoshop"
    with pytest.raises(TypeError, match="metadata must be a bool"):
        cmyg2psd.write(tmp_path / "bad.tif", rgb, metadata="yes")
    with pytest.raises(ValueError, match="no picture"):
        cmyg2psd.metadata(frame)


def test_a_calibrated_picture_names_its_masters_and_their_digests(frame, tmp_path):
    """Each master's name and digest, and the settings, in the XMP as
    exiftool reads it and in the FITS keywords; a pipe gets the file's
    bytes though the masters' digests come last."""
    tool_or_skip("exiftool", "libimage-exiftool-perl")
    simulate = program("cmyg-simulate")
    bias, dark, hot = tmp_path / "bias.raw", tmp_path / "dark.raw", tmp_path / "hot.txt"
    sensor = ["-g:1", "--bias=100", "--dark-current=5", "--exposure=1"]
    subprocess.run([simulate, *sensor, "--frame=bias", bias], check=True, capture_output=True)
    subprocess.run([simulate, *sensor, "--frame=dark", dark], check=True, capture_output=True)
    hot.write_text("3 4\n10 11\n")
    switches = [f"--bias={bias}", f"--dark={dark}", "--dark-scale=0.5", f"--hot-pixels={hot}", "-i:1"]
    out = convert(frame, "tiff", switches)
    done = subprocess.run(["exiftool", "-j", "-XMP-cmyg:all", out], capture_output=True, text=True, check=True)
    tags = json.loads(done.stdout)[0]
    assert (tags["Bias"], tags["BiasSHA256"]) == ("bias.raw", sha256sum(bias))
    assert (tags["Dark"], tags["DarkSHA256"]) == ("dark.raw", sha256sum(dark))
    assert (tags["HotPixelList"], tags["HotPixelListSHA256"]) == ("hot.txt", sha256sum(hot))
    assert (tags["DarkScale"], tags["HotPixels"]) == (0.5, "listed")
    assert "Flat" not in tags
    record = cmyg2psd.metadata(out)
    assert record["cmyg:InputSHA256"] == sha256sum(frame)

    fits_out = convert(frame, "fits", switches)
    fits = pytest.importorskip("astropy.io.fits")
    header = fits.getheader(fits_out)
    assert (header["CMYGBIAS"], header["CMYGBSHA"]) == ("bias.raw", sha256sum(bias))
    assert (header["CMYGDSHA"], header["CMYGHSHA"], header["CMYGDSCL"]) == (sha256sum(dark), sha256sum(hot), 0.5)
    for fmt in ("png", "fits"):
        piped = subprocess.run([program("cmyg2psd"), *switches, f"--format={fmt}", frame, "/dev/stdout"],
                               capture_output=True)
        assert piped.returncode == 1, piped.stderr
        assert piped.stdout == convert(frame, fmt, switches, name="file").read_bytes(), fmt


def test_every_frame_of_a_calibrated_batch_records_the_masters_digests(frame, tmp_path):
    """A batch hashes its masters once; every picture still carries their
    digests, and each equals the frame's single run."""
    simulate = program("cmyg-simulate")
    bias, flat = tmp_path / "bias.raw", tmp_path / "flat.raw"
    subprocess.run([simulate, "-g:1", "--bias=100", "--frame=bias", bias], check=True, capture_output=True)
    subprocess.run([simulate, "-g:1", "--bias=100", "--exposure=1", "--frame=flat", flat], check=True,
                   capture_output=True)
    frames = []
    for i in range(4):
        path = tmp_path / f"frame{i}.raw"
        shutil.copyfile(frame, path)
        os.utime(path, (MTIME, MTIME))
        frames.append(path)
    switches = [f"--bias={bias}", f"--flat={flat}", "-i:1", "--format=tiff"]
    batch_dir = tmp_path / "batch"
    batch_dir.mkdir()
    run_cmyg2psd("--batch", f"--output-dir={batch_dir}", *switches, *frames)
    for path in frames:
        picture = batch_dir / (path.stem + ".TIF")
        record = cmyg2psd.metadata(picture)
        assert (record["cmyg:BiasSHA256"], record["cmyg:FlatSHA256"]) == (sha256sum(bias), sha256sum(flat))
        single = tmp_path / (path.stem + "-single.tif")
        run_cmyg2psd(*switches, path, single)
        assert single.read_bytes() == picture.read_bytes(), path.name
