# SPDX-License-Identifier: Apache-2.0
"""The prometheus_client collector against the built library and a real z2-serve on loopback,
its text checked with promtool where it is installed."""

import shutil
import socket
import subprocess
import sys
import textwrap
import time
import unittest

import support
import zeva2_roz_ovudid as z2

try:
    import prometheus_client
    from prometheus_client.parser import text_string_to_metric_families

    from zeva2_roz_ovudid import metrics
except ImportError:
    prometheus_client = None

FRAMES = 50
SIZE = 100
CAPACITY = 64
IDS = (7, 9)
STATES = ("connecting", "connected", "disconnected", "stopped")


def setUpModule():
    support.require_library()


def scrape(*collectors):
    """The text exposition of a fresh registry holding `collectors`."""
    registry = prometheus_client.CollectorRegistry()
    for collector in collectors:
        registry.register(collector)
    return prometheus_client.generate_latest(registry).decode()


def samples(text):
    """{(sample name, frozenset of labels): value} of an exposition text."""
    return {(s.name, frozenset(s.labels.items())): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


class Scrape:
    """One scrape of a collector, read per endpoint."""

    def __init__(self, test, collector):
        self.text = scrape(collector)
        test.assert_promtool_clean(self.text)
        self.values = samples(self.text)

    def value(self, name, endpoint, **labels):
        host, port, client_id = endpoint
        key = frozenset(
            {"endpoint": f"{host}:{port}", "client_id": str(client_id), **labels}.items())
        return self.values[(name, key)]

    def states(self, endpoint):
        return {state: self.value("z2_connection_state", endpoint, state=state) for state in STATES}


class PromtoolCheck:
    """For a TestCase: exposition text that `promtool check metrics` finds nothing wrong with."""

    def assert_promtool_clean(self, text):
        promtool = shutil.which("promtool")
        if promtool is None:
            return  # the values are still checked; the format alone goes unchecked
        result = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                                text=True, timeout=60, env=support.child_environment())
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""), text)


