# SPDX-License-Identifier: Apache-2.0
"""Client: a handle of the library with Python lifetimes, errors and callbacks."""

import ctypes
import math
import threading
import time

from . import registry
from .callbacks import Callbacks, log_to_logging
from .constants import MAX_PAYLOAD, Result
from .endpoint import Endpoint
from .errors import ClientError, Stopped
from .library import Library, load_library
from .native import Native
from .records import TUNING_FIELDS, Config, StatsRecord, set_integer
from .stats import Stats

# The longest single wait inside read(): a Ctrl-C or a close is noticed within this time.
_READ_SLICE_MS = 200

_LOG_TO_LOGGING = object()


class Client:
    """A client of one to three server endpoints.

    `endpoints` is a list of Endpoint. With `on_message(client_id, data)` messages arrive by
    callback, on one library thread per endpoint; without it they are taken with read() or by
    iterating. `on_state(client_id, state, code)` gets every connection State. `on_log(client_id,
    level, text)` gets every log line; by default they go to the "zeva2_roz_ovudid" logger, and
    on_log=None drops them. Any other keyword sets the configuration value of that name (for
    example queue_capacity_messages=1024, queue_full_policy=QueueFullPolicy.DROP); the rest keep
    the library's defaults. `library` is a path to the shared library or a Library (see
    load_library).

    Callbacks run on library threads. An exception raised in a callback is caught and logged
    to the "zeva2_roz_ovudid" logger, and the stream goes on; it is counted in
    `callback_errors`. A callback may call any method; stop() and close() on its own client raise
    ClientError with code Result.REENTRANT_CALL, start() with Result.INVALID_STATE.

    stop() and close() wait for the library's threads to end, so a callback must not wait for
    the thread that calls them (on a lock that thread holds, say). Every library call releases
    the GIL while it runs, so a callback that waits for the GIL is not such a wait.

    As a context manager the client starts on entry and is stopped and destroyed on exit. A
    client still open when the interpreter exits is closed before it finalises; one that is
    dropped is closed by the garbage collector. The module's copy of each token is zeroed as
    soon as the library has taken its own, while the client is made.
    """

    def __init__(self, endpoints, *, on_message=None, on_state=None, on_log=_LOG_TO_LOGGING,
                 library=None, **tuning):
        self._native = None
        if not isinstance(library, Library):
            library = load_library(library)
        endpoints = list(endpoints)
        ids = [i if e.client_id is None else e.client_id for i, e in enumerate(endpoints)]
        # Set first: a traceback that shows this half-made client calls its repr.
        self._ids = tuple(ids)
        self.endpoints = tuple(Endpoint(e.host, e.port, token=e.token, client_id=client_id)
                               for e, client_id in zip(endpoints, ids))
        self._hosts = tuple((e.host, e.port) for e in endpoints)
        self._callback_mode = on_message is not None
        unknown = sorted(set(tuning) - set(TUNING_FIELDS))
        if unknown:
            raise TypeError(f"unknown configuration value {', '.join(unknown)};"
                            f" known: {', '.join(TUNING_FIELDS)}")
        if on_log is _LOG_TO_LOGGING:
            on_log = log_to_logging
        callbacks = Callbacks(on_message, on_state, on_log)
        config = Config()
        library.config_init(ctypes.byref(config))
        for name, value in tuning.items():
            set_integer(config, name, value)
        for field, thunk in (("message_callback", callbacks.message),
                             ("log_callback", callbacks.log),
                             ("state_callback", callbacks.state)):
            if thunk is not None:
                setattr(config, field, thunk)
        native = Native(library, callbacks, tuple(ids))
        native.create(config, endpoints)
        self._native = native
        self._buffers = threading.local()
        registry.add(native)

    # ----- lifecycle

    def start(self):
        """Starts the client's threads; every endpoint connects at once."""
        self._call("start", self._native.library.start)

    def stop(self):
        """Stops the client and returns once every library thread of it has ended.

        Queued messages stay readable; the client can be started again."""
        self._call("stop", self._native.library.stop)

    def close(self):
        """Stops and destroys the client. Does nothing when it is already closed."""
        if self._native is not None:
            self._native.close()

    @property
    def closed(self):
        return self._native is None or self._native.handle is None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_):
        self.close()

    def __del__(self):
        native = getattr(self, "_native", None)
        if native is None:
            return
        try:
            native.close()
        except ClientError:
            registry.adopt(native)  # dropped on its own callback thread

    # ----- receiving

    def read(self, client_id=None, timeout=None):
        """Returns the oldest queued message of the endpoint as bytes.

        `timeout` in seconds: None waits until a message arrives or the client stops, 0 does
        not wait. Returns None when the time passes with nothing received; raises Stopped when
        the client is not running and nothing is queued. `client_id` may be left out when the
        client has one endpoint. Only for clients made without on_message.
        """
        client_id = self._endpoint(client_id)
        if timeout is not None:
            if timeout < 0:
                raise ValueError("timeout must not be negative")
            deadline = time.monotonic() + timeout
        buffer = self._buffer()
        length = ctypes.c_uint32()
        native = self._native
        read = native.library.read
        handle = native.enter()
        try:
            while True:
                if timeout is None:
                    wait = _READ_SLICE_MS
                else:
                    left = deadline - time.monotonic()
                    wait = min(_READ_SLICE_MS, max(0, math.ceil(left * 1000)))
                code = read(handle, client_id, buffer, MAX_PAYLOAD, ctypes.byref(length), wait)
                if code == Result.OK:
                    return ctypes.string_at(buffer, length.value)
                if code == Result.TIMEOUT:
                    if native.closing:
                        raise native.error(Stopped, "read", Result.STOPPED, handle)
                    if timeout is not None and time.monotonic() >= deadline:
                        return None
                    continue
                raise native.error(Stopped if code == Result.STOPPED else ClientError, "read",
                                   code, handle)
        finally:
            native.leave()

    def messages(self, client_id=None):
        """Yields the endpoint's messages as read() returns them, until the client stops."""
        while True:
            try:
                yield self.read(client_id)
            except Stopped:
                return

    def __iter__(self):
        return self.messages()

    # ----- statistics and errors

    def stats(self, client_id=None):
        """The endpoint's counters as a Stats; any time, never blocks. Once the client is
        closed, the counters as they were when it was destroyed."""
        client_id = self._endpoint(client_id)
        record = StatsRecord()
        native = self._native
        if native.handle is None and client_id in native.final_stats:
            return native.final_stats[client_id]
        native.library.stats_init(ctypes.byref(record))
        handle = native.enter()
        try:
            code = native.library.get_stats(handle, client_id, ctypes.byref(record))
            if code != Result.OK:
                raise native.error(ClientError, "stats", code, handle)
        finally:
            native.leave()
        return Stats.from_record(record)

    def all_stats(self):
        """Stats of every endpoint, in the order of the endpoints."""
        return [self.stats(client_id) for client_id in self._ids]

    @property
    def last_error(self):
        """The client's last-error text: the latest failure no result could report, or ""."""
        native = self._native
        handle = native.enter()
        try:
            return native.last_error(handle)
        finally:
            native.leave()

    @property
    def callback_errors(self):
        """Exceptions raised by this client's Python callbacks so far."""
        callbacks = self._native.callbacks
        return callbacks.errors if callbacks else self._native.errors_at_destroy

    def _add_state_listener(self, listener):
        """Calls listener(client_id, state, code) after on_state, on the same thread, for every
        state event from now on; what it raises is logged and ignored."""
        self._native.callbacks.add_state_listener(listener)

    @property
    def client_ids(self):
        return self._ids

    def __repr__(self):
        endpoints = ", ".join(
            f"{client_id}={host}:{port}" for client_id, (host, port) in zip(self._ids, self._hosts)
        )
        mode = "callback" if self._callback_mode else "polling"
        return f"<zeva2_roz_ovudid.Client {endpoints} {mode}{' closed' if self.closed else ''}>"

    # ----- helpers

    def _call(self, operation, function):
        native = self._native
        handle = native.enter()
        try:
            code = function(handle)
            if code != Result.OK:
                raise native.error(ClientError, operation, code, handle)
        finally:
            native.leave()

    def _endpoint(self, client_id):
        if client_id is not None:
            return client_id
        if len(self._ids) != 1:
            raise TypeError("client_id is needed with more than one endpoint")
        return self._ids[0]

    def _buffer(self):
        # One buffer per thread: readers of different endpoints may run at the same time.
        buffer = getattr(self._buffers, "buffer", None)
        if buffer is None:
            buffer = self._buffers.buffer = ctypes.create_string_buffer(MAX_PAYLOAD)
        return buffer
