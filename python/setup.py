"""Builds the extension module with CMake, over the library sources of the
checkout this directory belongs to (its parent directory).

pip builds in this directory (in-tree), so the parent is there:
    /usr/bin/python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation ./python
"""

import os
import pathlib
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent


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


def _library_version():
    header = (HERE.parent / "include" / "quazel" / "version.h").read_text()
    return re.search(r'#define QUAZEL_VERSION_STRING "([^"]+)"', header).group(1)


def _have(program):
    return any((pathlib.Path(d) / program).exists()
               for d in os.environ.get("PATH", "").split(os.pathsep))


setup(version=_library_version(), ext_modules=[CMakeExtension("quazel._quazel")],
      cmdclass={"build_ext": CMakeBuild})
