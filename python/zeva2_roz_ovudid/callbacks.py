# SPDX-License-Identifier: Apache-2.0
"""The Python side of the callbacks: enums for states and levels, state listeners, and the
logging of what a callback raises.

The compiled core calls on_message itself, once per message, from one drainer thread per
client; state and log events come from the library's event thread through the wrappers here.
An Exception a callback raises is logged here and the stream goes on; a SystemExit or
KeyboardInterrupt stops every callback of the client, and the client's next call raises it.
Nothing here refers to the Client, so that dropping the last reference to one still
finalises it.
"""

import logging
import threading
from typing import Any, Callable, Optional

from . import _native
from .constants import LogLevel, State

logger = logging.getLogger("zeva2_roz_ovudid")

_LOGGING_LEVELS = {
    LogLevel.INFO: logging.INFO,
    LogLevel.WARNING: logging.WARNING,
    LogLevel.ERROR: logging.ERROR,
}

StateListener = Callable[[int, Any, int], object]


def log_to_logging(client_id: int, level: Any, text: str) -> None:
    """The default log callback: each line to the "zeva2_roz_ovudid" logger."""
    logger.log(
        _LOGGING_LEVELS.get(level, logging.ERROR),
        "endpoint %d: %s",
        client_id,
        text,
        extra={"client_id": client_id},
    )


def _name_thread(name: str) -> None:
    # Called by the compiled core the first time a thread of the library (z2-events,
    # z2-cb/N) or its own delivery thread takes the GIL: log records then carry that name.
    threading.current_thread().name = name


_native.set_thread_namer(_name_thread)


def _enum(kind: Any, value: int) -> Any:
    try:
        return kind(value)
    except ValueError:
        return value


class Callbacks:
    """The callables of one client, as the compiled core calls them."""

    def __init__(self, on_message: Optional[Callable[..., object]],
                 on_state: Optional[Callable[..., object]],
                 on_log: Optional[Callable[..., object]]) -> None:
        self.on_message = on_message
        self._on_state = on_state
        self._on_log = on_log
        self._state_listeners: list[StateListener] = []
        self._errors = 0
        self._errors_lock = threading.Lock()
        # The state wrapper is always installed: listeners added later see every event.
        self.state = self._state
        self.log = self._log if on_log is not None else None

    @property
    def errors(self) -> int:
        """Exceptions raised by the Python callables so far."""
        return self._errors

    def add_state_listener(self, listener: StateListener) -> None:
        self._state_listeners.append(listener)

    def failed(self, kind: str, error: BaseException) -> None:
        """Logs an Exception that a callback of `kind` raised; the stream goes on."""
        with self._errors_lock:
            self._errors += 1
        logger.error("%s callback raised; the stream goes on", kind, exc_info=error)

    def _state(self, client_id: int, state: int, code: int) -> None:
        state = _enum(State, state)
        if self._on_state is not None:
            try:
                self._on_state(client_id, state, code)
            except Exception as error:
                self.failed("state", error)
        for listener in self._state_listeners:
            try:
                listener(client_id, state, code)
            except Exception:
                logger.exception("a state listener raised; ignored")

    def _log(self, client_id: int, level: int, text: str) -> None:
        assert self._on_log is not None
        try:
            self._on_log(client_id, _enum(LogLevel, level), text)
        except Exception as error:
            self.failed("log", error)
