# SPDX-License-Identifier: Apache-2.0
"""Checks of a client's configuration and of read arguments, made before the library sees them.

The library answers every bad configuration with one INVALID_ARGUMENT; these checks name the
field, its value and what it may be instead, in the order the library would find the fault.
A token's bytes never appear in a message, nor in a local variable of a frame that raises, so
a traceback that prints locals cannot show them either.
"""

import decimal
import math
import numbers
from collections.abc import Callable, Iterable, Mapping
from typing import Any, NamedTuple, Optional, TypedDict, TypeGuard

from .constants import (
    LONGEST_WAIT_MS,
    MAX_ENDPOINTS,
    MAX_HOST_BYTES,
    MAX_PEM_BYTES,
    MAX_TOKEN_BYTES,
    WAIT_FOREVER,
    QueueFullPolicy,
)

__all__ = ["TUNING", "Tuning", "TuningOptions", "check_client", "check_read"]

_I32_MAX = 2147483647
_U32_MAX = 0xFFFFFFFF
_ONE_DAY_MS = 86400000


class Tuning(NamedTuple):
    """One configuration value a Client takes by keyword: its default and accepted range."""

    name: str
    default: int
    low: int
    high: int


# In the order the library checks them; stable_connection_ms is the last one it checks,
# the only time that may be 0.
TUNING: tuple[Tuning, ...] = (
    Tuning("queue_capacity_messages", 16384, 1, 1048576),
    Tuning("queue_full_policy", QueueFullPolicy.DISCONNECT, 0, 2),
    Tuning("receive_chunk_bytes", 262144, 4096, 4194304),
    Tuning("socket_receive_buffer_bytes", 16777216, 1, _I32_MAX),
    Tuning("connect_timeout_ms", 3000, 1, _I32_MAX),
    Tuning("token_send_timeout_ms", 1000, 1, _I32_MAX),
    Tuning("poll_interval_ms", 50, 1, _I32_MAX),
    Tuning("reconnect_initial_delay_ms", 100, 1, _I32_MAX),
    Tuning("reconnect_max_delay_ms", 3000, 1, _I32_MAX),
    Tuning("keepalive_idle_ms", 30000, 1, _ONE_DAY_MS),
    Tuning("keepalive_interval_ms", 10000, 1, _ONE_DAY_MS),
    Tuning("keepalive_probe_count", 3, 1, 255),
    Tuning("stable_connection_ms", 5000, 0, _I32_MAX),
)

_TUNING_BY_NAME = {field.name: field for field in TUNING}


class TuningOptions(TypedDict, total=False):
    """The configuration keywords of a Client, so that a type checker sees a misspelt one.

    Each is an int (queue_full_policy a QueueFullPolicy); TUNING gives defaults and ranges.
    queue_capacity_messages sizes each endpoint's ring for that many of the largest messages,
    whatever the messages' size: (capacity + 2) x 1024 bytes, 16 MiB at the default 16384.
    Its pages are only touched as messages pass, but once the ring has wrapped once all of it
    is resident (100 endpoints at the default: about 1.6 GiB).
    """

    queue_capacity_messages: int
    queue_full_policy: int
    receive_chunk_bytes: int
    socket_receive_buffer_bytes: int
    connect_timeout_ms: int
    token_send_timeout_ms: int
    poll_interval_ms: int
    reconnect_initial_delay_ms: int
    reconnect_max_delay_ms: int
    keepalive_idle_ms: int
    keepalive_interval_ms: int
    keepalive_probe_count: int
    stable_connection_ms: int


def _type_name(value: object) -> str:
    name = type(value).__name__
    return f"an {name}" if name[:1] in "aeiouAEIOU" else f"a {name}"


def _shown(value: object) -> str:
    # A wrong value may be huge (a 300-byte host, a long list): its size is shown instead.
    text = repr(value)
    if len(text) <= 80:
        return text
    return f"{text[:60]}... ({_type_name(value)} of {len(text)} characters)"


def _is_int(value: object) -> TypeGuard[int]:
    # bool is an int to Python, but True is no port or client id.
    return isinstance(value, int) and not isinstance(value, bool)


def _check_int(name: str, value: object, low: int, high: int) -> int:
    allowed = f"{low} to {high}"
    if not _is_int(value):
        raise TypeError(f"{name} is {_shown(value)} ({_type_name(value)}); it must be an int"
                        f" from {allowed}")
    if not low <= value <= high:
        raise ValueError(f"{name} is {value}; it must be {allowed}")
    return value