class CollectorTest(PromtoolCheck, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if prometheus_client is None:
            raise unittest.SkipTest("no prometheus_client (Debian: python3-prometheus-client)")

    def serve_and_client(self, **keywords):
        serve = support.Serve("--count", str(FRAMES), "--size", str(SIZE), listeners=2)
        self.addCleanup(serve.close)
        endpoints = [("127.0.0.1", port, client_id) for port, client_id in zip(serve.ports, IDS)]
        client = z2.Client([z2.Endpoint(h, p, client_id=i) for h, p, i in endpoints],
                           queue_capacity_messages=CAPACITY, on_log=None, **keywords)
        self.addCleanup(client.close)
        return endpoints, client

    def test_a_scrape_follows_the_client_from_creation_to_close(self):
        endpoints, client = self.serve_and_client()
        collector = metrics.Collector(client)

        before = Scrape(self, collector)
        for endpoint in endpoints:
            with self.subTest("before the start", endpoint=endpoint):
                self.assertEqual(before.states(endpoint), dict.fromkeys(STATES, 0))
                self.assertEqual(before.value("z2_queue_capacity_messages", endpoint), CAPACITY)
                for name in ("z2_messages_received_total", "z2_connect_attempts_total",
                             "z2_connected", "z2_last_receive_timestamp_seconds"):
                    self.assertEqual(before.value(name, endpoint), 0, name)

        started = time.time()
        client.start()
        # Nothing is read, so every frame stays queued: depth and counters are exact.
        self.assertTrue(support.wait_until(
            lambda: all(client.stats(i).messages_enqueued == FRAMES for i in IDS)))
        self.assertTrue(support.wait_until(lambda: running_states(collector) == {"connected"}))
        for _ in range(5):
            client.read(client_id=IDS[0], timeout=0)
        # A read may take more than one message out of the queue at a time.
        taken = client.stats(IDS[0]).messages_delivered
        self.assertGreaterEqual(taken, 5)

        running = Scrape(self, collector)
        for endpoint, read in zip(endpoints, (taken, 0)):
            with self.subTest("running", endpoint=endpoint):
                self.assertEqual(running.states(endpoint),
                                 {**dict.fromkeys(STATES, 0), "connected": 1})
                self.assertEqual(running.value("z2_connected", endpoint), 1)
                self.assertEqual(running.value("z2_messages_received_total", endpoint), FRAMES)
                self.assertEqual(running.value("z2_messages_delivered_total", endpoint), read)
                self.assertEqual(running.value("z2_queue_depth_messages", endpoint), FRAMES - read)
                self.assertEqual(running.value("z2_bytes_received_total", endpoint),
                                 FRAMES * (4 + SIZE))
                self.assertEqual(running.value("z2_connect_attempts_total", endpoint), 1)
                self.assertEqual(running.value("z2_last_socket_errno", endpoint), 0)
                self.assertGreater(running.value("z2_receive_buffer_bytes", endpoint), 0)
                # Seconds, not nanoseconds: between the start and now, give or take a second.
                self.assertGreaterEqual(
                    running.value("z2_last_receive_timestamp_seconds", endpoint), started - 1)
                self.assertLessEqual(
                    running.value("z2_last_receive_timestamp_seconds", endpoint), time.time() + 1)

        # The stop delivers STOPPED before it returns; the close keeps the last counters.
        client.stop()
        stopped = Scrape(self, collector)
        client.close()
        closed = Scrape(self, collector)
        for endpoint, read in zip(endpoints, (taken, 0)):
            for moment, view in (("stopped", stopped), ("closed", closed)):
                with self.subTest(moment, endpoint=endpoint):
                    self.assertEqual(view.states(endpoint),
                                     {**dict.fromkeys(STATES, 0), "stopped": 1})
                    self.assertEqual(view.value("z2_connected", endpoint), 0)
                    self.assertEqual(view.value("z2_messages_delivered_total", endpoint), read)

    def test_the_last_failure_goes_to_the_series_of_its_kind(self):
        # A port bound but not listening refuses at once; a label over 63 bytes is rejected by
        # the resolver itself, before any query leaves the machine.
        unused = socket.socket()
        self.addCleanup(unused.close)
        unused.bind(("127.0.0.1", 0))
        cases = (
            ("refused", "127.0.0.1", unused.getsockname()[1], "z2_last_socket_errno"),
            ("resolver", "x" * 64 + ".invalid", 9, "z2_last_failure_code"),
        )
        for kind, host, port, series in cases:
            with self.subTest(kind):
                client = z2.Client([z2.Endpoint(host, port, client_id=3)], on_log=None,
                                   reconnect_initial_delay_ms=50, reconnect_max_delay_ms=50)
                collector = metrics.Collector(client)
                with client:
                    self.assertTrue(support.wait_until(
                        lambda: client.stats().last_socket_error != 0
                        and running_states(collector)))
                    error = client.stats().last_socket_error
                    view = Scrape(self, collector)
                endpoint = (host, port, 3)
                other = ({"z2_last_socket_errno", "z2_last_failure_code"} - {series}).pop()
                self.assertEqual(view.value(series, endpoint), error)
                self.assertEqual(view.value(other, endpoint), 0)
                self.assertEqual((error > 0), series == "z2_last_socket_errno", error)
                self.assertEqual(view.value("z2_connected", endpoint), 0)
                # Whichever state it was caught in, it is exactly one.
                self.assertEqual(sum(view.states(endpoint).values()), 1, view.states(endpoint))
                self.assertEqual(view.states(endpoint)["connected"], 0)

    def test_states_are_tracked_beside_a_users_on_state_even_one_that_raises(self):
        seen = []

        def on_state(client_id, state, code):
            seen.append((client_id, state))
            raise RuntimeError("the user's own callback failed")

        endpoints, client = self.serve_and_client(on_state=on_state)
        collector = metrics.Collector(client)
        with self.assertLogs("zeva2_roz_ovudid", "ERROR"):
            client.start()
            self.assertTrue(
                support.wait_until(lambda: running_states(collector) == {"connected"}))
            client.stop()
        view = Scrape(self, collector)
        for endpoint in endpoints:
            self.assertEqual(view.states(endpoint), {**dict.fromkeys(STATES, 0), "stopped": 1})
        self.assertEqual([state for _, state in seen if state == z2.State.STOPPED],
                         [z2.State.STOPPED] * len(IDS))
        self.assertEqual(client.callback_errors, len(seen))

    def test_a_prefix_renames_every_series_and_keeps_the_labels(self):
        endpoints, client = self.serve_and_client()
        default, prefixed = metrics.Collector(client), metrics.Collector(client, prefix="app_z2_")
        # Both in one registry: a clash would raise here, before any statistics are read.
        both = samples(scrape(default, prefixed))
        plain = {key for key in both if key[0].startswith("z2_")}
        renamed = {key for key in both if key[0].startswith("app_z2_")}
        self.assertEqual(len(plain) + len(renamed), len(both))
        self.assertEqual({("app_" + name, labels) for name, labels in plain}, renamed)
        with self.assertRaisesRegex(ValueError, "Duplicated"):
            scrape(default, metrics.Collector(client))
        for prefix in ("z2-", "9z_", "z2 "):
            with self.subTest(prefix=prefix), self.assertRaisesRegex(ValueError, "^prefix"):
                metrics.Collector(client, prefix=prefix)


def running_states(collector):
    """The set of states the collector holds 1 for, over every endpoint; empty before any."""
    return {s.labels["state"] for family in collector.collect() for s in family.samples
            if family.name.endswith("connection_state") and s.value == 1}


class OptionalImportTest(unittest.TestCase):
    def test_the_package_imports_without_prometheus_client_and_the_collector_says_why(self):
        program = textwrap.dedent("""
            import sys

            class Absent:
                def find_spec(self, name, path=None, target=None):
                    if name.split(".")[0] == "prometheus_client":
                        raise ModuleNotFoundError("No module named " + repr(name), name=name)

            sys.meta_path.insert(0, Absent())
            import zeva2_roz_ovudid
            print("package imported")
            try:
                import zeva2_roz_ovudid.metrics
            except ImportError as error:
                print("metrics:", error)
            """)
        # The package is found as for this process: run-tests names it in PYTHONPATH.
        result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                                timeout=60, env=support.child_environment(keep_preload=True))
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "package imported")
        self.assertRegex(lines[1], r"^metrics: .*prometheus_client.*python3-prometheus-client")


if __name__ == "__main__":
    unittest.main()
