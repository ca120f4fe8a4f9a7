# SPDX-License-Identifier: Apache-2.0
"""Finding, loading and checking the shared library.

Where the library comes from, in order: the `path` argument of load_library() (or Client's
`library`), else the environment variable Z2_EZOVEV_LIBRARY, else the name
zeva2_roz_ovudid.so.1 through the dynamic loader (LD_LIBRARY_PATH, the ld.so cache, the system
directories; ctypes.util.find_library looks only for lib-prefixed names). The first source that
is given is the only one used: a wrong explicit path is an error, never a silent fall-back to
another copy. A failure names every source and what became of it.
"""

import ctypes
import os
import threading

from . import records
from .constants import ABI_VERSION
from .errors import AbiMismatch, LibraryError

ENVIRONMENT_VARIABLE = "Z2_EZOVEV_LIBRARY"
SONAME = "zeva2_roz_ovudid.so.1"

_handle = ctypes.c_void_p
_result = ctypes.c_int32
_u32 = ctypes.c_uint32

# name: (restype, argtypes)
_PROTOTYPES = {
    "z2_ezovev_get_abi_version": (_u32, ()),
    "z2_ezovev_result_string": (ctypes.c_char_p, (_result,)),
    "z2_ezovev_config_init": (None, (ctypes.POINTER(records.Config),)),
    "z2_ezovev_endpoint_config_init": (None, (ctypes.POINTER(records.EndpointConfig),)),
    "z2_ezovev_create": (_result, (ctypes.POINTER(records.Config), ctypes.POINTER(_handle))),
    "z2_ezovev_start": (_result, (_handle,)),
    "z2_ezovev_stop": (_result, (_handle,)),
    "z2_ezovev_destroy": (_result, (_handle,)),
    "z2_ezovev_read": (
        _result,
        (_handle, _u32, ctypes.c_void_p, _u32, ctypes.POINTER(_u32), _u32),
    ),
    "z2_ezovev_stats_init": (None, (ctypes.POINTER(records.StatsRecord),)),
    "z2_ezovev_get_stats": (_result, (_handle, _u32, ctypes.POINTER(records.StatsRecord))),
    "z2_ezovev_copy_last_error": (_u32, (_handle, ctypes.c_char_p, _u32)),
}

# A record's init function may write as many bytes as its own version of the record has; it
# first runs on a scratch buffer this large, so a newer library cannot write past a Structure.
_SCRATCH_BYTES = 4096


class Library:
    """One loaded copy of the library, its functions typed and its ABI and records checked.

    Calls go through ctypes.CDLL, which releases the GIL for the length of every call: a
    blocking stop can join a library thread that waits for the GIL inside a callback.
    """

    def __init__(self, path):
        self.path = path
        self._dll = ctypes.CDLL(path)
        # The ABI comes first: a library of another ABI may lack or change the other functions.
        self._bind("z2_ezovev_get_abi_version")
        found = self.get_abi_version()
        if found != ABI_VERSION:
            raise AbiMismatch(path, found, ABI_VERSION)
        for name in _PROTOTYPES:
            self._bind(name)
        self._check_records()

    def _bind(self, name):
        restype, argtypes = _PROTOTYPES[name]
        try:
            function = getattr(self._dll, name)
        except AttributeError:
            raise LibraryError(f"{self.path} does not export {name}") from None
        function.restype = restype
        function.argtypes = argtypes
        setattr(self, name[len("z2_ezovev_"):], function)

    def _check_records(self):
        inits = {
            records.EndpointConfig: self.endpoint_config_init,
            records.Config: self.config_init,
            records.StatsRecord: self.stats_init,
        }
        for record, name, _ in records.RECORDS:
            scratch = ctypes.create_string_buffer(_SCRATCH_BYTES)
            inits[record](ctypes.cast(scratch, ctypes.POINTER(record)))
            written = ctypes.c_uint32.from_buffer(scratch).value
            if written != ctypes.sizeof(record):
                raise LibraryError(
                    f"{self.path} makes {name} {written} bytes, this module"
                    f" {ctypes.sizeof(record)}"
                )

    def result_text(self, code):
        return self.result_string(code).decode("utf-8", "replace")

    def __repr__(self):
        return f"<zeva2_roz_ovudid.Library {self.path!r}>"


_loaded = {}
_loaded_lock = threading.Lock()


def _candidates(path):
    """Every source in order, as (description, path to load or None when not given)."""
    given = os.fspath(path) if path is not None else None
    environment = os.environ.get(ENVIRONMENT_VARIABLE) or None
    return [
        ("path argument", given),
        (f"environment variable {ENVIRONMENT_VARIABLE}", environment),
        ("dynamic loader", SONAME),
    ]


def load_library(path=None):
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
                except AbiMismatch:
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
