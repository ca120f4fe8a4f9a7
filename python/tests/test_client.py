# SPDX-License-Identifier: Apache-2.0
"""The Client against the built library and a real z2-serve on loopback."""

import logging
import pickle
import subprocess
import sys
import threading
import traceback
import unittest

import support
import zeva2_roz_ovudid as z2

TOKEN = b"tok-\x00-9f3a51e7c2"
TOKEN_TEXT = "tok-"  # a module global: a local would show in the tracebacks checked
FRAMES = 1500


def setUpModule():
    support.require_library()


class Collector:
    """A message callback that keeps every payload per endpoint and wakes a waiter."""

    def __init__(self):
        self.messages = {}
        self.changed = threading.Condition()

    def __call__(self, client_id, data):
        with self.changed:
            self.messages.setdefault(client_id, []).append(data)
            self.changed.notify_all()

    def wait_for(self, client_id, count, timeout=30):
        with self.changed:
            self.changed.wait_for(lambda: len(self.messages.get(client_id, ())) >= count, timeout)
            return list(self.messages.get(client_id, ()))


def endpoints(serve, token=TOKEN):
    return [z2.Endpoint("127.0.0.1", port, token=token, client_id=10 + i)
            for i, port in enumerate(serve.ports)]


class DeliveryTest(unittest.TestCase):
    def assert_in_order(self, messages):
        self.assertEqual(support.sequences(messages), list(range(FRAMES)))
        self.assertTrue(all(16 <= len(m) <= z2.MAX_PAYLOAD for m in messages))

    def test_every_message_in_order_in_both_modes(self):
        for mode in ("polling", "callback"):
            with self.subTest(mode), \
                    support.Serve("--count", str(FRAMES), "--size", "16-1000", listeners=2,
                                  token=TOKEN) as serve:
                collector = Collector() if mode == "callback" else None
                # A small ring that blocks when full: the reader sets the pace, nothing is lost.
                with z2.Client(endpoints(serve), on_message=collector, queue_capacity_messages=64,
                               queue_full_policy=z2.QueueFullPolicy.BLOCK) as client:
                    for client_id in client.client_ids:
                        if collector:
                            received = collector.wait_for(client_id, FRAMES)
                        else:
                            received = [client.read(client_id=client_id, timeout=30) for _ in range(FRAMES)]
                        self.assert_in_order(received)
                # Read once stopped: a callback's delivery is counted after it returns.
                self.assertEqual([s.messages_delivered for s in client.all_stats()], [FRAMES] * 2)

    def test_read_times_out_then_ends_at_the_stop(self):
        with support.Serve("--count", "3", token=TOKEN) as serve:
            client = z2.Client(endpoints(serve))
            with client:
                self.assertEqual([support.sequence(client.read(timeout=30)) for _ in range(3)],
                                 [0, 1, 2])
                self.assertIsNone(client.read(timeout=0))
                self.assertIsNone(client.read(timeout=0.05))
                client.stop()
                with self.assertRaises(z2.Stopped) as caught:
                    client.read(timeout=30)
                self.assertEqual(caught.exception.code, z2.Result.STOPPED)
                self.assertEqual(list(client), [])
            self.assertTrue(client.closed)

    def test_iteration_keeps_what_was_queued_before_the_stop(self):
        with support.Serve("--count", "50", token=TOKEN) as serve:
            with z2.Client(endpoints(serve)) as client:
                self.assertTrue(support.wait_until(lambda: client.stats().messages_enqueued == 50))
                client.stop()
                self.assertEqual(support.sequences(client), list(range(50)))

    def test_a_reader_blocked_without_a_timeout_is_released_by_close(self):
        with support.Serve("--count", "0", "--rate", "1", token=b"other") as serve:
            client = z2.Client(endpoints(serve))
            client.start()
            outcome = []
            reader = threading.Thread(target=lambda: outcome.append(list(client)))
            reader.start()
            self.assertTrue(support.wait_until(lambda: client.stats().connect_attempts >= 1))
            client.close()
            reader.join(30)
            self.assertFalse(reader.is_alive())
            self.assertEqual(outcome, [[]])

    def test_read_in_callback_mode_is_refused(self):
        with support.Serve("--count", "1", token=TOKEN) as serve:
            with z2.Client(endpoints(serve), on_message=lambda *_: None) as client:
                with self.assertRaises(z2.ClientError) as caught:
                    client.read(timeout=0)
                self.assertEqual(caught.exception.code, z2.Result.WRONG_DELIVERY_MODE)
                self.assertEqual(caught.exception.result, "wrong delivery mode")


