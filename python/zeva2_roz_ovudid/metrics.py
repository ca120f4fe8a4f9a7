# SPDX-License-Identifier: Apache-2.0
"""A client's endpoint statistics and connection states for prometheus_client.

    from prometheus_client import REGISTRY, start_http_server
    import zeva2_roz_ovudid.metrics

    client = zeva2_roz_ovudid.Client(endpoints=[...])
    REGISTRY.register(zeva2_roz_ovudid.metrics.Collector(client))
    start_http_server(9464, addr="127.0.0.1")
    client.start()

Every series carries the labels endpoint="HOST:PORT" and client_id="N". The rest of the package
works without prometheus_client; only this module needs it.
"""

import re
from typing import TYPE_CHECKING, Callable, Iterable, Optional

try:
    from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily
    from prometheus_client.metrics_core import Metric
    from prometheus_client.registry import Collector as _Collector
except ImportError as error:
    raise ImportError(
        "zeva2_roz_ovudid.metrics needs prometheus_client (Debian: python3-prometheus-client);"
        " the rest of zeva2_roz_ovudid works without it",
        name=error.name,
        path=error.path,
    ) from error

from .constants import State
from .stats import Stats

if TYPE_CHECKING:
    from .client import Client

_LABELS = ("endpoint", "client_id")
_Field = tuple[str, str, Callable[[Stats], float]]

# Counter names leave out "_total": prometheus_client adds it to the sample.
_COUNTERS: tuple[_Field, ...] = (
    ("bytes_received", "Bytes of all successful receives, frame headers included.",
     lambda s: s.bytes_received),
    ("messages_received", "Frames completed: stored plus dropped under the drop policy.",
     lambda s: s.messages_received),
    ("messages_enqueued", "Messages stored into the queue.", lambda s: s.messages_enqueued),
    ("messages_delivered", "Messages passed to the callback (even if it raised) or read.",
     lambda s: s.messages_delivered),
    ("messages_dropped",
     "Messages dropped by the queue-full policy, plus leftovers discarded at a start.",
     lambda s: s.messages_dropped),
    ("queue_full_events", "Frames that found the queue full, once per frame.",
     lambda s: s.queue_full_events),
    ("queue_blocked_seconds", "Time spent waiting for queue space (block policy).",
     lambda s: s.queue_blocked_ns / 1e9),
    ("connect_attempts", "Connection attempts, the first included.",
     lambda s: s.connect_attempts),
    ("reconnect_attempts", "Connection attempts after the first.",
     lambda s: s.reconnect_attempts),
    ("receive_errors", "Connections ended by a failed receive or wait.",
     lambda s: s.receive_errors),
    ("protocol_errors", "Frames rejected for a length above 1000 bytes.",
     lambda s: s.protocol_errors),
    ("callback_exceptions", "Callbacks that raised, and delivery loops that failed.",
     lambda s: s.callback_exceptions),
)

_GAUGES: tuple[_Field, ...] = (
    # Kept for dashboards made before connection_state, which is the one to use.
    ("connected",
     "Deprecated: use connection_state{state=\"connected\"}, which follows the state events."
     " 1 while the connection is up, else 0.",
     lambda s: 1 if s.connected else 0),
    ("receive_buffer_bytes", "SO_RCVBUF read back on the last socket; 0 before the first.",
     lambda s: s.effective_receive_buffer_bytes),
    ("queue_depth_messages", "Messages queued at the time of the scrape.",
     lambda s: s.queue_depth),
    ("queue_capacity_messages", "Messages the queue holds.", lambda s: s.queue_capacity),
    ("last_receive_timestamp_seconds",
     "Wall-clock time of the last data received, in Unix seconds; 0 if none.",
     lambda s: s.last_receive_unix_ns / 1e9),
    ("last_socket_errno",
     "errno of the latest socket failure (110 for the library's own time-outs); 0 after each"
     " successful connect, and while the latest failure is a negative code.",
     lambda s: max(s.last_socket_error, 0)),
    ("last_failure_code",
     "Latest failure when it is a negative code: a resolver (EAI_*) code, or a result code"
     " (-4 for a failed network thread); the two kinds overlap in value (-4 is also EAI_FAIL)."
     " 0 otherwise.",
     lambda s: min(s.last_socket_error, 0)),
)

_STATE_NAMES = {
    State.CONNECTING: "connecting",
    State.CONNECTED: "connected",
    State.DISCONNECTED: "disconnected",
    State.STOPPED: "stopped",
}


class _States:
    """The latest state of each endpoint, fed by the client's event thread.

    It holds no reference to the client: the client's callbacks hold it, and a reference back
    would keep a dropped client from closing at once."""

    def __init__(self, client_ids: Iterable[int]) -> None:
        self.latest: dict[int, Optional[int]] = dict.fromkeys(client_ids)

    def update(self, client_id: int, state: int, _code: int) -> None:
        if client_id in self.latest:
            self.latest[client_id] = state  # one item store: whole under the GIL


class Collector(_Collector):
    """Exposes the statistics of every endpoint of `client`, read at each scrape, and each
    endpoint's connection state as one 0/1 series per state.

    Names start with `prefix`. The states come from the client's state events, so make the
    collector before starting the client: until an endpoint's first event after that, all its
    state series read 0. A scrape reads the counters with Client.stats, which never blocks; once
    the client is closed, it shows the counters as the close left them.
    """

    def __init__(self, client: "Client", prefix: str = "z2_") -> None:
        # Checked here, not at the first scrape, which would fail in a server thread.
        if not re.fullmatch(r"(?:[A-Za-z_:][A-Za-z0-9_:]*)?", prefix):
            raise ValueError(f"prefix {prefix!r}: a metric name's start, letters, digits, _ and :")
        self._client = client
        self._prefix = prefix
        self._endpoints = tuple(((f"{e.host}:{e.port}", str(client_id)), client_id)
                                for e, client_id in zip(client.endpoints, client.client_ids))
        self._states = _States(client_id for _, client_id in self._endpoints)
        client._add_state_listener(self._states.update)

    def describe(self) -> list[Metric]:
        # Lets a registry check the names for clashes without reading any statistics.
        counters, gauges, state = self._families()
        return [*counters, *gauges, state]

    def collect(self) -> list[Metric]:
        counters, gauges, state = self._families()
        for labels, client_id in self._endpoints:
            try:
                stats = self._client.stats(client_id)
            except ValueError:  # closed before its counters could be kept
                continue
            for counter, (_, _, value) in zip(counters, _COUNTERS):
                counter.add_metric(labels, value(stats))
            for gauge, (_, _, value) in zip(gauges, _GAUGES):
                gauge.add_metric(labels, value(stats))
            latest = self._states.latest.get(client_id)
            for code, name in _STATE_NAMES.items():
                state.add_metric((*labels, name), 1 if latest == code else 0)
        return [*counters, *gauges, state]

    def _families(
            self) -> tuple[list[CounterMetricFamily], list[GaugeMetricFamily], GaugeMetricFamily]:
        prefix = self._prefix
        counters = [CounterMetricFamily(prefix + name, text, labels=_LABELS)
                    for name, text, _ in _COUNTERS]
        gauges = [GaugeMetricFamily(prefix + name, text, labels=_LABELS)
                  for name, text, _ in _GAUGES]
        state = GaugeMetricFamily(
            prefix + "connection_state",
            "1 for the endpoint's last reported connection state, 0 for the others; all 0 before"
            " the first.",
            labels=(*_LABELS, "state"))
        return counters, gauges, state
