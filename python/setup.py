# SPDX-License-Identifier: Apache-2.0
"""Builds the compiled core for pip and setuptools; pyproject.toml holds everything else.

Debian's setuptools 66 cannot declare an extension in pyproject.toml, so it is declared here.
CMake's build (python/CMakeLists.txt) is the authoritative one; this one makes the same
_native.abi3.so, against the stable ABI of Python 3.11, from a source tree whose include/
sits beside python/.
"""

import os

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
INCLUDE = os.path.join(os.path.dirname(HERE), "include")

if not os.path.isfile(os.path.join(INCLUDE, "zeva2_roz_ovudid.h")):
    raise SystemExit(f"zeva2_roz_ovudid.h is not in {INCLUDE}: build from the project's source tree")

setup(
    ext_modules=[
        Extension(
            "zeva2_roz_ovudid._native",
            sources=["zeva2_roz_ovudid/_native.c"],
            include_dirs=[INCLUDE],
            define_macros=[("Py_LIMITED_API", "0x030B0000"), ("_GNU_SOURCE", None)],
            extra_compile_args=["-std=c11"],
            libraries=["dl", "m"],
            py_limited_api=True,
        )
    ],
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
