# SPDX-License-Identifier: Apache-2.0
"""A client across threads, fork(), finalisers and callbacks that end the program."""

import copy
import gc
import pickle
import subprocess
import sys
import threading
import time
import unittest
import weakref

import support
import zeva2_roz_ovudid as z2


def setUpModule():
    support.require_library()


def endpoint(serve):
    return z2.Endpoint("127.0.0.1", serve.ports[0])


def closed_by_client(serve):
    # As the server tells it: the client's FIN, or a reset of a stream in full flow.
    log = serve.log()
    return "closed by the client" in log or "connection lost" in log


class CloseFromAnotherThreadTest(unittest.TestCase):
    """close() ends a reader on another thread while data flows: iteration stops, read
    raises Stopped, never anything else."""

    def test_readers_end_cleanly(self):
        def iterate(client, outcome):
            for _ in client:
                outcome["count"] += 1

        def read(client, outcome):
            while True:
                client.read(timeout=None)
                outcome["count"] += 1

        def read_batch(client, outcome):
            while True:
                outcome["count"] += len(client.read_batch(timeout=None))

        cases = [("iterate", iterate, None), ("read", read, z2.Stopped),
                 ("read_batch", read_batch, z2.Stopped)]
        for name, body, expected in cases:
            for trial in range(5):
                with self.subTest(name, trial=trial), support.Serve() as serve:
                    client = z2.Client([endpoint(serve)],
                                       queue_full_policy=z2.QueueFullPolicy.BLOCK)
                    outcome = {"count": 0, "error": None}

                    def run():
                        try:
                            body(client, outcome)
                        except BaseException as error:
                            outcome["error"] = error

                    client.start()
                    reader = threading.Thread(target=run)
                    reader.start()
                    self.assertTrue(support.wait_until(lambda: outcome["count"] > 1000))
                    client.close()
                    reader.join(30)
                    self.assertFalse(reader.is_alive())
                    if expected is None:
                        self.assertIsNone(outcome["error"])
                    else:
                        self.assertIsInstance(outcome["error"], expected)


FORK_SCRIPT = r"""
import os, sys, time
import zeva2_roz_ovudid as z2
client = z2.Client([z2.Endpoint("127.0.0.1", int(sys.argv[1]))],
                   queue_full_policy=z2.QueueFullPolicy.BLOCK, queue_capacity_messages=64)
client.start()
first = client.read_batch(max_messages=10, timeout=30)
pid = os.fork()
if pid == 0:
    refused = []
    for name, call in [("read", lambda: client.read(timeout=0)),
                       ("read_batch", lambda: client.read_batch(timeout=0)),
                       ("iterate", lambda: next(iter(client))),
                       ("stats", client.stats), ("start", client.start),
                       ("stop", client.stop), ("close", client.close)]:
        try:
            call()
        except RuntimeError as error:
            if "fork" in str(error):
                refused.append(name)
    print("child refused " + " ".join(refused), flush=True)
    sys.exit(0)  # a normal exit: atexit handlers and finalisers run
_, status = os.waitpid(pid, 0)
following = client.read_batch(max_messages=1000, timeout=30)
numbers = [int.from_bytes(m[:8], "little") for m in first + following]
stats = client.stats()
print(f"child status {status}", flush=True)
print(f"parent contiguous {numbers == list(range(len(numbers)))}", flush=True)
print(f"parent reconnects {stats.reconnect_attempts} connected {stats.connected}", flush=True)
client.close()
"""


class ForkTest(unittest.TestCase):
    def test_a_child_never_touches_the_parents_client(self):
        with support.Serve() as serve:
            result = subprocess.run(
                [sys.executable, "-X", "dev", "-c", FORK_SCRIPT, str(serve.ports[0])],
                env=support.package_environment(), capture_output=True, text=True, timeout=120)
            log = serve.log()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "child refused read read_batch iterate stats start stop close",
            "child status 0",
            "parent contiguous True",
            "parent reconnects 0 connected True",
        ], result.stderr)
        # One connection, closed once, by the parent's close.
        self.assertEqual(log.count("accepted from"), 1, log)
        self.assertEqual(log.count("closed by the client") + log.count("connection lost"), 1, log)


class FinaliserTest(unittest.TestCase):
    """A client dropped without close() is closed, with a ResourceWarning."""

    def started(self, serve, **callbacks):
        client = z2.Client([endpoint(serve)], on_log=None, **callbacks)
        client.start()
        return client

    def test_a_dropped_client_is_closed(self):
        with support.Serve("--rate", "1000") as serve:
            client = self.started(serve)
            self.assertIsNotNone(client.read(timeout=30))
            native = weakref.ref(client._native)
            with self.assertWarns(ResourceWarning):
                del client
            self.assertIsNone(native())
            self.assertTrue(support.wait_until(lambda: closed_by_client(serve)), serve.log())

    def test_a_client_in_a_reference_cycle_is_closed_by_the_collector(self):
        class Holder:
            def __init__(self, serve):
                self.count = 0
                self.client = z2.Client([endpoint(serve)], on_message=self.on_message,
                                        on_log=None)

            def on_message(self, client_id, data):
                self.count += 1

        with support.Serve("--rate", "1000") as serve:
            holder = Holder(serve)
            holder.client.start()
            self.assertTrue(support.wait_until(lambda: holder.count > 10))
            gone = weakref.ref(holder)
            del holder
            with self.assertWarns(ResourceWarning):
                gc.collect()
            self.assertIsNone(gone())
            self.assertTrue(support.wait_until(lambda: closed_by_client(serve)), serve.log())

    def test_a_client_dropped_in_its_own_callback_stops_its_callbacks(self):
        # The last reference goes on a thread the client owns, where it cannot be stopped. The
        # server closes every connection after 200 frames, so state events keep coming too.
        for kind in ("message", "state"):
            with self.subTest(kind), support.Serve("--rate", "2000", "--fault", "close",
                                                   "--after-frames", "200") as serve:
                holder = {}
                calls = []
                calls_at_drop = []
                armed = threading.Event()  # set once the holder has the only reference
                dropped = threading.Event()

                def drop():
                    if armed.is_set() and not dropped.is_set():
                        calls_at_drop.append(len(calls))
                        holder.pop("client")
                        dropped.set()

                def on_message(client_id, data):
                    calls.append(time.monotonic())
                    if kind == "message":
                        drop()

                def on_state(client_id, state, code):
                    if kind == "state":
                        drop()

                with self.assertWarns(ResourceWarning):
                    holder["client"] = self.started(serve, on_message=on_message,
                                                    on_state=on_state)
                    core = weakref.ref(holder["client"]._native)
                    armed.set()
                    self.assertTrue(dropped.wait(30))
                    dropped_at = time.monotonic()
                    # Closed by the reaper, which lets it go once it is closed.
                    self.assertTrue(support.wait_until(
                        lambda: getattr(core(), "closed", True)))
                self.assertTrue(all(at < dropped_at + 1.0 for at in calls))
                if kind == "message":
                    self.assertEqual(len(calls), calls_at_drop[0])


