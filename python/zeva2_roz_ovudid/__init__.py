# SPDX-License-Identifier: Apache-2.0
"""zeva2_roz_ovudid: receive length-prefixed message streams over TCP from Python.

A client keeps one connection to each of one to three servers and hands out every message
they send, in order per server:

    import zeva2_roz_ovudid as z2
    endpoint = z2.Endpoint("127.0.0.1", 9000, token=b"secret")
    with z2.Client([endpoint]) as client:
        message = client.read(timeout=5.0)  # bytes, or None when nothing came in 5 s

A bad configuration raises TypeError or ValueError naming the field, its value and what it
may be; a failure of the library raises ClientError (Stopped when a read finds the client
stopped), and a library that cannot be found or is not the expected one raises LibraryError.
The library is found as load_library() describes when the first Client is made. Log lines of
the library go to the logging logger "zeva2_roz_ovudid", which has a NullHandler: they show
only where the application configured logging.
"""

import logging

from ._version import __version__
from .client import Client
from .constants import (
    ABI_VERSION,
    MAX_ENDPOINTS,
    MAX_HOST_BYTES,
    MAX_PAYLOAD,
    MAX_TOKEN_BYTES,
    TLS_FAILED,
    LogLevel,
    QueueFullPolicy,
    Result,
    State,
)
from .endpoint import Endpoint, Tls
from .errors import AbiMismatch, ClientError, LibraryError, Stopped
from .library import ENVIRONMENT_VARIABLE, SONAME, Library, load_library
from .stats import Stats

# A library embedded in an application that set up no logging stays quiet: without a handler
# of its own, warnings would reach stderr through logging's last resort.
logging.getLogger(__name__).addHandler(logging.NullHandler())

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
    "MAX_ENDPOINTS",
    "MAX_HOST_BYTES",
    "MAX_PAYLOAD",
    "MAX_TOKEN_BYTES",
    "QueueFullPolicy",
    "Result",
    "SONAME",
    "State",
    "Stats",
    "Stopped",
    "TLS_FAILED",
    "Tls",
    "load_library",
]
