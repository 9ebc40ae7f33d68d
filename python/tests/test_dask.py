"""examples/dask_convert.py on a local Dask cluster that the test starts
and closes: every good frame of a folder converted as a single run of the
program converts it, the two broken ones named with their messages."""

import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD, REPO, program, run_cmyg2psd

distributed = pytest.importorskip("distributed", reason="python3-distributed is missing")

EXAMPLE = REPO / "examples" / "dask_convert.py"


def load_example():
    located = importlib.util.spec_from_file_location("dask_convert", EXAMPLE)
    module = importlib.util.module_from_spec(located)
    located.loader.exec_module(module)
    return module


@pytest.fixture()
def folder(tmp_path):
    """Five simulated frames and two broken ones: too short, and a directory."""
    frames = tmp_path / "frames"
    frames.mkdir()
    scenes = [["chart"], ["-g:1", "chart"], ["gradient"], ["-g:1", "gradient"], ["flat"]]
    for i, scene in enumerate(scenes):
        subprocess.run([program("cmyg-simulate"), *scene, frames / f"f{i}.raw"], check=True, capture_output=True)
    (frames / "short.raw").write_bytes(b"short")
    (frames / "folder.raw").mkdir()
    return frames


def single_run_picture(frame, tmp_path, switches, extension):
    """The picture one run of the program writes for a copy of the frame."""
    alone = tmp_path / "single" / frame.stem
    alone.mkdir(parents=True)
    # With its modification time, which the picture's provenance records.
    shutil.copy2(frame, alone / frame.name)
    run_cmyg2psd(*switches, alone / frame.name)
    return (alone / (frame.stem + extension)).read_bytes()


@pytest.fixture()
def cluster(tmp_path):
    """A small cluster in this process on the loopback, closed after the
    test, its workers' scratch space in the test's own directory."""
    from dask.distributed import LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=2, processes=False, protocol="tcp", host="127.0.0.1",
                      dashboard_address=None, local_directory=str(tmp_path / "dask")) as local:
        yield local


CASES = [
    # (format, mode, switches of the single run, extension)
    ("psd", 0, [], ".PSD"),
    ("png", 1, ["--format=png", "-i:1"], ".PNG"),
]


@pytest.mark.parametrize("fmt,mode,switches,extension", CASES)
def test_convert_folder_gathers_failures(folder, tmp_path, cluster, fmt, mode, switches, extension):
    from dask.distributed import Client

    example = load_example()
    out = tmp_path / "out"
    out.mkdir()
    with Client(cluster) as client:
        frames, failures = example.convert_folder(client, str(folder), str(out), fmt, mode)
    assert len(frames) == 7
    assert sorted(os.path.basename(f) for f, _ in failures) == ["folder.raw", "short.raw"]
    messages = dict((os.path.basename(f), m) for f, m in failures)
    assert messages["short.raw"] == "unknown raw width"
    assert "can not open" in messages["folder.raw"]
    for i in range(5):
        frame = folder / f"f{i}.raw"
        picture = (out / f"f{i}{extension}").read_bytes()
        assert picture == single_run_picture(frame, tmp_path, switches, extension), frame.name
    assert sorted(os.listdir(out)) == sorted(f"f{i}{extension}" for i in range(5))


def test_script_on_a_running_cluster(folder, tmp_path, cluster):
    """The command line of the example, its tasks sent to the test's cluster."""
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    done = subprocess.run([sys.executable, EXAMPLE, str(folder), "--scheduler", cluster.scheduler_address],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 1, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "converted 5 of 7"
    assert sorted(lines[:-1]) == sorted([f"{folder}/folder.raw: error: \"{folder}/folder.raw\" - can not open",
                                         f"{folder}/short.raw: error: unknown raw width"])
    for i in range(5):
        frame = folder / f"f{i}.raw"
        assert (folder / f"f{i}.PSD").read_bytes() == single_run_picture(frame, tmp_path, [], ".PSD")
