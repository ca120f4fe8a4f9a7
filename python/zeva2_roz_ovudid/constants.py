# SPDX-License-Identifier: Apache-2.0
"""Result codes, limits and the enumerations of the C interface, by the header's values."""

import enum
from typing import Final

#: The ABI this module was written for; the loaded library must report the same.
ABI_VERSION: Final = 1

#: The longest payload a server may send; every read buffer has this size.
MAX_PAYLOAD: Final = 1000

#: The most endpoints one client may have.
MAX_ENDPOINTS: Final = 3

#: The longest host, in bytes of its UTF-8 form.
MAX_HOST_BYTES: Final = 255

#: The longest token, in bytes (1 MiB).
MAX_TOKEN_BYTES: Final = 1048576

#: The timeout_ms of z2_ezovev_read that waits without a deadline.
WAIT_FOREVER: Final = 0xFFFFFFFF

#: The longest finite wait z2_ezovev_read takes, in milliseconds (about 49.7 days).
LONGEST_WAIT_MS: Final = WAIT_FOREVER - 1
#: The disconnect code of a TLS endpoint whose handshake, certificate check or pin failed.
TLS_FAILED: Final = -106
#: The longest PEM text of a Tls, in bytes (4 MiB).
MAX_PEM_BYTES: Final = 4194304


class Result(enum.IntEnum):
    """A z2_ezovev_result: non-negative values are outcomes, negative ones errors."""

    OK = 0
    TIMEOUT = 1
    BUFFER_TOO_SMALL = 2
    STOPPED = 3
    INVALID_ARGUMENT = -1
    INVALID_STATE = -2
    OUT_OF_MEMORY = -3
    SYSTEM_ERROR = -4
    WRONG_DELIVERY_MODE = -5
    REENTRANT_CALL = -6
    PROTOCOL_ERROR = -7
    QUEUE_FULL = -8


class QueueFullPolicy(enum.IntEnum):
    """What happens to a message that arrives while its endpoint's ring is full.

    BLOCK: the endpoint stops reading its socket until a reader makes room, so the server
    is slowed down and nothing is lost. DROP: the message is read and discarded (counted in
    messages_dropped). DISCONNECT, the default: the connection is closed and the endpoint
    reconnects.
    """

    BLOCK = 0
    DROP = 1
    DISCONNECT = 2


class LogLevel(enum.IntEnum):
    """The level of a log line passed to on_log.

    INFO: the ordinary course of a connection. WARNING: a failed step after which the
    endpoint retries. ERROR: a protocol violation by the server.
    """

    INFO = 1
    WARNING = 2
    ERROR = 3


class State(enum.IntEnum):
    """A connection state passed to on_state, with its code.

    CONNECTING: an attempt begins (code 0). CONNECTED: connected, before the token is sent
    (code 0). DISCONNECTED: an attempt failed or a connection ended; the code is an errno
    value (110 for the library's own time-outs), a negative resolver code, a negative
    Result (PROTOCOL_ERROR, QUEUE_FULL, SYSTEM_ERROR), or TLS_FAILED. STOPPED: the client
    stopped, after the endpoint's threads ended (code 0).
    """

    CONNECTING = 1
    CONNECTED = 2
    DISCONNECTED = 3
    STOPPED = 4
