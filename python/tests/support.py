# SPDX-License-Identifier: Apache-2.0
"""What the tests share: the built library and z2-serve, found from the environment that
python/run-tests sets, and a z2-serve process per test."""

import atexit
import faulthandler
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(HERE)
SOURCE_DIR = os.path.dirname(PYTHON_DIR)
# The package with its compiled core, as the build made it (python/run-tests sets it).
PACKAGE_DIR = os.environ.get("Z2_PYTHON_PACKAGE", PYTHON_DIR)
BUILD_DIR = os.environ.get("Z2_BUILD_DIR", "")
# --asan or --tsan when the build has a sanitizer, else empty.
SANITIZER_MODE = os.environ.get("Z2_PYTHON_MODE", "")
LIBRARY = os.environ.get("Z2_EZOVEV_LIBRARY", "")
SERVE = os.environ.get("Z2_SERVE", "")

# A deadlock or a lost wake-up ends the run with every thread's stack instead of hanging it.
faulthandler.dump_traceback_later(float(os.environ.get("Z2_PYTHON_TEST_TIMEOUT", "300")), exit=True)


def child_environment(keep_preload=False):
    """The environment for a child process. The sanitizer runtime preloaded into the
    interpreter stays out of cc and z2-serve, which bring their own or need none."""
    env = dict(os.environ)
    if not keep_preload:
        env.pop("LD_PRELOAD", None)
    return env


def compiler():
    return os.environ.get("CC") or shutil.which("cc")


def compile_c(source, output, *flags):
    """Compiles `source` (text) with the machine's cc; raises with cc's output on failure."""
    with tempfile.NamedTemporaryFile("w", suffix=".c", delete=False) as handle:
        handle.write(source)
    try:
        result = subprocess.run(
            [compiler(), "-std=c11", "-Wall", "-I", os.path.join(SOURCE_DIR, "include"),
             handle.name, "-o", output, *flags],
            capture_output=True, text=True, env=child_environment(), timeout=120,
        )
    finally:
        os.unlink(handle.name)
    if result.returncode != 0:
        raise AssertionError(f"cc failed:\n{result.stderr}")


def wait_until(condition, timeout=20.0, interval=0.01):
    """Polls `condition` until it holds or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class Serve:
    """A z2-serve process listening on `listeners` free loopback ports, stopped on exit."""

    def __init__(self, *arguments, listeners=1, token=None):
        if not SERVE:
            raise unittest.SkipTest("Z2_SERVE is not set (run python/run-tests BUILD)")
        self._directory = tempfile.TemporaryDirectory()
        command = [SERVE]
        for _ in range(listeners):
            command += ["--port", "0"]
        if token is not None:
            path = os.path.join(self._directory.name, "token.bin")
            with open(path, "wb") as handle:
                handle.write(token)
            command += ["--token-file", path]
        self.log_path = os.path.join(self._directory.name, "serve.log")
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(command + list(arguments), stdout=subprocess.PIPE,
                                        stderr=self._log, env=child_environment())
        self.ports = self._read_ports(listeners)

    def _read_ports(self, listeners):
        ready, _, _ = select.select([self.process.stdout], [], [], 20)
        line = self.process.stdout.readline().decode() if ready else ""
        ports = [int(port) for port in re.findall(r"\d+", line)]
        if len(ports) != listeners:
            self.close()
            raise AssertionError(f"z2-serve printed {line!r}; log: {self.log()}")
        return ports

    def log(self):
        with open(self.log_path, "rb") as handle:
            return handle.read().decode("utf-8", "replace")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(20)
        self.process.stdout.close()
        self._log.close()
        self._directory.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def sequence(message):
    """The sequence number at the front of a z2-serve synthetic payload."""
    return int.from_bytes(message[:8], "little")


def sequences(messages):
    return [sequence(m) for m in messages]


def serve_client(serve, **options):
    """A client of every port of `serve`, without log lines, with the block policy unless told."""
    import zeva2_roz_ovudid as z2
    options.setdefault("queue_full_policy", z2.QueueFullPolicy.BLOCK)
    return z2.Client([z2.Endpoint("127.0.0.1", port) for port in serve.ports], on_log=None,
                     **options)


def require_library():
    if not LIBRARY:
        raise unittest.SkipTest("Z2_EZOVEV_LIBRARY is not set (run python/run-tests BUILD)")


def package_environment(**variables):
    """The environment of a child interpreter that imports the built package."""
    return {**child_environment(keep_preload=True), "PYTHONPATH": PACKAGE_DIR, **variables}


# Whatever a finaliser or a thread lets escape fails the run at its end: no test may leave
# one behind, and a test that expects a ResourceWarning catches it.
unraisable = []


def _record_unraisable(report):
    unraisable.append(report)
    sys.__unraisablehook__(report)


def _fail_on_unraisable():
    if unraisable:
        sys.stderr.write(f"\n{len(unraisable)} unraisable exception(s) during the tests\n")
        sys.stderr.flush()
        os._exit(1)


sys.unraisablehook = _record_unraisable
# Registered before the package's own exit handler, so it runs after it.
atexit.register(_fail_on_unraisable)
sys.path.insert(0, PACKAGE_DIR)
