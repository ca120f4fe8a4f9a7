# SPDX-License-Identifier: Apache-2.0
"""Result codes, limits and the enumerations of the C interface, by the header's values."""

import enum

# The ABI this module was written for; the loaded library must report the same.
ABI_VERSION = 1

# The longest payload a server may send; every read buffer has this size.
MAX_PAYLOAD = 1000

# z2_ezovev_read's "no deadline"; the module never passes it (see Client.read).
WAIT_FOREVER = 0xFFFFFFFF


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
    """What happens to a message that arrives while its endpoint's ring is full."""

    BLOCK = 0
    DROP = 1
    DISCONNECT = 2


class LogLevel(enum.IntEnum):
    INFO = 1
    WARNING = 2
    ERROR = 3


class State(enum.IntEnum):
    """Connection states passed to the state callback."""

    CONNECTING = 1
    CONNECTED = 2
    DISCONNECTED = 3
    STOPPED = 4
