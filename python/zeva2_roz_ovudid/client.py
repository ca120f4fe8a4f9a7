# SPDX-License-Identifier: Apache-2.0
"""Client: a handle of the library with Python lifetimes, errors and callbacks."""

import functools
import threading
import warnings
from collections.abc import AsyncIterator, Awaitable, Iterable, Iterator
from typing import Any, Callable, NoReturn, Optional, Union, Unpack

from . import _native, aio, registry, validation
from .callbacks import Callbacks, StateListener, log_to_logging
from .endpoint import Endpoint, Tls
from .errors import ClientError
from .library import Library, load_library
from .stats import Stats

__all__ = ["Client", "Messages"]

#: The most messages one read_batch() returns unless told otherwise: one batch of the core.
BATCH_MESSAGES: int = _native.BATCH_MESSAGES

MessageCallback = Callable[[int, bytes], object]
StateCallback = Callable[[int, Any, int], object]
LogCallback = Callable[[int, Any, str], object]

# z2_ezovev_tls_config.flags
_TLS_SYSTEM_TRUST = 1
_TLS_PIN_SHA256 = 2


def _tls_fields(tls: Optional[Tls]) -> Optional[tuple[Any, ...]]:
    # The record's fields for the compiled core, which reads the objects in place.
    if tls is None:
        return None
    flags = (_TLS_SYSTEM_TRUST if tls.system_trust else 0) | \
        (_TLS_PIN_SHA256 if tls.pin_sha256 is not None else 0)
    return (flags, tls.server_name, tls.ca_pem, tls.cert_pem, tls.key_pem, tls.pin_sha256)


