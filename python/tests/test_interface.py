# SPDX-License-Identifier: Apache-2.0
"""What a Python user sees of the module besides its behaviour: help(), annotations a type
checker reads, the version, and a library that stays quiet in an application without logging."""

import importlib.util
import inspect
import os
import pydoc
import socket
import subprocess
import sys
import tomllib
import unittest

import support
import zeva2_roz_ovudid as z2
from test_validation import checking_client

PACKAGE_DIR = os.path.dirname(z2.__file__)
# The modules whose every public name must be annotated here; the Client's own come with it.
SHELL_MODULES = ("zeva2_roz_ovudid.constants", "zeva2_roz_ovudid.endpoint",
                 "zeva2_roz_ovudid.errors", "zeva2_roz_ovudid.validation")


def public_names():
    """(qualified name, object) of every public name and of each public function, method
    and property defined in a public class."""
    found = []
    for name in z2.__all__:
        value = getattr(z2, name)
        found.append((name, value))
        if inspect.isclass(value) and value.__module__.startswith("zeva2_roz_ovudid"):
            for member, attribute in vars(value).items():
                if member.startswith("_") and member != "__init__":
                    continue
                if isinstance(attribute, (staticmethod, classmethod)):
                    attribute = attribute.__func__
                if inspect.isfunction(attribute) or isinstance(attribute, property):
                    found.append((f"{name}.{member}", attribute))
    return found


def module_of(value):
    target = value.fget if isinstance(value, property) else value
    return getattr(target, "__module__", "")


class HelpTest(unittest.TestCase):
    def test_help_shows_no_placeholder_object(self):
        for name, value in public_names():
            if module_of(value) not in SHELL_MODULES and not checking_client():
                continue  # the Client's own defaults come with its checks
            if isinstance(value, str):
                continue  # pydoc takes a str for the name of what to document
            with self.subTest(name):
                text = pydoc.render_doc(value, renderer=pydoc.plaintext)
                self.assertNotIn("<object object at", text)

    def test_every_public_class_and_function_says_what_it_is(self):
        for name, value in public_names():
            if module_of(value) not in SHELL_MODULES and not checking_client():
                continue
            if inspect.isclass(value) or inspect.isfunction(value):
                with self.subTest(name):
                    self.assertTrue(inspect.getdoc(value), f"{name} has no docstring")


class AnnotationsTest(unittest.TestCase):
    def test_every_public_function_of_the_shell_is_annotated(self):
        for name, value in public_names():
            if module_of(value) not in SHELL_MODULES:
                continue
            function = value.fget if isinstance(value, property) else value
            if not inspect.isfunction(function):
                continue
            with self.subTest(name):
                signature = inspect.signature(function)
                missing = [parameter for parameter, details in signature.parameters.items()
                           if parameter != "self" and details.annotation is inspect.Parameter.empty]
                self.assertEqual(missing, [], f"{name}: parameters without a type")
                self.assertIsNot(signature.return_annotation, inspect.Signature.empty,
                                 f"{name}: no return type")

    def test_the_package_says_it_is_typed(self):
        self.assertTrue(os.path.isfile(os.path.join(PACKAGE_DIR, "py.typed")))

    @unittest.skipUnless(importlib.util.find_spec("mypy"), "mypy is not installed (scripts/deps)")
    def test_a_strict_type_checker_accepts_the_shell(self):
        modules = [argument for module in ("zeva2_roz_ovudid", "zeva2_roz_ovudid._version",
                                           *SHELL_MODULES) for argument in ("-m", module)]
        result = subprocess.run(
            # Unpack of a TypedDict for **kwargs: a flag before mypy 1.7, a no-op since.
            [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent",
             "--enable-incomplete-feature=Unpack",
             "--cache-dir", os.devnull, "--python-version", "3.11", *modules],
            capture_output=True, text=True, timeout=240, cwd=support.PYTHON_DIR,
            env={**support.child_environment(), "MYPYPATH": support.PYTHON_DIR})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class VersionTest(unittest.TestCase):
    def test_the_version_is_the_project_version(self):
        with open(os.path.join(support.PYTHON_DIR, "pyproject.toml"), "rb") as handle:
            project = tomllib.load(handle)["project"]
        if "version" not in project:
            self.skipTest("pyproject.toml takes its version from elsewhere")
        self.assertEqual(z2.__version__, project["version"])


# An application that configured no logging; its client keeps failing to connect, which the
# library reports as warnings. It prints how many log records the module made.
QUIET_APPLICATION = r"""
import logging, sys, time
import zeva2_roz_ovudid as z2

records = []
logging.getLogger("zeva2_roz_ovudid").addFilter(lambda record: records.append(record) or True)
client = z2.Client([z2.Endpoint("127.0.0.1", int(sys.argv[1]))], reconnect_initial_delay_ms=1,
                   reconnect_max_delay_ms=5)
with client:
    deadline = time.monotonic() + 30
    while client.stats().reconnect_attempts < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
# Closed: every log line of the failed attempts has been handed to logging.
print(len([r for r in records if r.levelno >= logging.WARNING]))
"""


class LoggingTest(unittest.TestCase):
    def test_an_application_without_logging_gets_nothing_on_stderr(self):
        support.require_library()
        # Bound but not listening: every connect to it is refused, and no one else takes it.
        with socket.socket() as refusing:
            refusing.bind(("127.0.0.1", 0))
            result = subprocess.run(
                [sys.executable, "-c", QUIET_APPLICATION, str(refusing.getsockname()[1])],
                capture_output=True, text=True, timeout=120,
                env={**support.child_environment(keep_preload=True),
                     "PYTHONPATH": support.PACKAGE_DIR})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertGreater(int(result.stdout), 0, "the client logged no warning")
        self.assertEqual(result.stderr, "")


if __name__ == "__main__":
    unittest.main()
