# SPDX-License-Identifier: Apache-2.0
"""Exceptions: one class for result codes, one for finding and checking the library.

Each keeps its constructor's arguments in `args`, so it pickles (across concurrent.futures and
multiprocessing) and copies with every attribute.
"""

from typing import Union

from .constants import Result

__all__ = ["AbiMismatch", "ClientError", "LibraryError", "Stopped"]


class LibraryError(OSError):
    """The shared library could not be loaded, or it is not the one this module expects."""


class AbiMismatch(LibraryError):
    """The library at `path` reports ABI version `found`; this module was written for
    `expected`."""

    def __init__(self, path: str, found: int, expected: int) -> None:
        # OSError would read three arguments as errno, strerror and filename: the text is
        # its only argument, and __reduce__ gives the three back.
        super().__init__(
            f"{path} implements ABI {found}, but this module was written for ABI {expected}"
        )
        self.path = path
        self.found = found
        self.expected = expected

    def __reduce__(self) -> tuple[type, tuple[str, int, int]]:
        return type(self), (self.path, self.found, self.expected)


class ClientError(Exception):
    """A result code from the library.

    `operation` is the call that returned it ("create", "start", "read", ...), `code` the
    z2_ezovev_result (a Result when known), `result` its text from z2_ezovev_result_string,
    and `last_error` the client's last-error text at the time (empty when there is no client
    yet or nothing failed).
    """

    def __init__(self, operation: str, code: Union[Result, int], result: str,
                 last_error: str = "") -> None:
        super().__init__(operation, code, result, last_error)
        self.operation = operation
        self.code = code
        self.result = result
        self.last_error = last_error

    def __str__(self) -> str:
        text = f"{self.operation}: {self.result} ({int(self.code)})"
        if self.last_error:
            text += f"; last error: {self.last_error}"
        return text


class Stopped(ClientError):
    """A read found the client not running and nothing queued for the endpoint."""