class Client:
    """A client of one to three server endpoints.

    `endpoints` is a list of Endpoint; an endpoint without a client_id gets its position + 1.
    With `on_message(client_id, data)` messages arrive by callback; without it they are taken
    with read(), read_batch(), by iterating (also with `async for`), or with aread().
    With asyncio=True they are only awaited (aread(), aread_batch(), `async for`), without a
    thread of this module's own: the library's delivery thread of each endpoint buffers them
    and the event loop is woken through a file descriptor; the synchronous reads then raise
    ClientError with Result.WRONG_DELIVERY_MODE. Such a client suits many clients on one loop;
    at a stop, what the library had not yet handed to the buffers stays in its ring until the
    next start.
    `on_state(client_id, state, code)` gets every connection State. `on_log(client_id, level,
    text)` gets every log line; by default they go to the "zeva2_roz_ovudid" logger, and
    on_log=None drops them. Any other keyword sets the configuration value of that name (for
    example queue_capacity_messages=1024, queue_full_policy=QueueFullPolicy.BLOCK); the rest
    keep the library's defaults (see validation.TuningOptions: each endpoint's ring holds
    queue_capacity_messages of the largest messages, 16 MiB at the default, all of it
    resident once it has wrapped once). `library` is a path to the shared library or a Library (see
    load_library). A bad configuration raises TypeError or ValueError naming the field.

    Messages are taken out of the library's ring in batches. `messages_delivered` (see stats())
    counts a message when it is taken out of the ring; one that is taken but not handed out
    yet (after a `break` out of an iteration, or a cancelled task) stays in the client, and the
    next read of that endpoint hands it out. At most one such batch per endpoint is held, so
    the library's queue-full policy still decides what happens when the reader is slow.

    In callback mode the library's delivery thread copies each message into a bounded buffer
    per endpoint and one thread per client hands each buffer, in order, to on_message, under
    one GIL acquisition per batch; while that buffer is full the library's thread waits, so
    the queue-full policy applies as it would to a slow C callback. on_message runs on that one
    thread, so its calls never overlap, not even for different endpoints. State and log
    callbacks run on the library's event thread.

    An Exception raised in a callback is logged to the "zeva2_roz_ovudid" logger and counted
    in `callback_errors`, and the stream goes on. A SystemExit or KeyboardInterrupt raised in
    a callback stops every callback of the client; the next call on the client, from any
    thread, raises it again (caused by the original). A callback may call any method;
    stop() and close() on its own client raise ClientError with code Result.REENTRANT_CALL,
    start() with Result.INVALID_STATE.

    close() ends every read, wait and iteration of the client on other threads: iterations
    stop and reads raise Stopped. After os.fork() a child cannot use the clients it
    inherited: every call raises RuntimeError, and the child never closes them (the parent
    still owns their connections). A client cannot be copied or pickled.

    As a context manager the client starts on entry and is closed on exit. A client still open
    when the interpreter exits is closed before it finalises; one that is dropped while open is
    closed by its finaliser with a ResourceWarning, also inside its own callback (its callbacks
    then stop at once) and in a reference cycle.
    """

    def __init__(self, endpoints: Iterable[Endpoint], *,
                 on_message: Optional[MessageCallback] = None,
                 on_state: Optional[StateCallback] = None,
                 on_log: Optional[LogCallback] = log_to_logging,
                 library: Union[str, Library, None] = None, asyncio: bool = False,
                 **tuning: Unpack[validation.TuningOptions]) -> None:
        self._native: Any = None  # first: a traceback that shows a half-made client calls repr
        endpoints = list(endpoints) if isinstance(endpoints, Iterable) else endpoints
        self._ids = validation.check_client(endpoints, tuning, on_message, on_state, on_log)
        if asyncio and on_message is not None:
            raise ValueError("a client made with asyncio=True is read with await and async for;"
                             " it takes no on_message")
        #: The endpoints with their resolved client_id, in order.
        self.endpoints = tuple(Endpoint(e.host, e.port, token=e.token, client_id=client_id,
                                        tls=e.tls)
                               for e, client_id in zip(endpoints, self._ids))
        if not isinstance(library, Library):
            library = load_library(library)
        self._callbacks = Callbacks(on_message, on_state, on_log)
        self._waiters: dict[int, aio.Waiter] = {}
        self._waiters_lock = threading.Lock()
        self._native = _native.Client(
            library.native,
            [(client_id, e.host, e.port, e.token, _tls_fields(e.tls))
             for e, client_id in zip(endpoints, self._ids)],
            dict(tuning.items()), on_message, self._callbacks.state, self._callbacks.log,
            self._callbacks.failed, asynchronous=bool(asyncio))
        self._events = aio.EventWaiter(self._native) if asyncio else None
        registry.add(self._native)

    # ----- lifecycle

    def start(self) -> None:
        """Starts the client's threads; every endpoint connects at once."""
        self._native.start()

    def stop(self) -> None:
        """Stops the client and returns once every library thread of it has ended.

        Queued messages stay readable; the client can be started again."""
        self._native.stop()

    def close(self) -> None:
        """Stops and destroys the client. Does nothing when it is already closed."""
        if self._native is not None:
            self._native.close()

    @property
    def closed(self) -> bool:
        """True once the client is closed."""
        return self._native is None or bool(self._native.closed)

    def __enter__(self) -> "Client":
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def __del__(self) -> None:
        native = self.__dict__.get("_native")
        if native is None or native.closed or native.forked:
            return
        warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)
        try:
            native.close()
        except ClientError:
            registry.adopt(native)  # dropped on one of its own threads

    def __copy__(self) -> NoReturn:
        raise TypeError("a Client owns its connections and cannot be copied")

    def __deepcopy__(self, _memo: object) -> NoReturn:
        raise TypeError("a Client owns its connections and cannot be copied")

    def __reduce_ex__(self, _protocol: object) -> NoReturn:
        raise TypeError("a Client owns its connections and cannot be pickled")

    # ----- receiving

    def read(self, *, client_id: Optional[int] = None,
             timeout: Optional[float] = None) -> Optional[bytes]:
        """Returns the oldest message of the endpoint as bytes.

        `timeout` in seconds: None waits until a message arrives or the client stops, 0 does
        not wait. Returns None when the time passes with nothing received; raises Stopped when
        the client is not running (or is closed) and nothing is queued. `client_id` may be
        left out when the client has one endpoint. Only for clients made without on_message.
        """
        # The compiled core checks the usual arguments itself and hands the others to
        # validation.check_read, which names what is wrong.
        message: Optional[bytes] = self._native.read(client_id, timeout)
        return message

    def read_batch(self, *, client_id: Optional[int] = None,
                   max_messages: int = BATCH_MESSAGES,
                   timeout: Optional[float] = None) -> list[bytes]:
        """Returns up to `max_messages` of the endpoint's oldest messages, in order.

        Waits as read() does for the first one, then takes what else is queued without
        waiting. Returns [] when the time passes with nothing received; raises Stopped as
        read() does.
        """
        max_messages = _check_max_messages(max_messages)
        batch: list[bytes] = self._native.read_batch(client_id, max_messages, timeout)
        return batch

    def messages(self, *, client_id: Optional[int] = None) -> "Messages":
        """The endpoint's messages until the client stops or is closed, for `for` and for
        `async for`."""
        client_id, _ = validation.check_read(self._ids, client_id, None)
        return Messages(self, client_id)

    def __iter__(self) -> Iterator[bytes]:
        client_id, _ = validation.check_read(self._ids, None, None)
        # The iterator keeps this Client alive: dropping the last other reference to it must
        # not close it under a running iteration.
        iterator: Iterator[bytes] = self._native.iterate(client_id, self)
        return iterator

    async def aread(self, *, client_id: Optional[int] = None,
                    timeout: Optional[float] = None) -> Optional[bytes]:
        """read() for asyncio: awaits the next message without blocking the event loop."""
        client_id, timeout_ms = validation.check_read(self._ids, client_id, timeout)
        if self._events is not None:
            return await aio.read_events(self._native, self._events, client_id, timeout_ms)
        return await aio.read(self._native, self._waiter(client_id), client_id, timeout_ms)

    async def aread_batch(self, *, client_id: Optional[int] = None,
                          max_messages: int = BATCH_MESSAGES,
                          timeout: Optional[float] = None) -> list[bytes]:
        """read_batch() for asyncio: awaits the first message without blocking the loop."""
        client_id, timeout_ms = validation.check_read(self._ids, client_id, timeout)
        max_messages = _check_max_messages(max_messages)
        if self._events is not None:
            return await aio.read_batch_events(self._native, self._events, client_id,
                                               max_messages, timeout_ms)
        return await aio.read_batch(self._native, self._waiter(client_id), client_id,
                                    max_messages, timeout_ms)

    def _waiter(self, client_id: int) -> aio.Waiter:
        with self._waiters_lock:
            waiter = self._waiters.get(client_id)
            if waiter is None:
                waiter = self._waiters[client_id] = aio.Waiter(self._native, client_id)
            return waiter

    # ----- statistics and errors

    def stats(self, client_id: Optional[int] = None) -> Stats:
        """The endpoint's counters as a Stats; any time, never blocks. Once the client is
        closed, the counters as they were when it was destroyed."""
        client_id, _ = validation.check_read(self._ids, client_id, None)
        return Stats.from_values(self._native.stats(client_id))

    def all_stats(self) -> list[Stats]:
        """Stats of every endpoint, in the order of the endpoints."""
        return [self.stats(client_id) for client_id in self._ids]

    @property
    def last_error(self) -> str:
        """The client's last-error text: the latest failure no result could report, or ""."""
        return str(self._native.last_error())

    @property
    def callback_errors(self) -> int:
        """Exceptions raised by this client's Python callbacks so far."""
        return self._callbacks.errors

    @property
    def client_ids(self) -> tuple[int, ...]:
        """The client_id of every endpoint, in order."""
        return self._ids

    def _add_state_listener(self, listener: StateListener) -> None:
        """Calls listener(client_id, state, code) after on_state, on the same thread, for every
        state event from now on; what it raises is logged and ignored."""
        self._callbacks.add_state_listener(listener)

    def __repr__(self) -> str:
        endpoints = ", ".join(f"{e.client_id}={e.host}:{e.port}"
                              for e in self.__dict__.get("endpoints", ()))
        mode = "callback" if self.__dict__.get("_callbacks") and \
            self._callbacks.on_message is not None else "polling"
        return f"<zeva2_roz_ovudid.Client {endpoints} {mode}{' closed' if self.closed else ''}>"