def check_host(name: str, host: object) -> str:
    """Checks one host: a str of 1 to 255 bytes in UTF-8, with no NUL character."""
    if not isinstance(host, str):
        raise TypeError(f"{name} is {_shown(host)} ({_type_name(host)}); it must be a str")
    try:
        size = len(host.encode("utf-8"))
    except UnicodeEncodeError:
        raise ValueError(f"{name} is {_shown(host)}; it must be encodable as UTF-8") from None
    if "\0" in host:
        raise ValueError(f"{name} is {_shown(host)}; it must not contain a NUL character")
    if not 1 <= size <= MAX_HOST_BYTES:
        shown = repr(host) if size <= 80 else f"{size} bytes long"
        raise ValueError(f"{name} is {shown}; it must be 1 to {MAX_HOST_BYTES} bytes in UTF-8")
    return host


def check_port(name: str, port: object) -> int:
    """Checks one port: an int from 1 to 65535."""
    return _check_int(name, port, 1, 65535)


def check_token_size(name: str, token_size: int) -> None:
    """Checks a token's size in bytes (the caller measures it, so no frame holds the token)."""
    if token_size > MAX_TOKEN_BYTES:
        raise ValueError(f"{name} is {token_size} bytes long; it must be at most"
                         f" {MAX_TOKEN_BYTES} bytes (1 MiB)")


def token_size(name: str, holder: Any) -> int:
    """The size in bytes of `holder.token`, which must be bytes-like; the token is never bound
    to a name here."""
    try:
        return memoryview(holder.token).nbytes
    except TypeError:
        raise TypeError(f"{name} is {_type_name(holder.token)}; it must be a bytes-like object"
                        " (bytes, bytearray, memoryview)") from None


def _pem_size(name: str, pem: object) -> Optional[int]:
    # A PEM text may hold a private key: only its type and size are ever shown.
    if pem is None:
        return None
    if isinstance(pem, str):
        try:
            size = len(pem.encode("utf-8"))
        except UnicodeEncodeError:
            raise ValueError(f"{name} must be encodable as UTF-8") from None
    else:
        try:
            size = memoryview(pem).nbytes  # type: ignore[arg-type]
        except TypeError:
            raise TypeError(f"{name} is {_type_name(pem)}; it must be a str or a bytes-like"
                            " object (bytes, bytearray, memoryview), or None") from None
    if size > MAX_PEM_BYTES:
        raise ValueError(f"{name} is {size} bytes long; it must be at most {MAX_PEM_BYTES}"
                         " bytes (4 MiB)")
    return size


def check_tls(name: str, tls: Any) -> None:
    """Checks a Tls's fields (or None), each named as `name`.field, in the order the library
    checks them."""
    if tls is None:
        return
    from .endpoint import Tls

    if not isinstance(tls, Tls):
        raise TypeError(f"{name} is {_type_name(tls)}; it must be a Tls or None")
    if not isinstance(tls.system_trust, bool):
        raise TypeError(f"{name}.system_trust is {_shown(tls.system_trust)}"
                        f" ({_type_name(tls.system_trust)}); it must be a bool")
    if tls.server_name is not None:
        check_host(f"{name}.server_name", tls.server_name)
    ca_size = _pem_size(f"{name}.ca_pem", tls.ca_pem)
    if ca_size is None and not tls.system_trust:
        raise ValueError(f"{name}.ca_pem is None; it is needed unless system_trust is True")
    cert_size = _pem_size(f"{name}.cert_pem", tls.cert_pem)
    key_size = _pem_size(f"{name}.key_pem", tls.key_pem)
    if (cert_size is None) != (key_size is None):
        given, missing = ("cert_pem", "key_pem") if key_size is None else ("key_pem", "cert_pem")
        raise ValueError(f"{name}.{missing} is None; {given} needs it (a client certificate"
                         " comes with its key)")
    pin = tls.pin_sha256
    if pin is not None:
        try:
            pin_size = memoryview(pin).nbytes
        except TypeError:
            raise TypeError(f"{name}.pin_sha256 is {_type_name(pin)}; it must be 32 bytes"
                            " (bytes, bytearray, memoryview) or None") from None
        if pin_size != 32:
            raise ValueError(f"{name}.pin_sha256 must be 32 bytes, not {pin_size}")


