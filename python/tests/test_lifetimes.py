# SPDX-License-Identifier: Apache-2.0
"""Where a client's life ends: closes from several threads at once, the interpreter's exit,
sub-interpreters, a close while callbacks are slow, iterators that outlive their caller's
reference, reads after a close and a start right after Stopped."""

import gc
import logging
import random
import subprocess
import sys
import threading
import time
import unittest

import support
import zeva2_roz_ovudid as z2


def setUpModule():
    support.require_library()


# Sanitizer builds run several times slower: fewer rounds, the same cases.
ROUNDS = 20 if support.SANITIZER_MODE else 50


def run_script(script, *arguments, timeout=120):
    return subprocess.run([sys.executable, "-X", "dev", "-c", script, *map(str, arguments)],
                          env=support.package_environment(), capture_output=True, text=True,
                          timeout=timeout)


class ConcurrentCloseTest(unittest.TestCase):
    def test_threads_closing_one_client_at_once(self):
        # Each closer returns only once the client is closed, whichever of them closed it.
        with support.Serve() as serve:
            for mode in ("polling", "callback"):
                callbacks = dict(on_message=lambda *_: None) if mode == "callback" else {}
                for trial in range(200):
                    with self.subTest(mode, trial=trial):
                        client = support.serve_client(serve, **callbacks)
                        client.start()
                        barrier = threading.Barrier(3)
                        outcomes = []

                        def close(delay):
                            barrier.wait()
                            time.sleep(delay)
                            try:
                                client.close()
                                outcomes.append(client.closed)
                            except BaseException as error:
                                outcomes.append(error)

                        # 0 to 5 ms apart: one closer is in the library's stop or destroy
                        # when the next arrives.
                        closers = [threading.Thread(target=close, args=(random.random() / 200,))
                                   for _ in range(3)]
                        for closer in closers:
                            closer.start()
                        for closer in closers:
                            closer.join(60)
                        self.assertEqual(outcomes, [True, True, True])


# Daemon threads keep making, starting and closing clients while the main thread exits.
EXIT_SCRIPT = r"""
import atexit, sys, threading, time

refused = []
def late():
    # Registered before the package's own exit hook, so it runs after it.
    try:
        late_client.start()
    except RuntimeError as error:
        refused.append(str(error))
    late_client.close()
    print("late start refused:", bool(refused) and "exiting" in refused[0], flush=True)
atexit.register(late)

import zeva2_roz_ovudid as z2
port = int(sys.argv[1])
late_client = z2.Client([z2.Endpoint("127.0.0.1", port)], on_log=None)

def churn(callbacks):
    while True:
        client = z2.Client([z2.Endpoint("127.0.0.1", port)], reconnect_initial_delay_ms=1,
                           reconnect_max_delay_ms=2, **callbacks)
        try:
            client.start()
        except RuntimeError:
            # The interpreter exits. Closed here, so that no ResourceWarning is written from
            # this daemon thread while the interpreter finalises: a daemon thread stopped
            # inside a write to stderr holds its lock, and CPython then aborts at exit.
            client.close()
            return
        time.sleep(0.001)
        client.close()

modes = [dict(on_state=lambda *_: None, on_log=lambda *_: None),
         dict(on_message=lambda *_: None, on_state=lambda *_: None),
         dict(on_log=lambda *_: None)]
for callbacks in modes:
    threading.Thread(target=churn, args=(callbacks,), daemon=True).start()
time.sleep(0.3)
"""


class InterpreterExitTest(unittest.TestCase):
    def test_exit_with_clients_starting_on_daemon_threads(self):
        with support.Serve("--rate", "2000") as serve:
            for trial in range(4 if support.SANITIZER_MODE else 12):
                with self.subTest(trial=trial):
                    result = run_script(EXIT_SCRIPT, serve.ports[0])
                    self.assertEqual(result.returncode, 0, result.stderr[-3000:])
                    self.assertEqual(result.stdout, "late start refused: True\n")


# The package in the main interpreter, then an import in a legacy sub-interpreter (as mod_wsgi
# makes them): refused there, and the main interpreter's classes and callbacks are untouched.
SUBINTERPRETER_SCRIPT = r"""
import os, sys
import _xxsubinterpreters as interpreters
import zeva2_roz_ovudid as z2

read_end, write_end = os.pipe()
interpreter = interpreters.create(isolated=False)
interpreters.run_string(interpreter, f'''
import os
try:
    import zeva2_roz_ovudid
    outcome = "imported"
except ImportError as error:
    outcome = "ImportError: " + str(error)
os.write({write_end}, outcome.encode())
''')
os.close(write_end)
print(os.read(read_end, 4096).decode(), flush=True)
interpreters.destroy(interpreter)

client = z2.Client([z2.Endpoint("127.0.0.1", int(sys.argv[1]))], on_log=None)
try:
    client.read(timeout=0)
except z2.Stopped as error:
    print("Stopped is still the package's:", isinstance(error, z2.ClientError), flush=True)
client.close()
"""


