# SPDX-License-Identifier: Apache-2.0
"""zeva2_roz_ovudid: receive length-prefixed message streams over TCP from Python.

A pure-Python binding of the zeva2_roz_ovudid.so.1 C library through ctypes:

    import zeva2_roz_ovudid as z2
    with z2.Client(endpoints=[z2.Endpoint("127.0.0.1", 9000, token=b"secret")]) as client:
        for message in client:
            ...

The library is found as load_library() describes (a path, Z2_EZOVEV_LIBRARY, or the dynamic
loader) when the first Client is made.
"""

from .client import Client
from .constants import ABI_VERSION, MAX_PAYLOAD, LogLevel, QueueFullPolicy, Result, State
from .endpoint import Endpoint
from .errors import AbiMismatch, ClientError, LibraryError, Stopped
from .library import ENVIRONMENT_VARIABLE, SONAME, Library, load_library
from .stats import Stats

__all__ = [
    "ABI_VERSION",
    "AbiMismatch",
    "Client",
    "ClientError",
    "ENVIRONMENT_VARIABLE",
    "Endpoint",
    "Library",
    "LibraryError",
    "LogLevel",
    "MAX_PAYLOAD",
    "QueueFullPolicy",
    "Result",
    "SONAME",
    "State",
    "Stats",
    "Stopped",
    "load_library",
]
