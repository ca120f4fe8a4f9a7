# SPDX-License-Identifier: Apache-2.0
"""Finding, loading and checking the shared library.

Where the library comes from, in order: the `path` argument of load_library() (or Client's
`library`), else the environment variable Z2_EZOVEV_LIBRARY, else the copy a wheel carries
inside this package (zeva2_roz_ovudid/zeva2_roz_ovudid.so.1), else the copy installed beside
this package's own prefix (for a package in PREFIX/lib/python3/dist-packages, the library in
PREFIX/lib or its multiarch directory), else the name zeva2_roz_ovudid.so.1 through the
dynamic loader (LD_LIBRARY_PATH, the ld.so cache, the system directories). The first source
that is given is the only one used: a wrong explicit path is an error, never a silent
fall-back to another copy. A failure names every source and what became of it.

The library is opened by the module's compiled core with dlopen(); nothing links against it.
"""

import os
import re
import sysconfig
import threading
from typing import Optional, Union

from . import _native, validation
from .constants import ABI_VERSION, Result
from .errors import AbiMismatch, ClientError, LibraryError, Stopped

__all__ = ["ENVIRONMENT_VARIABLE", "SONAME", "Library", "load_library"]

ENVIRONMENT_VARIABLE = "Z2_EZOVEV_LIBRARY"
SONAME = "zeva2_roz_ovudid.so.1"

# The site directory of a package installed under a prefix: lib/python3/dist-packages
# (Debian's), lib/python3.11/site-packages and the like.
_SITE_DIRECTORY = re.compile(r"^(?P<prefix>.*)/lib/python3(\.\d+)?/(site|dist)-packages$")


def _result_code(code: int) -> Union[Result, int]:
    try:
        return Result(code)
    except ValueError:
        return code


class Library:
    """One loaded copy of the library, its ABI and records checked."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.native = _native.Library(path)  # OSError with the loader's text
        # The ABI comes first: a library of another ABI may lack or change the other functions.
        found = self.native.abi_version
        if found != ABI_VERSION:
            raise AbiMismatch(path, found, ABI_VERSION)
        try:
            self.native.bind()
        except LookupError as error:
            raise LibraryError(f"{path} {error}") from None

    def get_abi_version(self) -> int:
        """The ABI version the library reports."""
        return int(self.native.abi_version)

    @property
    def has_tls(self) -> bool:
        """Whether the library has TLS endpoints (1.1 and later)."""
        return bool(self.native.has_tls)

    def result_text(self, code: int) -> str:
        """The library's text for a result code."""
        return str(self.native.result_string(code))

    def __repr__(self) -> str:
        return f"<zeva2_roz_ovudid.Library {self.path!r}>"


_loaded: dict[str, Library] = {}
_loaded_lock = threading.Lock()


def _beside_prefix() -> Optional[str]:
    """The library installed under the prefix this package is installed under, if any."""
    package = os.path.dirname(os.path.abspath(__file__))
    match = _SITE_DIRECTORY.match(os.path.dirname(package))
    if match is None:
        return None
    prefix = match.group("prefix")
    multiarch = sysconfig.get_config_var("MULTIARCH")
    directories = ([f"lib/{multiarch}"] if multiarch else []) + ["lib64", "lib"]
    for directory in directories:
        candidate = os.path.join(prefix, directory, SONAME)
        if os.path.exists(candidate):
            return candidate
    return None


def _inside_package() -> Optional[str]:
    """The copy a wheel installs inside the package, if there is one."""
    candidate = os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
    return candidate if os.path.exists(candidate) else None


def _candidates(path: Union[str, "os.PathLike[str]", None]) -> list[tuple[str, Optional[str]]]:
    """Every source in order, as (description, path to load or None when not given)."""
    given = os.fspath(path) if path is not None else None
    environment = os.environ.get(ENVIRONMENT_VARIABLE) or None
    return [
        ("path argument", given),
        (f"environment variable {ENVIRONMENT_VARIABLE}", environment),
        # Before the others: the core dlopen()s full paths, so a run path would not reach it.
        ("inside the package", _inside_package()),
        ("beside the package's prefix", _beside_prefix()),
        ("dynamic loader", SONAME),
    ]


def load_library(path: Union[str, "os.PathLike[str]", None] = None) -> Library:
    """Returns the Library for `path` (see the module text for the search), loading it once.

    Raises LibraryError naming every source when none gives a loadable library, and AbiMismatch
    when the library is not of the ABI this module was written for.
    """
    tried = []
    for source, candidate in _candidates(path):
        if candidate is None:
            tried.append(f"{source}: not given")
            continue
        with _loaded_lock:
            library = _loaded.get(candidate)
            if library is None:
                try:
                    library = Library(candidate)
                except LibraryError:
                    raise
                except OSError as error:
                    tried.append(f"{source}: {candidate!r}: {error}")
                    break
                _loaded[candidate] = library
        return library
    raise LibraryError(
        "cannot load the zeva2_roz_ovudid library; tried "
        + "; ".join(tried)
        + f". Pass library=PATH or set {ENVIRONMENT_VARIABLE}."
    )


def _make_error(operation: str, code: int, result: str, last_error: str) -> ClientError:
    kind = Stopped if code == Result.STOPPED else ClientError
    return kind(operation, _result_code(code), result, last_error)


_native.set_error_factory(_make_error)
_native.set_argument_checker(validation.check_read)
