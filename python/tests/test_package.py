"""The package as users get it: its help, its stubs and a pip install."""

import ast
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest
from conftest import REPO

import cmyg2psd

STUB = pathlib.Path(cmyg2psd.__file__).with_name("__init__.pyi")
FUNCTIONS = ["convert", "frame_pars", "write", "convert_file", "render_display", "mosaic", "master", "metadata",
             "calibrate"]


def stub_signatures():
    """Each function of the stub as 'name(a, b=default)'."""
    signatures = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            args = node.args.args
            defaults = [None] * (len(args) - len(node.args.defaults)) + node.args.defaults
            parts = [a.arg if d is None else f"{a.arg}={ast.unparse(d)}" for a, d in zip(args, defaults)]
            signatures[node.name] = f"{node.name}({', '.join(parts)})"
    return signatures


def test_the_stub_declares_every_function():
    assert sorted(stub_signatures()) == sorted(FUNCTIONS)
    assert sorted(cmyg2psd.__all__) == sorted(FUNCTIONS + ["FramePars"])
    assert STUB.with_name("py.typed").is_file()


@pytest.mark.parametrize("name", FUNCTIONS)
def test_help_tells_the_signature_arguments_result_and_errors(name):
    doc = getattr(cmyg2psd, name).__doc__
    signature = stub_signatures()[name]
    assert doc.splitlines()[0].split(" -> ")[0] == signature
    arguments, _, raises = doc.partition("Arguments:")[2].partition("Raises:")
    for argument in re.findall(r"(\w+)(?:=[^,)]*)?[,)]", signature):
        assert re.search(rf"^    (\w+, )*{argument}\b", arguments, re.M), argument
    assert name == "write" or "Returns:" in arguments
    assert re.search(r"^    \w+Error:", raises, re.M)


def test_the_version_is_the_projects():
    lists = (REPO / "CMakeLists.txt").read_text()
    project = re.search(r"project\(\s*cmyg2psd\b[^)]*?\bVERSION\s+(\d+\.\d+\.\d+)", lists).group(1)
    assert cmyg2psd.__version__ == project


def copy_sources(target):
    """The repository without its build trees, as a source checkout holds it."""
    ignore = shutil.ignore_patterns(".git", "build*", "*.egg-info", "__pycache__", ".pytest_cache", "*.raw", "*.PSD")
    shutil.copytree(REPO, target, ignore=ignore)


@pytest.mark.slow
def test_pip_installs_a_module_that_converts(frames, tmp_path):
    source = tmp_path / "source"
    copy_sources(source)
    site = tmp_path / "site"
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
         "--no-cache-dir", "--target", site, "."],
        cwd=source, env=environment, check=True, capture_output=True,
    )
    for name in ("__init__.py", "__init__.pyi", "py.typed"):
        assert (site / "cmyg2psd" / name).is_file(), name

    script = (
        "import sys, cmyg2psd, numpy\n"
        "a = cmyg2psd.convert(open(sys.argv[1], 'rb').read(), mode=1)\n"
        "print(cmyg2psd.__file__)\n"
        "print(a.shape, a.dtype)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script, frames["chart"]],
        cwd=tmp_path, env=dict(environment, PYTHONPATH=str(site)), check=True, capture_output=True, text=True,
    )
    where, shape = done.stdout.splitlines()
    assert pathlib.Path(where).resolve().is_relative_to(site.resolve())
    assert shape == "(1204, 1616, 3) uint16"
