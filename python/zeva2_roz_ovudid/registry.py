# SPDX-License-Identifier: Apache-2.0
"""Clients still open at exit, clients dropped on their own threads, and clients inherited
through fork().

Library threads must not call into an interpreter that is being torn down, so an atexit
handler closes every client still open. It runs after the interpreter has joined its
non-daemon threads and before logging shuts down (logging registered its handler first).

A client whose last reference goes away on one of its own callback threads cannot be stopped
there (it would wait for itself): its callbacks are halted at once and a reaper thread closes
it. A forked child never touches what it inherited: the parent owns those connections.
"""

import atexit
import logging
import os
import queue
import threading
import weakref
from typing import Any

from . import _native

_open: "weakref.WeakSet[Any]" = weakref.WeakSet()
_orphans: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
_reaper_lock = threading.Lock()
_reaper: "threading.Thread | None" = None

# A reader that does not return this long after the stop is left alone, and its client with it.
EXIT_DRAIN_SECONDS = 5.0

logger = logging.getLogger("zeva2_roz_ovudid")


def add(native: Any) -> None:
    _open.add(native)


def adopt(native: Any) -> None:
    """Hands a client dropped on one of its own threads to the reaper."""
    native.halt()
    _orphans.put(native)
    global _reaper
    with _reaper_lock:
        if _reaper is None:
            _reaper = threading.Thread(target=_reap, name="zeva2_roz_ovudid reaper", daemon=True)
            _reaper.start()


def _reap() -> None:
    while True:
        native = _orphans.get()
        try:
            native.close()
        except Exception:
            logger.exception("closing a dropped client failed")
        del native


def _close_all() -> None:
    # First: no start from now on, and no library thread takes the GIL again, so that the
    # clients this hook does not see (made on a daemon thread meanwhile) cannot call in later.
    _native.begin_exit()
    natives = list(_open)
    while True:
        try:
            natives.append(_orphans.get_nowait())
        except queue.Empty:
            break
    for native in natives:
        if native.forked:
            continue
        try:
            native.close(drain_timeout=EXIT_DRAIN_SECONDS)
        except Exception:
            logger.exception("closing a client at exit failed")


def _after_fork_in_child() -> None:
    # The parent's clients stay the parent's; the compiled core refuses every call on them.
    global _open, _orphans, _reaper_lock, _reaper
    _open = weakref.WeakSet()
    _orphans = queue.SimpleQueue()
    _reaper_lock = threading.Lock()
    _reaper = None


atexit.register(_close_all)
os.register_at_fork(after_in_child=_after_fork_in_child)