class SubInterpreterTest(unittest.TestCase):
    def test_an_import_in_a_sub_interpreter_is_refused_and_harms_nothing(self):
        try:
            import _xxsubinterpreters  # noqa: F401
        except ImportError:
            self.skipTest("this interpreter has no _xxsubinterpreters")
        with support.Serve() as serve:
            result = run_script(SUBINTERPRETER_SCRIPT, serve.ports[0])
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 2, result.stdout + result.stderr)
        self.assertTrue(lines[0].startswith("ImportError: "), lines[0])
        self.assertIn("sub-interpreter", lines[0])
        self.assertEqual(lines[1], "Stopped is still the package's: True")


class CloseWithSlowCallbacksTest(unittest.TestCase):
    def test_no_message_callback_starts_once_close_has_begun(self):
        phase = ["running"]  # then "closing", from just before close(), then "closed"
        started = {"closing": 0, "closed": 0}
        states = []
        first = threading.Event()

        def on_message(client_id, data):
            if phase[0] != "running":
                started[phase[0]] += 1
            first.set()
            time.sleep(0.01)

        def on_state(client_id, state, code):
            states.append(state)

        with support.Serve() as serve:
            client = support.serve_client(serve, on_message=on_message, on_state=on_state)
            client.start()
            self.assertTrue(first.wait(30))
            # The delivery buffers fill while the callback sleeps.
            self.assertTrue(support.wait_until(
                lambda: client.stats().messages_delivered > z2.client.BATCH_MESSAGES))
            began = time.monotonic()
            phase[0] = "closing"
            client.close()
            phase[0] = "closed"
            took = time.monotonic() - began
        # Only the calls that began before close() took the GIL may start (one, unless this
        # thread waits long for the GIL), none after it returned; a thousand were buffered.
        self.assertLessEqual(started["closing"], 3)
        self.assertEqual(started["closed"], 0)
        self.assertLess(took, 5.0)
        # The state events of the stop arrived before close() returned.
        self.assertIn(z2.State.STOPPED, states)


class IteratorLifetimeTest(unittest.TestCase):
    def test_an_iterator_keeps_its_client_open(self):
        with support.Serve("--count", "3000") as serve:
            def messages_of_a_client_nobody_holds(kind):
                client = support.serve_client(serve)
                client.start()
                return iter(client) if kind == "iter" else iter(client.messages())

            for kind in ("iter", "messages"):
                with self.subTest(kind):
                    iterator = messages_of_a_client_nobody_holds(kind)
                    gc.collect()
                    got = [next(iterator) for _ in range(3000)]
                    self.assertEqual(support.sequences(got), list(range(3000)))
                    # Dropping the iterator drops the last reference: the client's finaliser
                    # closes it and says so.
                    with self.assertWarns(ResourceWarning):
                        del iterator
                        gc.collect()


class ReadAfterCloseTest(unittest.TestCase):
    def test_nothing_is_handed_out_after_close(self):
        with support.Serve("--count", "5000") as serve:
            client = support.serve_client(serve)
            client.start()
            # The first read takes a whole batch out of the ring; one message is handed out.
            self.assertTrue(support.wait_until(lambda: client.stats().queue_depth >= 2000))
            self.assertIsNotNone(client.read(timeout=10))
            client.close()
            for name, call in [("read", lambda: client.read(timeout=0)),
                               ("read_batch", lambda: client.read_batch(timeout=0)),
                               ("read waiting", lambda: client.read(timeout=None))]:
                with self.subTest(name):
                    self.assertRaises(z2.Stopped, call)
            self.assertEqual(list(client), [])


class StartAfterStoppedTest(unittest.TestCase):
    def test_a_start_right_after_stopped_succeeds(self):
        # Stopped is raised once the stop that caused it has ended.
        with support.Serve("--rate", "1") as serve:
            client = support.serve_client(serve, on_state=lambda *_: None)
            try:
                for trial in range(ROUNDS):
                    with self.subTest(trial=trial):
                        client.start()
                        outcome = []

                        def reader():
                            try:
                                while True:
                                    client.read(timeout=None)
                            except z2.Stopped:
                                try:
                                    client.start()
                                    outcome.append("started")
                                except z2.ClientError as error:
                                    outcome.append(error)

                        thread = threading.Thread(target=reader)
                        thread.start()
                        client.stop()
                        thread.join(60)
                        self.assertEqual(outcome, ["started"])
                        client.stop()
            finally:
                client.close()


class ThreadNameTest(unittest.TestCase):
    def test_callbacks_and_log_records_carry_the_thread_names(self):
        names = {}
        records = []

        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.threadName)

        def on_message(client_id, data):
            names.setdefault("message", threading.current_thread().name)

        def on_state(client_id, state, code):
            names.setdefault("state", threading.current_thread().name)

        logger = logging.getLogger("zeva2_roz_ovudid")
        handler = Keep()
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        try:
            with support.Serve("--count", "10") as serve:
                client = z2.Client([z2.Endpoint("127.0.0.1", serve.ports[0])],
                                   on_message=on_message, on_state=on_state)
                with client:
                    self.assertTrue(support.wait_until(lambda: len(names) == 2 and records))
        finally:
            logger.removeHandler(handler)
            logger.setLevel(logging.NOTSET)
        self.assertEqual(names, {"message": "z2-py-deliver", "state": "z2-events"})
        self.assertEqual(set(records), {"z2-events"})


if __name__ == "__main__":
    unittest.main()
