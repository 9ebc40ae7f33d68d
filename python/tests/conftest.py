"""Finds the module and the programs in a CMake build tree.

CMYG_BUILD_DIR names the build directory (default: build/ in the
repository), configured with -DCMYG_PYTHON=ON; its python/ holds the
package, beside it are the cmyg2psd, cmyg-simulate and cmyg-master programs.
"""

import os
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("CMYG_BUILD_DIR") or REPO / "build").resolve()
PACKAGE_DIR = BUILD / "python"

if not (PACKAGE_DIR / "cmyg2psd").is_dir():
    raise pytest.UsageError(
        f"no cmyg2psd package in {PACKAGE_DIR}: configure with -DCMYG_PYTHON=ON, build, "
        "and point CMYG_BUILD_DIR at the build directory"
    )
sys.path.insert(0, str(PACKAGE_DIR))

import cmyg2psd  # noqa: E402

if not pathlib.Path(cmyg2psd.__file__).resolve().is_relative_to(PACKAGE_DIR):
    raise pytest.UsageError(f"imported {cmyg2psd.__file__}, not the module of {BUILD}")

# The geometry of the frame of our own: every value given, an odd height.
CUSTOM = dict(width=640, height=481, pattern="MYCG", fields=((16, 241), (232000, 240)))
CUSTOM_SWITCHES = ["-w:640", "-h:481", "-c:MYCG", "-b0:16", "-n0:241", "-b1:232000", "-n1:240"]


def in_ci():
    """As the C++ tests read CI: any value but an empty one or a plain no."""
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no", "off")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """In CI every test must run: a skip, whatever its reason, fails."""
    outcome = yield
    report = outcome.get_result()
    if in_ci() and report.skipped and not hasattr(report, "wasxfail"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = f"skipped in CI, which must run every test: {reason}"


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: builds and installs the package with pip; part of the default run")


def program(name):
    path = BUILD / name
    if not path.is_file():
        raise pytest.UsageError(f"{path} is missing: build the targets cmyg2psd, cmyg-simulate and cmyg-master too")
    return path


def run_cmyg2psd(*args):
    """Runs the program; it ends with 1 exactly when it wrote a picture."""
    done = subprocess.run([program("cmyg2psd"), *map(str, args)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, f"cmyg2psd {args} gave {done.returncode}: {done.stdout}{done.stderr}"
    return done.stdout


@pytest.fixture(scope="session")
def frames(tmp_path_factory):
    """Simulated raw files: both built-in sizes and one geometry of our own."""
    folder = tmp_path_factory.mktemp("frames")
    made = {}
    for name, switches in {
        "chart": ["chart"],
        "gradient": ["-g:1", "gradient"],
        "custom": [*CUSTOM_SWITCHES, "chart"],
    }.items():
        path = folder / f"{name}.raw"
        subprocess.run([program("cmyg-simulate"), *switches, path], check=True, capture_output=True)
        made[name] = path
    assert made["chart"].stat().st_size == 2940928
    assert made["gradient"].stat().st_size == 5865472
    return made
