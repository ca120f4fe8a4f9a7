# SPDX-License-Identifier: Apache-2.0
"""Statistics: one endpoint's counters as a dataclass."""

import dataclasses

from .records import StatsRecord

_SKIPPED = ("struct_size", "reserved")


@dataclasses.dataclass(frozen=True)
class Stats:
    """One endpoint's counters (see z2_ezovev_stats in the C header for each field).

    Counters are cumulative over the client's life. While the client runs, the values are read
    one by one, so they need not agree with each other exactly.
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
    def from_record(cls, record):
        values = {name: getattr(record, name) for name, _ in StatsRecord._fields_}
        for name in _SKIPPED:
            del values[name]
        values["connected"] = bool(values["connected"])
        return cls(**values)
