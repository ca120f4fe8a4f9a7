# SPDX-License-Identifier: Apache-2.0
"""Clients still open when the interpreter exits are stopped and destroyed before it finalises.

Library threads must not call into an interpreter that is being torn down, so an atexit
handler closes every native client still alive. It runs after the interpreter has joined its
non-daemon threads and before logging shuts down (logging registered its handler first).
"""

import atexit
import logging
import weakref

_open = weakref.WeakSet()
# Clients whose last reference went away on one of their own callback threads, where they
# cannot be destroyed; kept here, thunks and all, until exit.
_orphans = set()

# A reader that does not return this long after the stop is left alone, and its client with it.
EXIT_DRAIN_SECONDS = 5.0


def add(native):
    _open.add(native)


def adopt(native):
    _orphans.add(native)


def _close_all():
    for native in list(_open) + list(_orphans):
        try:
            native.close(drain_timeout=EXIT_DRAIN_SECONDS)
        except Exception:
            logging.getLogger("zeva2_roz_ovudid").exception("closing a client at exit failed")
    _orphans.clear()


atexit.register(_close_all)
