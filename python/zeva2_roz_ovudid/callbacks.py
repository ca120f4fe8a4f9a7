# SPDX-License-Identifier: Apache-2.0
"""The C callback thunks and the Python callables behind them.

A thunk runs on a library thread and takes the GIL for the length of the call. Whatever the
Python callable raises is caught and logged here: nothing crosses into the library, and the
stream goes on. The thunks refer to this object only, never to the Client, so that dropping
the last reference to a Client still finalises it at once.
"""

import ctypes
import logging
import threading

from .constants import LogLevel, State
from .records import LogCallback, MessageCallback, StateCallback

logger = logging.getLogger("zeva2_roz_ovudid")

_LOGGING_LEVELS = {
    LogLevel.INFO: logging.INFO,
    LogLevel.WARNING: logging.WARNING,
    LogLevel.ERROR: logging.ERROR,
}


def log_to_logging(client_id, level, text):
    """The default log callback: each line to the "zeva2_roz_ovudid" logger."""
    logger.log(
        _LOGGING_LEVELS.get(level, logging.ERROR),
        "endpoint %d: %s",
        client_id,
        text,
        extra={"client_id": client_id},
    )


def _enum(kind, value):
    try:
        return kind(value)
    except ValueError:
        return value


class Callbacks:
    """Owns the thunks of one client; they stay alive as long as this object does."""

    def __init__(self, on_message=None, on_state=None, on_log=None):
        self._on_message = on_message
        self._on_state = on_state
        self._on_log = on_log
        self._state_listeners = []
        self._errors = 0
        self._errors_lock = threading.Lock()
        self.message = MessageCallback(self._message) if on_message else None
        # Always installed: listeners added after the client is made still see every event.
        self.state = StateCallback(self._state)
        self.log = LogCallback(self._log) if on_log else None

    @property
    def errors(self):
        """Exceptions raised by the Python callables so far."""
        return self._errors

    def _failed(self, kind):
        try:
            with self._errors_lock:
                self._errors += 1
            logger.exception("%s callback raised; the stream goes on", kind)
        except BaseException:  # a broken logging set-up must not reach the library either
            pass

    def _message(self, _user_data, client_id, data, length):
        try:
            self._on_message(client_id, ctypes.string_at(data, length))
        except BaseException:
            self._failed("message")

    def add_state_listener(self, listener):
        self._state_listeners.append(listener)

    def _state(self, _user_data, client_id, state, code):
        state = _enum(State, state)
        if self._on_state is not None:
            try:
                self._on_state(client_id, state, code)
            except BaseException:
                self._failed("state")
        for listener in self._state_listeners:
            try:
                listener(client_id, state, code)
            except BaseException:
                try:
                    logger.exception("state listener raised; ignored")
                except BaseException:
                    pass

    def _log(self, _user_data, client_id, level, text):
        try:
            self._on_log(client_id, _enum(LogLevel, level), text.decode("utf-8", "replace"))
        except BaseException:
            self._failed("log")
