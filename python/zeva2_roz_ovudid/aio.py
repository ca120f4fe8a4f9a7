# SPDX-License-Identifier: Apache-2.0
"""asyncio: reads that await, without a busy wait and without a thread per message.

What is queued is taken on the event loop's own thread without waiting. Only when an
endpoint's queue is empty does a task wait: then one waiter thread per endpoint waits in the
library (never holding the GIL) while at least one task awaits that endpoint, and wakes each
waiting task's loop once per batch. The batch stays in the client until a read takes it, so a
task cancelled while it waited loses nothing: the next read hands those messages out.
"""

import asyncio
import threading
import time
import weakref
from typing import Any, Optional

from .constants import WAIT_FOREVER
from .errors import Stopped

# The longest single wait of a waiter thread: a cancelled task is forgotten, and a deadline
# kept, within this time.
_SLICE_MS = 100
# A waiter thread with no task to serve for this long ends; the next await starts another.
_IDLE_SECONDS = 2.0


def _settle(future: "asyncio.Future[Any]", outcome: object) -> None:
    if future.done():
        return
    if isinstance(outcome, BaseException):
        future.set_exception(outcome)
    else:
        future.set_result(outcome)


class Waiter:
    """The waiter thread of one endpoint; it holds the client only weakly."""

    def __init__(self, native: Any, client_id: int) -> None:
        self._native = weakref.ref(native)
        self._client_id = client_id
        self._condition = threading.Condition()
        self._waiting: list[tuple[asyncio.AbstractEventLoop, "asyncio.Future[Any]",
                                  Optional[float]]] = []
        self._thread: Optional[threading.Thread] = None

    def wait(self, deadline: Optional[float]) -> "asyncio.Future[Any]":
        """A future that becomes True once messages are queued for a read, False at the
        deadline (time.monotonic()), or the exception the wait raised (Stopped)."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        with self._condition:
            self._waiting.append((loop, future, deadline))
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, daemon=True,
                                                name=f"zeva2_roz_ovudid waiter {self._client_id}")
                self._thread.start()
            self._condition.notify()
        return future

    def _next_wait_ms(self) -> Optional[int]:
        """The next wait in the library, or None when the thread should end. Condition held."""
        while True:
            self._waiting = [entry for entry in self._waiting if not entry[1].done()]
            if self._waiting:
                break
            if not self._condition.wait(_IDLE_SECONDS) and not self._waiting:
                self._thread = None
                return None
        wait_ms = _SLICE_MS
        deadlines = [deadline for _, _, deadline in self._waiting if deadline is not None]
        if deadlines:
            left = (min(deadlines) - time.monotonic()) * 1000
            wait_ms = max(0, min(wait_ms, int(left + 0.999)))
        return wait_ms

    def _run(self) -> None:
        while True:
            with self._condition:
                wait_ms = self._next_wait_ms()
            if wait_ms is None:
                return
            native = self._native()
            if native is None:
                outcome: object = Stopped("read", 3, "stopped")
            else:
                try:
                    outcome = native.wait(self._client_id, wait_ms) > 0
                except BaseException as error:  # handed to the awaiting tasks
                    outcome = error
            del native
            now = time.monotonic()
            with self._condition:
                ready = [entry for entry in self._waiting
                         if outcome is not False or (entry[2] is not None and now >= entry[2])]
                self._waiting = [entry for entry in self._waiting if entry not in ready]
            for loop, future, _ in ready:
                try:
                    loop.call_soon_threadsafe(_settle, future, outcome)
                except RuntimeError:
                    pass  # its loop is closed: nobody waits for it any more


def _deadline(timeout_ms: int) -> Optional[float]:
    return None if timeout_ms >= WAIT_FOREVER else time.monotonic() + timeout_ms / 1000


async def read(native: Any, waiter: Waiter, client_id: int, timeout_ms: int) -> Optional[bytes]:
    """One message, None when the time passes; raises Stopped."""
    message: Optional[bytes] = native.read(client_id, 0)
    if message is not None or timeout_ms == 0:
        return message
    deadline = _deadline(timeout_ms)
    while True:
        queued = await waiter.wait(deadline)
        message = native.read(client_id, 0)
        if message is not None or not queued:
            return message


async def read_batch(native: Any, waiter: Waiter, client_id: int, max_messages: int,
                     timeout_ms: int) -> list[bytes]:
    """Up to max_messages messages, [] when the time passes; raises Stopped."""
    batch: list[bytes] = native.read_batch(client_id, max_messages, 0)
    if batch or timeout_ms == 0:
        return batch
    deadline = _deadline(timeout_ms)
    while True:
        queued = await waiter.wait(deadline)
        batch = native.read_batch(client_id, max_messages, 0)
        if batch or not queued:
            return batch


async def next_message(native: Any, waiter: Waiter, client_id: int) -> bytes:
    """The next message of a polling client for `async for`, once none is at hand (the core
    hands out those that are without a coroutine); StopAsyncIteration at the stop."""
    try:
        message: Optional[bytes] = native.read(client_id, 0)
        while message is None:
            await waiter.wait(None)
            message = native.read(client_id, 0)
    except Stopped:
        raise StopAsyncIteration from None
    return message


# ----- clients made with asyncio=True: no thread of this module's own

class EventWaiter:
    """Wakes the tasks that await a client made for asyncio: the event loop watches the
    client's eventfd, which the compiled core makes readable when a buffer gets its first
    message while a task awaits (arm), or the client stops; its reader callback collects
    every buffered batch.

    With no task waiting nothing is collected: the buffers then stay full, so that the
    library's queue-full policy applies to a client nobody reads from, and the next wait
    collects them itself. Its tasks await on one loop at a time.
    """

    def __init__(self, native: Any) -> None:
        self._native = native
        self._fd: int = native.event_fd
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._futures: list["asyncio.Future[bool]"] = []

    def wait(self) -> "Optional[asyncio.Future[bool]]":
        """None when a collect found messages (or the stop) at once; else a future that
        becomes True once the reader callback ran."""
        loop = asyncio.get_running_loop()
        if self._loop is not loop:
            if self._loop is not None and not self._loop.is_closed() and self._loop.is_running():
                raise RuntimeError("the tasks of one client await on one event loop at a time")
            # Watched from now on, by this loop: no watch to add and remove per wait.
            loop.add_reader(self._fd, self._ready)
            self._loop = loop
        # Armed, the next batch signals; one buffered already, or a stop whose signal the
        # callback cleared with nobody waiting, is seen here instead.
        if self._native.arm():
            self._native.collect()
            return None
        if not self._native.running:
            return None
        future: "asyncio.Future[bool]" = loop.create_future()
        self._futures.append(future)
        return future

    def _ready(self) -> None:
        futures = self._futures
        if not futures:
            self._native.clear_event()
            return
        self._futures = []
        try:
            self._native.collect()
            outcome: object = True
        except BaseException as error:  # a fatal callback exception, a fork: to the tasks
            outcome = error
        for future in futures:
            _settle(future, outcome)


async def _await_events(waiter: EventWaiter, deadline: Optional[float]) -> bool:
    """Awaits the next reader callback; False once the deadline (time.monotonic()) passed."""
    future = waiter.wait()
    if future is None:
        return True
    if deadline is None:
        return await future
    try:
        async with asyncio.timeout(max(0.0, deadline - time.monotonic())):
            return await future
    except TimeoutError:
        return False


def _stopped(native: Any) -> bool:
    """True when the client is not running and nothing is left in its buffers."""
    if native.running:
        return False
    native.collect()
    return True


async def read_events(native: Any, waiter: EventWaiter, client_id: int,
                      timeout_ms: int) -> Optional[bytes]:
    """One message of a client made for asyncio, None when the time passes; raises Stopped."""
    deadline = _deadline(timeout_ms)
    while True:
        message: Optional[bytes] = native.take(client_id)
        if message is not None:
            return message
        if _stopped(native):
            message = native.take(client_id)
            if message is None:
                raise Stopped("read", 3, "stopped")
            return message
        if timeout_ms == 0 or not await _await_events(waiter, deadline):
            return None


async def read_batch_events(native: Any, waiter: EventWaiter, client_id: int,
                            max_messages: int, timeout_ms: int) -> list[bytes]:
    """Up to max_messages of a client made for asyncio, [] when the time passes."""
    deadline = _deadline(timeout_ms)
    while True:
        batch: list[bytes] = native.take_batch(client_id, max_messages)
        if batch:
            return batch
        if _stopped(native):
            batch = native.take_batch(client_id, max_messages)
            if not batch:
                raise Stopped("read", 3, "stopped")
            return batch
        if timeout_ms == 0 or not await _await_events(waiter, deadline):
            return []


async def next_event_message(native: Any, waiter: EventWaiter, client_id: int) -> bytes:
    """next_message() for a client made for asyncio."""
    message: Optional[bytes] = native.take(client_id)
    while message is None:
        if _stopped(native):
            message = native.take(client_id)
            if message is None:
                raise StopAsyncIteration
            break
        await _await_events(waiter, None)
        message = native.take(client_id)
    return message