class CallbackTest(unittest.TestCase):
    def test_stop_and_close_from_a_callback_raise_and_the_stream_goes_on(self):
        cases = [
            ("message", "stop", z2.Result.REENTRANT_CALL),
            ("message", "close", z2.Result.REENTRANT_CALL),
            ("message", "start", z2.Result.INVALID_STATE),
            ("state", "stop", z2.Result.REENTRANT_CALL),
            ("state", "close", z2.Result.REENTRANT_CALL),
        ]
        for kind, operation, expected in cases:
            with self.subTest(kind=kind, operation=operation), \
                    support.Serve("--count", "200", token=TOKEN) as serve:
                codes = []
                collector = Collector()
                holder = {}

                def call_once(*_):
                    if not codes:
                        try:
                            getattr(holder["client"], operation)()
                            codes.append(None)
                        except z2.ClientError as error:
                            codes.append(error.code)

                def on_message(client_id, data):
                    if kind == "message":
                        call_once()
                    collector(client_id, data)

                def on_state(client_id, state, code):
                    if kind == "state" and state == z2.State.CONNECTED:
                        call_once()

                client = z2.Client(endpoints(serve), on_message=on_message, on_state=on_state)
                holder["client"] = client
                with client:
                    received = collector.wait_for(10, 200)
                self.assertEqual(codes, [expected])
                self.assertEqual(support.sequences(received), list(range(200)))
                self.assertTrue(client.closed)

    def test_close_while_callbacks_call_into_the_client(self):
        # Callbacks take the GIL and the client's call count while close joins their threads.
        for round_ in range(3):
            with self.subTest(round=round_), support.Serve(token=TOKEN, listeners=2) as serve:
                holder = {}
                seen = threading.Semaphore(0)

                def on_message(client_id, data):
                    holder["client"].stats(client_id)
                    seen.release()

                client = z2.Client(endpoints(serve), on_message=on_message,
                                   on_state=lambda *_: holder["client"].last_error, on_log=None)
                holder["client"] = client
                client.start()
                self.assertTrue(all(seen.acquire(timeout=30) for _ in range(500)))
                client.close()
                self.assertTrue(client.closed)
                self.assertEqual(client.callback_errors, 0)

    def test_an_exception_in_a_callback_is_logged_and_the_stream_goes_on(self):
        collector = Collector()

        def on_message(client_id, data):
            collector(client_id, data)
            if support.sequence(data) % 10 == 3:
                raise RuntimeError("failing on purpose")

        def on_state(client_id, state, code):
            raise KeyError("state callback failing on purpose")

        with support.Serve("--count", "100", token=TOKEN) as serve, \
                self.assertLogs("zeva2_roz_ovudid", logging.ERROR) as logs:
            with z2.Client(endpoints(serve), on_message=on_message, on_state=on_state,
                           on_log=None) as client:
                received = collector.wait_for(10, 100)
            stats = client.stats()
        self.assertEqual(support.sequences(received), list(range(100)))
        # 10 message callbacks, and every state change (at least connecting, connected, stopped)
        self.assertGreaterEqual(client.callback_errors, 13)
        messages = [record for record in logs.records if "message callback raised" in
                    record.getMessage()]
        self.assertEqual(len(messages), 10)
        self.assertIn("failing on purpose", logs.output[0])
        self.assertEqual(stats.callback_exceptions, 0)  # nothing reached the library
        self.assertEqual(stats.messages_delivered, 100)

    def test_log_lines_go_to_logging_by_default(self):
        with support.Serve("--count", "1", token=TOKEN) as serve, \
                self.assertLogs("zeva2_roz_ovudid", logging.INFO) as logs:
            with z2.Client(endpoints(serve)) as client:
                client.read(timeout=30)
        self.assertTrue(any(line.startswith("INFO:zeva2_roz_ovudid:endpoint 10: ")
                            for line in logs.output), logs.output)

    def test_states_arrive_as_the_enum(self):
        states = []
        with support.Serve("--count", "1", token=TOKEN) as serve:
            with z2.Client(endpoints(serve), on_state=lambda *args: states.append(args)) as c:
                c.read(timeout=30)
        self.assertEqual(states[:2], [(10, z2.State.CONNECTING, 0), (10, z2.State.CONNECTED, 0)])
        self.assertEqual(states[-1], (10, z2.State.STOPPED, 0))
        self.assertIs(type(states[-1][1]), z2.State)


