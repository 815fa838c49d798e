"""The compiled part of the kvar3d package: CMake builds the module (target _kvar3d) for the Python that
runs this build, and the wheel takes it beside kvar3d/__init__.py. The rest is in pyproject.toml."""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        root = pathlib.Path(__file__).parent.resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        args = ["-S", str(root), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                "-DKVAR_PYTHON=" + sys.executable]
        try:  # pybind11 from the package index (an isolated build), else CMake finds the system's
            import pybind11
            args.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
        except ImportError:
            pass
        subprocess.check_call(["cmake", *args])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
        subprocess.check_call(["cmake", "--build", str(build), "--target", "_kvar3d", "-j", jobs])
        built = sorted((build / "python" / "kvar3d").glob("_kvar3d*"))
        if not built:
            sys.exit("kvar3d: CMake built no module: is pybind11 there, and numpy for %s?" % sys.executable)
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(ext_modules=[Extension("kvar3d._kvar3d", sources=[])], cmdclass={"build_ext": CMakeBuild})