def _check_max_messages(max_messages: object) -> int:
    if isinstance(max_messages, bool) or not isinstance(max_messages, int):
        raise TypeError(f"max_messages is {max_messages!r}; it must be an int of at least 1")
    if max_messages < 1:
        raise ValueError(f"max_messages is {max_messages}; it must be at least 1")
    return max_messages


class Messages:
    """An endpoint's messages: `for message in messages` blocks in the library, `async for`
    awaits. Each ends when the client stops with nothing queued, or is closed."""

    def __init__(self, client: Client, client_id: int) -> None:
        self._client = client
        self._client_id = client_id

    def __iter__(self) -> Iterator[bytes]:
        client = self._client
        iterator: Iterator[bytes] = client._native.iterate(self._client_id, client)
        return iterator

    def __aiter__(self) -> AsyncIterator[bytes]:
        client, client_id = self._client, self._client_id
        # The core hands out a message at hand without a coroutine; the coroutine of `slow`
        # awaits the next one otherwise. The iterator keeps the Client alive.
        slow: Callable[[], Awaitable[bytes]]
        if client._events is not None:
            slow = functools.partial(aio.next_event_message, client._native, client._events,
                                     client_id)
        else:
            slow = functools.partial(aio.next_message, client._native,
                                     client._waiter(client_id), client_id)
        iterator: AsyncIterator[bytes] = client._native.aiterate(client_id, client, slow)
        return iterator
