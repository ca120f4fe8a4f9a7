# SPDX-License-Identifier: Apache-2.0
"""The native client: a library handle, and everything the library may call or read while it
exists, kept and released in the right order."""

import ctypes
import threading

from .constants import Result
from .errors import ClientError
from .records import EndpointConfig, StatsRecord, set_integer, u8
from .stats import Stats


class Native:
    """The library handle and everything it may call or read while it exists.

    Calls that use the handle are counted, so that destroy waits for them; nothing holds a
    Python lock across a blocking library call, so a callback never waits for a thread that is
    joining it.
    """

    def __init__(self, library, callbacks, ids):
        self.library = library
        self.ids = ids
        self.final_stats = {}  # every endpoint's counters as the destroy found them
        self.callbacks = callbacks  # the thunks: referenced until destroy has returned
        self.handle = None
        self.closing = False
        self._calls = 0
        self._calls_done = threading.Condition(threading.Lock())
        self._close_lock = threading.Lock()
        self.tokens = []
        self.errors_at_destroy = 0

    def create(self, config, endpoints):
        lib = self.library
        array = (EndpointConfig * len(endpoints))()
        hosts = []
        try:
            for record, endpoint, client_id in zip(array, endpoints, self.ids):
                lib.endpoint_config_init(ctypes.byref(record))
                set_integer(record, "client_id", client_id)
                set_integer(record, "port", endpoint.port)
                hosts.append(endpoint.host.encode("utf-8"))
                record.host = hosts[-1]
                view = memoryview(endpoint.token)
                if view.nbytes:
                    token = (u8 * view.nbytes).from_buffer_copy(view)
                    self.tokens.append(token)
                    record.token = ctypes.cast(token, ctypes.POINTER(u8))
                    set_integer(record, "token_length", view.nbytes)
            config.endpoints = array
            config.endpoint_count = len(endpoints)
            handle = ctypes.c_void_p()
            code = lib.create(ctypes.byref(config), ctypes.byref(handle))
        finally:
            # create keeps copies of its own, so this copy is cleared as soon as it returns.
            self.clear_tokens()
        if code != Result.OK:
            raise ClientError("create", result_code(code), lib.result_text(code))
        self.handle = handle.value

    def clear_tokens(self):
        for token in self.tokens:
            ctypes.memset(token, 0, ctypes.sizeof(token))

    def enter(self):
        with self._calls_done:
            if self.handle is None or self.closing:
                raise ValueError("the client is closed")
            self._calls += 1
            return self.handle

    def leave(self):
        with self._calls_done:
            self._calls -= 1
            if self._calls == 0:
                self._calls_done.notify_all()

    def last_error(self, handle):
        size = 256
        while True:
            buffer = ctypes.create_string_buffer(size)
            needed = self.library.copy_last_error(handle, buffer, size)
            if needed <= size:
                return buffer.value.decode("utf-8", "replace")
            size = needed

    def error(self, kind, operation, code, handle):
        return kind(operation, result_code(code), self.library.result_text(code),
                    self.last_error(handle))

    def close(self, drain_timeout=None):
        """Stops and destroys the client; True once it is destroyed.

        From a callback of this client the library refuses the stop (REENTRANT_CALL), which is
        raised before anything changes. `drain_timeout` bounds the wait for calls in flight;
        when it passes, the client stays stopped but not destroyed.
        """
        with self._calls_done:
            handle = self.handle
        if handle is None:
            return True
        code = self.library.stop(handle)
        if code != Result.OK:
            raise self.error(ClientError, "close", code, handle)
        with self._close_lock:
            if self.handle is None:
                return True
            with self._calls_done:
                self.closing = True
            # A start that slipped in before `closing` was set is undone here.
            self.library.stop(handle)
            with self._calls_done:
                if not self._calls_done.wait_for(lambda: self._calls == 0, drain_timeout):
                    return False
            for client_id in self.ids:
                record = StatsRecord()
                self.library.stats_init(ctypes.byref(record))
                if self.library.get_stats(handle, client_id, ctypes.byref(record)) == Result.OK:
                    self.final_stats[client_id] = Stats.from_record(record)
            code = self.library.destroy(handle)
            if code != Result.OK:
                raise self.error(ClientError, "close", code, handle)
            with self._calls_done:
                self.handle = None
            self.errors_at_destroy = self.callbacks.errors
            self.callbacks = None
            self.clear_tokens()
            return True


def result_code(code):
    try:
        return Result(code)
    except ValueError:
        return code
