# SPDX-License-Identifier: Apache-2.0
"""Every exporter of the library's statistics shows the same per-endpoint series: the Python
collector, the C++ helper (and its prometheus-cpp collector) and z2-recv --metrics, each with a
client of the same endpoints of one z2-serve, compared after exposition."""

import os
import re
import subprocess
import tempfile
import time
import unittest
import urllib.request

import support
import zeva2_roz_ovudid as z2
from test_metrics import PromtoolCheck

try:
    import prometheus_client
    from prometheus_client.parser import text_string_to_metric_families

    from zeva2_roz_ovudid import metrics
except ImportError:
    prometheus_client = None

FRAMES = 20
IDS = (4, 6)
BUILD = os.path.dirname(os.path.dirname(support.SERVE)) if support.SERVE else ""
RENDER = os.path.join(BUILD, "tests", "metrics_render")
RECV = os.path.join(BUILD, "tools", "z2-recv")

# Series whose value differs between two clients even when both have settled.
_UNEQUAL = {"z2_last_receive_timestamp_seconds"}


def setUpModule():
    support.require_library()
    if prometheus_client is None:
        raise unittest.SkipTest("no prometheus_client (Debian: python3-prometheus-client)")


def per_endpoint(text):
    """{sample name: (type, {labels: value})} of the series that carry an endpoint label."""
    found = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            if "endpoint" in sample.labels:
                _, series = found.setdefault(sample.name, (family.type, {}))
                series[frozenset(sample.labels.items())] = sample.value
    return found


def settled(series):
    """Every endpoint delivered FRAMES and reports itself connected."""
    delivered = series.get("z2_messages_delivered_total", (None, {}))[1]
    connected = {labels: value for labels, value in
                 series.get("z2_connection_state", (None, {}))[1].items()
                 if ("state", "connected") in labels}
    return (len(delivered) == len(IDS) and all(v == FRAMES for v in delivered.values())
            and len(connected) == len(IDS) and all(v == 1 for v in connected.values()))


def settled_scrape(fetch):
    """Calls fetch() for a scrape until one shows every endpoint settled, for 30 s at most;
    returns the last."""
    last = [""]

    def done():
        last[0] = fetch()
        return settled(per_endpoint(last[0]))

    support.wait_until(done, timeout=30)
    return last[0]


class ExportersAgreeTest(PromtoolCheck, unittest.TestCase):
    def setUp(self):
        self.serve = support.Serve("--count", str(FRAMES), listeners=2)
        self.addCleanup(self.serve.close)
        self.endpoints = [f"127.0.0.1:{port}/{client_id}"
                          for port, client_id in zip(self.serve.ports, IDS)]
        self.started = time.time()

    def test_every_exporter_shows_the_same_series_with_the_same_labels_and_values(self):
        texts = {"Python collector": self.python_scrape(),
                 "C++ helper": self.render_scrape()}
        prometheus_cpp = self.render_scrape("--prometheus-cpp")
        if prometheus_cpp is not None:
            texts["prometheus-cpp collector"] = prometheus_cpp
        recv = self.recv_scrape()
        if recv is not None:
            texts["z2-recv"] = recv
        views = {}
        for exporter, text in texts.items():
            with self.subTest(exporter):
                self.assert_promtool_clean(text)
                views[exporter] = per_endpoint(text)
                self.assertTrue(settled(views[exporter]), text)

        reference = views.pop("Python collector")
        for exporter, view in views.items():
            with self.subTest(exporter):
                self.assertEqual(sorted(view), sorted(reference))
                for name, (kind, series) in reference.items():
                    self.assertEqual((view[name][0], set(view[name][1])), (kind, set(series)),
                                     name)
                    if name not in _UNEQUAL:
                        self.assertEqual(view[name][1], series, name)
        # Seconds since the epoch, in every exporter: the same moment, give or take the run.
        for exporter, view in (("Python collector", reference), *views.items()):
            for stamp in view["z2_last_receive_timestamp_seconds"][1].values():
                self.assertGreaterEqual(stamp, self.started - 1, exporter)
                self.assertLessEqual(stamp, time.time() + 1, exporter)

    def python_scrape(self):
        client = z2.Client([z2.Endpoint("127.0.0.1", port, client_id=client_id)
                            for port, client_id in zip(self.serve.ports, IDS)],
                           on_message=lambda client_id, data: None, on_log=None)
        registry = prometheus_client.CollectorRegistry()
        registry.register(metrics.Collector(client))  # before the start: it sees every state
        with client:
            return settled_scrape(lambda: prometheus_client.generate_latest(registry).decode())

    def render_scrape(self, *options):
        """The helper program's scrape; None for --prometheus-cpp when it was built without."""
        if not os.path.exists(RENDER):
            self.skipTest(f"{RENDER} is missing: build the tests")
        result = subprocess.run([RENDER, *options, str(FRAMES), *self.endpoints],
                                capture_output=True, text=True, timeout=60,
                                env=support.child_environment())
        if options and result.returncode == 2 and "without prometheus-cpp" in result.stderr:
            return None
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def recv_scrape(self):
        """A scrape of z2-recv --metrics once it settled; None when it was built without."""
        if not os.path.exists(RECV):
            self.skipTest(f"{RECV} is missing: build the tools")
        # A file, not a pipe, takes its standard error: nothing here must keep draining it.
        said = tempfile.TemporaryFile()
        self.addCleanup(said.close)
        with open(os.devnull, "wb") as null:
            recv = subprocess.Popen([RECV, "--metrics", "0", "--status-interval", "0",
                                     "--no-events", *self.endpoints],
                                    stdout=null, stderr=said, env=support.child_environment())
        try:
            def url():
                said.seek(0)
                match = re.search(rb"http://127\.0\.0\.1:\d+/metrics", said.read())
                return match.group().decode() if match else None

            support.wait_until(lambda: url() or recv.poll() is not None, timeout=20)
            found = url()
            if found is None:
                said.seek(0)
                text = said.read().decode("utf-8", "replace")
                if "built without prometheus-cpp" in text:
                    return None
                self.fail(f"z2-recv gave no metrics URL: {text!r}")
            # Straight to loopback, whatever proxy the environment names.
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

            def fetch():
                with opener.open(found, timeout=10) as response:
                    return response.read().decode()

            return settled_scrape(fetch)
        finally:
            recv.terminate()
            try:
                recv.wait(20)
            except subprocess.TimeoutExpired:
                recv.kill()
                recv.wait(20)


if __name__ == "__main__":
    unittest.main()
