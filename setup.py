"""Builds and installs the Python module cmyg2psd.

The extension is built by CMake from the repository's own CMakeLists.txt
(the target cmyg2psd_python), so the library's sources are listed in one
place only. Needs cmake, a C++17 compiler, pybind11 and the Python headers;
nothing is downloaded:

    python3 -m pip install --no-build-isolation .
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def version():
    """The project's version, from CMakeLists.txt, where CMake takes it too."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as lists:
        text = lists.read()
    return re.search(r"project\(\s*cmyg2psd\b[^)]*?\bVERSION\s+(\d+\.\d+\.\d+)", text).group(1)


class CMakeBuild(build_ext):
    """Configures the repository with CMYG_PYTHON=ON and builds only the module."""

    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build_dir, exist_ok=True)
        cmake = os.environ.get("CMAKE", "cmake")
        configure = [
            cmake,
            "-S", ROOT,
            "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DCMYG_PYTHON=ON",
            "-DCMYG_TESTS=OFF",
            "-DPython_EXECUTABLE=" + sys.executable,
        ]
        try:
            import pybind11

            configure.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
        except ImportError:
            pass  # CMake looks for pybind11-dev's config itself.
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(configure, check=True)
        subprocess.run([cmake, "--build", build_dir, "--target", "cmyg2psd_python", "-j", jobs], check=True)

        built = os.path.join(build_dir, "python", "cmyg2psd", "_core" + sysconfig.get_config_var("EXT_SUFFIX"))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="cmyg2psd",
    version=version(),
    description="Converts raw CMYG sensor frames into 16-bit RGB pictures",
    python_requires=">=3.7",
    install_requires=["numpy"],
    packages=["cmyg2psd"],
    package_dir={"": "python"},
    package_data={"cmyg2psd": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("cmyg2psd._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Beside a CMake build tree named build/, not inside it.
    options={"build": {"build_base": "build-pip"}},
    zip_safe=False,
)
