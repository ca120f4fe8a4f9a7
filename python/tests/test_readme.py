# SPDX-License-Identifier: Apache-2.0
"""The README's Python examples, run as written against z2-serve (only the port differs)."""

import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile
import unittest

import support
import zeva2_roz_ovudid as z2

README = os.path.join(os.path.dirname(support.PYTHON_DIR), "README.md")
SECTION = "## Using it from Python\n"


def blocks(language):
    with open(README) as handle:
        text = handle.read()
    section = text[text.index(SECTION):]
    section = section[:section.find("\n## ", len(SECTION))]
    return re.findall(rf"```{language}\n(.*?)```", section, re.S)


def run(example, port, directory):
    path = os.path.join(directory, "example.py")
    with open(path, "w") as handle:
        handle.write(example.replace("9000", str(port)))
    # PYTHONPATH as python/run-tests set it: wherever this build's module is.
    return subprocess.run(
        [sys.executable, path], cwd=directory, capture_output=True, text=True, timeout=120,
        env={**support.child_environment(keep_preload=True),
             "PYTHONPATH": os.environ.get("PYTHONPATH", support.PYTHON_DIR),
             "Z2_EZOVEV_LIBRARY": os.path.abspath(support.LIBRARY)})


class ReadmeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.require_library()
        (shell,) = blocks("sh")
        cls.example, *cls.others = blocks("python")
        build, printf, serve_line, run_line = shell.strip().splitlines()
        assert "-B build" in build  # the build the tests run against stands in for it
        cls.token = shlex.split(printf)[2].encode()  # printf %s TOKEN > FILE
        arguments = shlex.split(serve_line)[1:-1]
        assert arguments[:4] == ["--port", "9000", "--token-file", "token.bin"], arguments
        assert "python3 example.py" in run_line
        cls.serve_arguments = arguments[4:]

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def test_the_example_receives_ten_messages(self):
        self.assertLessEqual(len(self.example.strip().splitlines()), 12)
        with support.Serve(*self.serve_arguments, token=self.token) as serve:
            result = run(self.example, serve.ports[0], self.directory.name)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual([line.split(":")[0] for line in lines[:10]],
                         [f"message {n}" for n in range(1, 11)])
        self.assertRegex(lines[10], r"^received \d+, delivered 10$")

    def test_without_a_server_the_example_ends_with_a_clear_message(self):
        self.assertIn("timeout=5.0", self.example)
        # Bound but not listening: every connect is refused, and no one else takes the port.
        with socket.socket() as refusing:
            refusing.bind(("127.0.0.1", 0))
            port = refusing.getsockname()[1]
            result = run(self.example.replace("timeout=5.0", "timeout=0.5"), port,
                         self.directory.name)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         f"no message in 5 s: is z2-serve running on port {port}?\n")
        self.assertEqual(result.stdout, "")

    def test_the_batch_and_asyncio_examples(self):
        # (the name of the Client method the example shows, what its output must match)
        expected = [("read_batch", r"^([1-9]\d*) messages in one call, \d+ bytes\n$"),
                    ("aread", r"^10 messages\n$"), ("read", r"^\d+ bytes\n$")]
        self.assertEqual(len(self.others), len(expected))
        for example, (method, output) in zip(self.others, expected):
            with self.subTest(method):
                self.assertIn(f"client.{method}(", example)
                compile(example, f"README {method} example", "exec")
                if not hasattr(z2.Client, method):
                    self.skipTest(f"this Client has no {method} yet")
                arguments = self.serve_arguments
                if "z2.Tls(" in example:
                    arguments = arguments + self._certificates()
                    example = example.replace("9443", "9000")
                with support.Serve(*arguments, token=self.token) as serve:
                    result = run(example, serve.ports[0], self.directory.name)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout, output)

    def _certificates(self):
        # The README's Over TLS files, made in tls/ where the example looks for them.
        directory = os.path.join(self.directory.name, "tls")
        script = os.path.join(os.path.dirname(support.PYTHON_DIR), "tests", "tls",
                              "make_certificates.sh")
        made = subprocess.run(["bash", script, directory], capture_output=True, timeout=120,
                              env=support.child_environment(), check=False)
        if made.returncode != 0:
            self.skipTest(f"the openssl command made no certificates: {made.stderr!r}")
        return ["--tls-cert", os.path.join(directory, "server.pem"), "--tls-key",
                os.path.join(directory, "server.key")]


if __name__ == "__main__":
    unittest.main()
