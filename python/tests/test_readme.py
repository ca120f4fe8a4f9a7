# SPDX-License-Identifier: Apache-2.0
"""The README's Python example, run as written against z2-serve (only the port differs)."""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

import support

README = os.path.join(os.path.dirname(support.PYTHON_DIR), "README.md")
SECTION = "## Using it from Python\n"


def blocks(language):
    with open(README) as handle:
        text = handle.read()
    section = text[text.index(SECTION):]
    section = section[:section.find("\n## ", len(SECTION))]
    return re.findall(rf"```{language}\n(.*?)```", section, re.S)


class ReadmeTest(unittest.TestCase):
    def test_the_example_receives_ten_messages(self):
        support.require_library()
        (shell,) = blocks("sh")
        (example,) = blocks("python")
        self.assertLessEqual(len(example.strip().splitlines()), 10)
        build, printf, serve_line, run_line = shell.strip().splitlines()
        self.assertIn("-B build", build)  # the build the tests run against stands in for it
        token = shlex.split(printf)[2].encode()  # printf %s TOKEN > FILE
        arguments = shlex.split(serve_line)[1:-1]
        self.assertEqual(arguments[:4], ["--port", "9000", "--token-file", "token.bin"])
        self.assertIn("python3 example.py", run_line)
        with support.Serve(*arguments[4:], token=token) as serve, \
                tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "example.py")
            with open(path, "w") as handle:
                handle.write(example.replace("9000", str(serve.ports[0])))
            result = subprocess.run(
                [sys.executable, path], cwd=directory, capture_output=True, text=True,
                timeout=120,
                env={**support.child_environment(keep_preload=True),
                     "PYTHONPATH": support.PYTHON_DIR,
                     "Z2_EZOVEV_LIBRARY": os.path.abspath(support.LIBRARY)})
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual([line.split(":")[0] for line in lines[:10]],
                         [f"message {n}" for n in range(1, 11)])
        self.assertRegex(lines[10], r"^received \d+, delivered 10$")


if __name__ == "__main__":
    unittest.main()
