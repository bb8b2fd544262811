"""Builds the extension module with CMake, over the library's sources: those
of the checkout this directory belongs to (its parent directory), or, in a
source distribution, the copy in lib/ that the sdist command puts there.

From the checkout (pip builds in this directory, so the parent is there):
    /usr/bin/python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation ./python
Or a source distribution and a wheel, which build and install anywhere:
    cd python && /usr/bin/python3 -m build --no-isolation
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = pathlib.Path(__file__).resolve().parent
# What of the library the module is built from: its public headers and its
# sources (tests, tools and the reference codec are not needed).
LIBRARY_PARTS = ("include", "src")


def _library_root():
    bundled = HERE / "lib"
    return bundled if (bundled / "src").is_dir() else HERE.parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures python/CMakeLists.txt for this interpreter and builds the
    module straight into the place setuptools packs it from."""

    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        generator = ["-G", "Ninja"] if _have("ninja") else []
        subprocess.check_call(
            ["cmake", "-S", str(HERE), "-B", str(build_dir), *generator,
             "-DCMAKE_BUILD_TYPE=Release",
             f"-DPython_EXECUTABLE={sys.executable}",
             f"-DQUAZEL_PYTHON_OUTPUT_DIR={target.parent}"],
            stdout=subprocess.DEVNULL)
        jobs = os.environ.get("QUAZEL_BUILD_JOBS", "6")
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "_quazel",
                               "-j", jobs])
        if not target.exists():
            raise RuntimeError(f"the build did not produce {target}")


class SdistWithLibrary(sdist):
    """A source distribution that builds on its own: the library's headers
    and sources go in as lib/include and lib/src, with its licence."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        root = _library_root()
        for part in LIBRARY_PARTS:
            destination = pathlib.Path(base_dir) / "lib" / part
            if destination.exists():
                shutil.rmtree(destination)
            shutil.copytree(root / part, destination,
                            ignore=shutil.ignore_patterns("__pycache__", "*.o", "CMakeLists.txt"))
        licence = root / "LICENSE"
        if licence.exists():
            shutil.copy(licence, pathlib.Path(base_dir) / "LICENSE")


def _library_version():
    header = (_library_root() / "include" / "quazel" / "version.h").read_text()
    return re.search(r'#define QUAZEL_VERSION_STRING "([^"]+)"', header).group(1)


def _have(program):
    return any((pathlib.Path(d) / program).exists()
               for d in os.environ.get("PATH", "").split(os.pathsep))


setup(version=_library_version(), ext_modules=[CMakeExtension("quazel._quazel")],
      cmdclass={"build_ext": CMakeBuild, "sdist": SdistWithLibrary})
