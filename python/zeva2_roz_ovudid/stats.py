# SPDX-License-Identifier: Apache-2.0
"""Statistics: one endpoint's counters as a dataclass."""

import dataclasses
from typing import Any


@dataclasses.dataclass(frozen=True)
class Stats:
    """One endpoint's counters (see z2_ezovev_stats in the C header for each field).

    Counters are cumulative over the client's life. While the client runs, the values are read
    one by one, so they need not agree with each other exactly.

    `messages_delivered` counts a message when it is taken out of the library's ring. This
    module takes messages in batches, so a message counted there may still wait in the
    client's own batch (after a `break` out of an iteration, a cancelled task, or in callback
    mode until on_message gets it); the next read hands it out.
    """

    client_id: int
    connected: bool
    effective_receive_buffer_bytes: int
    bytes_received: int
    messages_received: int
    messages_enqueued: int
    messages_delivered: int
    messages_dropped: int
    queue_full_events: int
    queue_blocked_ns: int
    connect_attempts: int
    reconnect_attempts: int
    receive_errors: int
    protocol_errors: int
    callback_exceptions: int
    queue_depth: int
    queue_capacity: int
    last_receive_unix_ns: int
    last_socket_error: int

    @classmethod
    def from_values(cls, values: "tuple[Any, ...]") -> "Stats":
        """From the compiled core's tuple, in the order of the fields."""
        return cls(*values)