class FatalCallbackTest(unittest.TestCase):
    """SystemExit or KeyboardInterrupt in a callback stops delivery, and the next call on the
    client raises it again, caused by the original."""

    def test_the_next_call_raises_it(self):
        cases = [("message", SystemExit, (3,)), ("message", KeyboardInterrupt, ()),
                 ("state", SystemExit, ("bye",))]
        for kind, error, args in cases:
            with self.subTest(kind=kind, error=error.__name__), \
                    support.Serve("--rate", "2000") as serve:
                calls = []
                raised = threading.Event()

                def on_message(client_id, data):
                    calls.append(data)
                    if kind == "message" and len(calls) == 5:
                        raised.set()
                        raise error(*args)

                def on_state(client_id, state, code):
                    if kind == "state" and state == z2.State.CONNECTED:
                        raised.set()
                        raise error(*args)

                client = z2.Client([endpoint(serve)], on_message=on_message,
                                   on_state=on_state, on_log=None)
                client.start()
                self.assertTrue(raised.wait(30))
                caught = []

                def next_call():
                    # From another thread than the one that made the client.
                    deadline = time.monotonic() + 30
                    while time.monotonic() < deadline:
                        try:
                            client.stats()
                        except BaseException as exception:
                            caught.append(exception)
                            return

                other = threading.Thread(target=next_call)
                other.start()
                other.join(60)
                count = len(calls)
                client.close()  # raised once: the close goes through
                self.assertEqual(len(caught), 1)
                self.assertIs(type(caught[0]), error)
                self.assertEqual(caught[0].args, args)
                self.assertIs(type(caught[0].__cause__), error)
                self.assertIsNotNone(caught[0].__cause__.__traceback__)
                self.assertEqual(len(calls), count)
                if kind == "message":
                    self.assertEqual(count, 5)
                self.assertEqual(client.callback_errors, 0)


INTERRUPT_SCRIPT = r"""
import faulthandler, os, signal, sys, threading, time
import zeva2_roz_ovudid as z2
faulthandler.dump_traceback_later(60, exit=True)  # a hang shows where
# A shell that started this run in the background may have left SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
# A server that waits for another token: nothing ever arrives.
client = z2.Client([z2.Endpoint("127.0.0.1", int(sys.argv[1]), token=b"mine")], on_log=None)
client.start()
ticks = [0]
def tick():
    while ticks[0] >= 0:
        ticks[0] += 1
        time.sleep(0.001)
threading.Thread(target=tick, daemon=True).start()
for name, wait in [("read", lambda: client.read()), ("read_batch", lambda: client.read_batch()),
                   ("iterate", lambda: next(iter(client)))]:
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    started = time.monotonic()
    before = ticks[0]
    try:
        wait()
    except KeyboardInterrupt:
        print(f"{name} interrupted after {time.monotonic() - started:.2f} s,"
              f" other thread ran: {ticks[0] - before > 50}", flush=True)
ticks[0] = -10**9
client.close()
"""


class WaitTest(unittest.TestCase):
    def test_a_wait_lets_other_threads_run_and_ends_at_ctrl_c(self):
        with support.Serve(token=b"another") as serve:
            result = subprocess.run(
                [sys.executable, "-X", "dev", "-c", INTERRUPT_SCRIPT, str(serve.ports[0])],
                env=support.package_environment(), capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual([line.split()[0] for line in lines], ["read", "read_batch", "iterate"],
                         result.stderr)
        for line in lines:
            seconds = float(line.split()[3])
            self.assertGreaterEqual(seconds, 0.4, line)  # the timer's 0.5 s, less its start
            self.assertLess(seconds, 20, line)
            self.assertTrue(line.endswith("other thread ran: True"), line)


class CopyTest(unittest.TestCase):
    def test_a_client_cannot_be_copied_or_pickled(self):
        with support.Serve("--count", "1") as serve:
            with z2.Client([endpoint(serve)]) as client:
                for name, attempt in [("copy", copy.copy), ("deepcopy", copy.deepcopy),
                                      ("pickle", pickle.dumps),
                                      ("copy of the core", lambda c: copy.copy(c._native))]:
                    with self.subTest(name):
                        with self.assertRaises(TypeError):
                            attempt(client)
                self.assertIsNotNone(client.read(timeout=30))


if __name__ == "__main__":
    unittest.main()
