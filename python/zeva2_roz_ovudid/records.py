# SPDX-License-Identifier: Apache-2.0
"""The C records as ctypes Structures, and the callback types.

The field lists follow include/zeva2_roz_ovudid.h one for one; ctypes applies the same natural
alignment as the C compiler, so the reserved padding fields are spelled out only where the
header names them. The sizes are checked against the header here and against the library's
init functions when a library is loaded.
"""

import ctypes

u8 = ctypes.c_uint8
u16 = ctypes.c_uint16
u32 = ctypes.c_uint32
i32 = ctypes.c_int32
u64 = ctypes.c_uint64
i64 = ctypes.c_int64

MessageCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, u32, ctypes.c_void_p, u32)
LogCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, u32, u32, ctypes.c_char_p)
StateCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, u32, u32, i32)


class EndpointConfig(ctypes.Structure):
    _fields_ = [
        ("struct_size", u32),
        ("client_id", u32),
        ("host", ctypes.c_char_p),
        ("port", u16),
        ("reserved0", u8 * 6),
        ("token", ctypes.POINTER(u8)),
        ("token_length", u32),
        ("reserved1", u32),
    ]

    def __repr__(self):
        # The token pointer and its bytes stay out of every text the module makes.
        return f"EndpointConfig(client_id={self.client_id}, port={self.port})"


class Config(ctypes.Structure):
    _fields_ = [
        ("struct_size", u32),
        ("abi_version", u32),
        ("endpoints", ctypes.POINTER(EndpointConfig)),
        ("endpoint_count", u32),
        ("queue_capacity_messages", u32),
        ("queue_full_policy", u32),
        ("receive_chunk_bytes", u32),
        ("socket_receive_buffer_bytes", i32),
        ("connect_timeout_ms", u32),
        ("token_send_timeout_ms", u32),
        ("poll_interval_ms", u32),
        ("reconnect_initial_delay_ms", u32),
        ("reconnect_max_delay_ms", u32),
        ("stable_connection_ms", u32),
        ("keepalive_idle_ms", u32),
        ("keepalive_interval_ms", u32),
        ("keepalive_probe_count", u32),
        ("message_callback", MessageCallback),
        ("log_callback", LogCallback),
        ("state_callback", StateCallback),
        ("user_data", ctypes.c_void_p),
    ]


class StatsRecord(ctypes.Structure):
    _fields_ = [
        ("struct_size", u32),
        ("client_id", u32),
        ("connected", u32),
        ("effective_receive_buffer_bytes", u32),
        ("bytes_received", u64),
        ("messages_received", u64),
        ("messages_enqueued", u64),
        ("messages_delivered", u64),
        ("messages_dropped", u64),
        ("queue_full_events", u64),
        ("queue_blocked_ns", u64),
        ("connect_attempts", u64),
        ("reconnect_attempts", u64),
        ("receive_errors", u64),
        ("protocol_errors", u64),
        ("callback_exceptions", u64),
        ("queue_depth", u64),
        ("queue_capacity", u64),
        ("last_receive_unix_ns", i64),
        ("last_socket_error", i32),
        ("reserved", u32),
    ]


# (Structure, its name in the header, the size the header pins)
RECORDS = (
    (EndpointConfig, "z2_ezovev_endpoint_config", 40),
    (Config, "z2_ezovev_config", 104),
    (StatsRecord, "z2_ezovev_stats", 144),
)

for _record, _name, _size in RECORDS:
    if ctypes.sizeof(_record) != _size:
        raise ImportError(f"{_name} is {ctypes.sizeof(_record)} bytes here, not {_size}")

# The configuration values a user may set by keyword; the rest the Client fills in.
TUNING_FIELDS = (
    "queue_capacity_messages",
    "queue_full_policy",
    "receive_chunk_bytes",
    "socket_receive_buffer_bytes",
    "connect_timeout_ms",
    "token_send_timeout_ms",
    "poll_interval_ms",
    "reconnect_initial_delay_ms",
    "reconnect_max_delay_ms",
    "stable_connection_ms",
    "keepalive_idle_ms",
    "keepalive_interval_ms",
    "keepalive_probe_count",
)


def set_integer(record, name, value):
    """Sets an integer field, refusing a value its C type cannot hold.

    ctypes would silently keep only the low bits (port 65536 would become 0), so a value that
    does not fit raises instead; the library checks the ranges that its header documents.
    """
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    field_type = dict(record._fields_)[name]
    bits = 8 * ctypes.sizeof(field_type)
    signed = field_type(-1).value < 0
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    if not low <= value <= high:
        raise ValueError(f"{name} must be within {low} to {high}, not {value}")
    setattr(record, name, value)
