# SPDX-License-Identifier: Apache-2.0
"""Exceptions: one class for result codes, one for finding and checking the library."""


class LibraryError(OSError):
    """The shared library could not be loaded, or it is not the one this module expects."""


class AbiMismatch(LibraryError):
    """The library reports another ABI version than the one this module was written for."""

    def __init__(self, path, found, expected):
        super().__init__(
            f"{path} implements ABI {found}, but this module was written for ABI {expected}"
        )
        self.path = path
        self.found = found
        self.expected = expected


class ClientError(Exception):
    """A result code from the library.

    `code` is the z2_ezovev_result (a `Result` when known), `result` its text from
    z2_ezovev_result_string, `last_error` the client's last-error text at the time (empty when
    there is no client yet or nothing failed), and `operation` the call that returned it.
    """

    def __init__(self, operation, code, result, last_error=""):
        self.operation = operation
        self.code = code
        self.result = result
        self.last_error = last_error
        text = f"{operation}: {result} ({int(code)})"
        if last_error:
            text += f"; last error: {last_error}"
        super().__init__(text)


class Stopped(ClientError):
    """read(): the client is not running and nothing is queued for the endpoint."""