def check_client_id(name: str, client_id: object) -> Optional[int]:
    """Checks one client id: None (the default) or an int from 0 to 4294967295."""
    if client_id is None:
        return None
    return _check_int(name, client_id, 0, _U32_MAX)


def _check_callback(name: str, callback: object) -> None:
    if callback is not None and not callable(callback):
        raise TypeError(f"{name} is {_shown(callback)} ({_type_name(callback)}); it must be a"
                        " callable or None")


def _check_tuning(tuning: Mapping[str, object]) -> None:
    unknown = sorted(set(tuning) - set(_TUNING_BY_NAME))
    if unknown:
        raise TypeError(f"unknown configuration keyword {', '.join(unknown)}; the known ones are"
                        f" {', '.join(field.name for field in TUNING)}")
    given = {field.name: tuning.get(field.name, field.default) for field in TUNING}
    # Types first: the ranges below compare the values.
    values: dict[str, int] = {}
    for field in TUNING:
        value = given[field.name]
        if not _is_int(value):
            raise TypeError(f"{field.name} is {_shown(value)} ({_type_name(value)}); it must be"
                            f" an int from {_allowed(field, values)}")
        values[field.name] = value
    low = {field.name: field.low for field in TUNING}
    low["reconnect_max_delay_ms"] = values["reconnect_initial_delay_ms"]
    # The library checks ring, policy, chunk and socket buffer each in turn, then every lower
    # bound of the times (a zero time, an inverted delay range) before any upper bound.
    ranges: list[tuple[Tuning, Optional[int], Optional[int]]] = []
    ranges += [(field, low[field.name], field.high) for field in TUNING[:4]]
    ranges += [(field, low[field.name], None) for field in TUNING[4:]]
    ranges += [(field, None, field.high) for field in TUNING[4:]]
    for field, below, above in ranges:
        number = values[field.name]
        if (below is not None and number < below) or (above is not None and number > above):
            raise ValueError(f"{field.name} is {number}; it must be {_allowed(field, values)}")


def _allowed(field: Tuning, values: Mapping[str, int]) -> str:
    if field.name == "reconnect_max_delay_ms":
        # Checked after reconnect_initial_delay_ms, so its value is known by then.
        initial = values["reconnect_initial_delay_ms"]
        return f"reconnect_initial_delay_ms ({initial}) to {field.high}"
    if field.name == "queue_full_policy":
        return f"{field.low} to {field.high} (QueueFullPolicy.BLOCK, DROP or DISCONNECT)"
    return f"{field.low} to {field.high}"


def check_client(
    endpoints: Iterable[Any],
    tuning: Mapping[str, object],
    on_message: Optional[Callable[..., object]] = None,
    on_state: Optional[Callable[..., object]] = None,
    on_log: Optional[Callable[..., object]] = None,
) -> tuple[int, ...]:
    """Checks a client's whole configuration; returns the client id of every endpoint.

    `endpoints` is the list of Endpoint given to the Client, `tuning` the configuration
    keywords (the missing ones take the library's defaults), the callbacks as the Client got
    them (each a callable or None). Raises TypeError for a wrong type or an unknown keyword
    and ValueError for a value out of range, naming the field, its value and what it may be;
    the faults are looked for in the order the library checks them, so the first one it would
    refuse is the one named. An endpoint without a client_id takes its position + 1.
    """
    from .endpoint import Endpoint  # the Endpoint checks its own fields with this module

    for name, callback in (("on_message", on_message), ("on_state", on_state),
                           ("on_log", on_log)):
        _check_callback(name, callback)
    if isinstance(endpoints, (str, bytes, Endpoint)) or not isinstance(endpoints, Iterable):
        raise TypeError(f"endpoints is {_type_name(endpoints)}; it must be a list of 1 to"
                        f" {MAX_ENDPOINTS} Endpoint")
    endpoints = list(endpoints)
    if not 1 <= len(endpoints) <= MAX_ENDPOINTS:
        raise ValueError(f"endpoints has {len(endpoints)} entries; it must have 1 to"
                         f" {MAX_ENDPOINTS}")
    for index, endpoint in enumerate(endpoints):
        if not isinstance(endpoint, Endpoint):
            raise TypeError(f"endpoints[{index}] is {_type_name(endpoint)}; it must be an"
                            " Endpoint")
    _check_tuning(tuning)
    ids: list[int] = []
    defaulted: list[bool] = []
    for index, endpoint in enumerate(endpoints):
        name = f"endpoints[{index}]"
        check_host(f"{name}.host", endpoint.host)
        check_port(f"{name}.port", endpoint.port)
        check_token_size(f"{name}.token", token_size(f"{name}.token", endpoint))
        given = check_client_id(f"{name}.client_id", endpoint.client_id)
        client_id = index + 1 if given is None else given
        if client_id in ids:
            first = ids.index(client_id)
            raise ValueError(f"{name}.client_id is {client_id}{_default_note(given is None)},"
                             f" the same as endpoints[{first}].client_id"
                             f"{_default_note(defaulted[first])}; every endpoint needs its own")
        ids.append(client_id)
        defaulted.append(given is None)
    # The TLS records are checked after the rest of the configuration, as the library does.
    for index, endpoint in enumerate(endpoints):
        check_tls(f"endpoints[{index}].tls", endpoint.tls)
    return tuple(ids)