class StatisticsTest(unittest.TestCase):
    def test_counters_after_a_run(self):
        with support.Serve("--count", "400", "--size", "100", token=TOKEN) as serve:
            with z2.Client(endpoints(serve), queue_capacity_messages=512,
                           queue_full_policy=z2.QueueFullPolicy.DROP) as client:
                for _ in range(400):
                    client.read(timeout=30)
                running = client.stats()
            final = client.stats()
        self.assertIsInstance(final, z2.Stats)
        self.assertTrue(running.connected)
        self.assertFalse(final.connected)
        self.assertEqual(final.client_id, 10)
        self.assertEqual((final.messages_received, final.messages_enqueued,
                          final.messages_delivered), (400, 400, 400))
        self.assertEqual(final.bytes_received, 400 * (4 + 100))
        self.assertEqual((final.messages_dropped, final.queue_depth, final.queue_capacity),
                         (0, 0, 512))
        self.assertEqual(final.connect_attempts, 1)
        self.assertGreater(final.last_receive_unix_ns, 0)
        self.assertEqual(client.all_stats(), [final])

    def test_configuration_errors_are_raised_with_their_result(self):
        cases = [
            ("queue capacity out of range", dict(queue_capacity_messages=0), ValueError),
            ("duplicate ids", dict(ids=(1, 1)), ValueError),
            ("port wider than 16 bits", dict(port=65536), ValueError),
            ("unknown keyword", dict(queue_size=1), TypeError),
        ]
        for name, arguments, expected in cases:
            with self.subTest(name):
                ids = arguments.pop("ids", (None,))
                port = arguments.pop("port", 9)
                with self.assertRaises(expected) as caught:
                    z2.Client([z2.Endpoint("127.0.0.1", port, client_id=i) for i in ids],
                              **arguments)
                if expected is z2.ClientError:
                    self.assertEqual(caught.exception.code, z2.Result.INVALID_ARGUMENT)
                    self.assertEqual(caught.exception.result, "invalid argument")


class TokenTest(unittest.TestCase):
    def test_the_token_stays_out_of_reprs_tracebacks_and_log_lines(self):
        endpoint = z2.Endpoint("127.0.0.1", 9, token=TOKEN)
        self.assertNotIn(TOKEN_TEXT, repr(endpoint))
        self.assertIn(f"<{len(TOKEN)} bytes>", repr(endpoint))
        with self.assertRaises(TypeError):
            pickle.dumps(endpoint)
        failures = [
            lambda: z2.Client([endpoint], queue_capacity_messages=0),
            lambda: z2.Client([z2.Endpoint("127.0.0.1", 70000, token=TOKEN)]),
            lambda: z2.Endpoint(b"127.0.0.1", 9, token=TOKEN),
        ]
        for failure in failures:
            # Formatted where it is caught: assertRaises clears the frames' locals.
            try:
                failure()
            except (z2.ClientError, TypeError, ValueError) as error:
                text = "".join(traceback.TracebackException.from_exception(
                    error, capture_locals=True).format())
            else:
                self.fail("no exception")
            self.assertNotIn(TOKEN_TEXT, text)

        logger = logging.getLogger("zeva2_roz_ovudid")
        with support.Serve("--count", "5", token=TOKEN) as serve, \
                self.assertLogs(logger, logging.DEBUG) as logs:
            client = z2.Client(endpoints(serve), on_state=lambda *_: None)
            with client:
                client.read(timeout=30)
                self.assertNotIn(TOKEN_TEXT, repr(client))
        self.assertFalse(any(TOKEN_TEXT in line for line in logs.output))


class ExitTest(unittest.TestCase):
    """A client left running when the interpreter exits, with callbacks whose only reference
    is the client's: it must be closed before finalisation, and its thunks kept till then."""

    SCRIPT = """
import gc, sys, threading
import zeva2_roz_ovudid as z2
seen = threading.Event()
count = [0]
def on_message(client_id, data):
    count[0] += 1
    if count[0] >= 200:
        seen.set()
client = z2.Client([z2.Endpoint("127.0.0.1", int(sys.argv[1]), token=sys.argv[2].encode())],
                   on_message=on_message, on_state=lambda *a: None)
del on_message
client.start()
gc.collect()
if not seen.wait(30):
    sys.exit("no messages")
print("exiting while running")
"""

    def test_running_clients_are_closed_at_exit(self):
        with support.Serve("--rate", "2000", token=b"exit") as serve:
            result = subprocess.run(
                [sys.executable, "-c", self.SCRIPT, str(serve.ports[0]), "exit"],
                env={**support.child_environment(keep_preload=True),
                     "PYTHONPATH": support.PACKAGE_DIR},
                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), "exiting while running")
        self.assertNotIn("Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main()
