# SPDX-License-Identifier: Apache-2.0
"""The wheel with the library inside: CMake builds zeva2_roz_ovudid.so.1 from src/, which goes
into the package beside the compiled core, where the package looks first after
Z2_EZOVEV_LIBRARY. The C++ runtime is linked in statically, so the wheel needs only glibc and
OpenSSL 3's libssl3.
The version is CMake's, from CMakeLists.txt."""

import os
import re
import shutil
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
SONAME = "zeva2_roz_ovudid.so.1"

with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as handle:
    VERSION = re.search(r"project\(zeva2_roz_ovudid VERSION ([0-9.]+)", handle.read()).group(1)


class BuildWithLibrary(build_ext):
    def run(self) -> None:
        library_build = os.path.join(os.path.abspath(self.build_temp), "library")
        subprocess.check_call([
            "cmake", "-S", HERE, "-B", library_build, "-DCMAKE_BUILD_TYPE=Release",
            "-DZ2_BUILD_TESTS=OFF", "-DZ2_BUILD_TOOLS=OFF", "-DZ2_BUILD_PYTHON=OFF",
            "-DCMAKE_SHARED_LINKER_FLAGS=-static-libstdc++ -static-libgcc"])
        subprocess.check_call(["cmake", "--build", library_build, "--target", "zeva2_roz_ovudid",
                               "--parallel", str(min(os.cpu_count() or 1, 4))])
        super().run()
        if self.inplace:
            package = os.path.join(HERE, "python", "zeva2_roz_ovudid")
        else:
            package = os.path.join(self.build_lib, "zeva2_roz_ovudid")
        shutil.copyfile(os.path.join(library_build, SONAME), os.path.join(package, SONAME))


setup(
    version=VERSION,
    ext_modules=[
        Extension(
            "zeva2_roz_ovudid._native",
            sources=["python/zeva2_roz_ovudid/_native.c"],
            include_dirs=["include"],
            define_macros=[("Py_LIMITED_API", "0x030B0000"), ("_GNU_SOURCE", None)],
            extra_compile_args=["-std=c11"],
            libraries=["dl", "m"],
            py_limited_api=True,
        )
    ],
    cmdclass={"build_ext": BuildWithLibrary},
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