def _default_note(defaulted: bool) -> str:
    return " (its position + 1, as it sets none)" if defaulted else ""


def check_read(client_ids: tuple[int, ...], client_id: object,
               timeout: object) -> tuple[int, int]:
    """Checks the arguments of a read; returns the client id and the timeout in milliseconds.

    `client_ids` are the client's endpoints. `client_id` None names the only endpoint and is
    refused when there are several. `timeout` is in seconds: a real number from 0, or None
    (or infinity) to wait without a deadline, which becomes WAIT_FOREVER. It is rounded up to
    whole milliseconds, so that a positive timeout never becomes a read that does not wait.
    """
    if client_id is None:
        if len(client_ids) != 1:
            raise TypeError(f"client_id is needed: the client has {len(client_ids)} endpoints"
                            f" ({', '.join(map(str, client_ids))})")
        client_id = client_ids[0]
    elif not _is_int(client_id):
        raise TypeError(f"client_id is {_shown(client_id)} ({_type_name(client_id)}); it must be"
                        " an int or None")
    elif client_id not in client_ids:
        raise ValueError(f"client_id is {client_id}; it must be one of the client's endpoints:"
                         f" {', '.join(map(str, client_ids))}")
    return client_id, _timeout_ms(timeout)


def _timeout_ms(timeout: object) -> int:
    allowed = f"0 to {LONGEST_WAIT_MS / 1000} seconds, or None to wait without a deadline"
    if timeout is None:
        return WAIT_FOREVER
    # A Decimal is no numbers.Real, yet it is an exact number of seconds.
    if isinstance(timeout, bool) or not isinstance(timeout, (numbers.Real, decimal.Decimal)):
        raise TypeError(f"timeout is {_shown(timeout)} ({_type_name(timeout)}); it must be a"
                        f" number of seconds ({LONGEST_WAIT_MS / 1000} at most), or None to wait"
                        " without a deadline")
    if _is_int(timeout):
        milliseconds = timeout * 1000
    else:
        if isinstance(timeout, decimal.Decimal):
            seconds = float(timeout)  # inf when it is too large, never OverflowError
        else:
            try:
                seconds = float(timeout)
            except OverflowError:
                seconds = math.copysign(math.inf, timeout)
        if math.isnan(seconds) or seconds < 0:
            raise ValueError(f"timeout is {timeout}; it must be {allowed}")
        if seconds == math.inf:
            return WAIT_FOREVER
        if seconds >= LONGEST_WAIT_MS:  # far past the limit: no need to count microseconds
            raise ValueError(f"timeout is {timeout}; it must be {allowed}")
        # Rounded to microseconds first, so that 0.007 (a binary fraction a little above
        # 7 ms) waits 7 ms and not 8.
        microseconds = round(seconds * 1_000_000)
        milliseconds = -(-microseconds // 1000)
        if milliseconds == 0 and seconds > 0:
            milliseconds = 1
    if milliseconds < 0:
        raise ValueError(f"timeout is {timeout}; it must be {allowed}")
    if milliseconds > LONGEST_WAIT_MS:
        raise ValueError(f"timeout is {timeout}; it must be {allowed}")
    return milliseconds
