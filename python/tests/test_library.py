# SPDX-License-Identifier: Apache-2.0
"""Finding the library, its ABI check, and the records' layout against the C header."""

import ctypes
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import support
import zeva2_roz_ovudid as z2
from zeva2_roz_ovudid import library, records


class LoadingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        # A library of a later ABI, with nothing else in it.
        cls.abi_two = os.path.join(cls.directory.name, "abi2.so")
        support.compile_c("unsigned z2_ezovev_get_abi_version(void) { return 2; }\n",
                          cls.abi_two, "-shared", "-fPIC")
        cls.not_a_library = os.path.join(cls.directory.name, "text.so")
        with open(cls.not_a_library, "w") as handle:
            handle.write("not a shared object\n" * 256)

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def load(self, path=None, environment=None):
        variables = {z2.ENVIRONMENT_VARIABLE: environment or ""}
        # No copy of the library may be found by name while a wrong one is being tried.
        with mock.patch.dict(os.environ, variables), \
                mock.patch.object(library, "SONAME", "zeva2_roz_ovudid_absent.so.1"):
            return library.load_library(path)

    def test_each_failure_names_every_source(self):
        missing = os.path.join(self.directory.name, "missing.so")
        cases = [
            ("missing path", dict(path=missing), [f"path argument: {missing!r}"]),
            ("missing in the environment", dict(environment=missing),
             ["path argument: not given", f"environment variable Z2_EZOVEV_LIBRARY: {missing!r}"]),
            ("not a library", dict(path=self.not_a_library), [self.not_a_library, "invalid ELF"]),
            ("nothing given", dict(),
             ["path argument: not given", "Z2_EZOVEV_LIBRARY: not given",
              "dynamic loader: 'zeva2_roz_ovudid_absent.so.1'"]),
        ]
        for name, arguments, expected in cases:
            with self.subTest(name):
                with self.assertRaises(z2.LibraryError) as caught:
                    self.load(**arguments)
                for text in expected:
                    self.assertIn(text, str(caught.exception))

    def test_a_wrong_path_never_falls_back_to_a_good_one(self):
        support.require_library()
        with self.assertRaises(z2.LibraryError):
            self.load(path=self.not_a_library, environment=os.path.abspath(support.LIBRARY))

    def test_another_abi_is_refused(self):
        with self.assertRaises(z2.AbiMismatch) as caught:
            self.load(path=self.abi_two)
        self.assertEqual((caught.exception.found, caught.exception.expected), (2, 1))
        self.assertIn("ABI 2", str(caught.exception))

    def test_a_client_takes_a_wrong_path_as_an_error(self):
        with self.assertRaises(z2.LibraryError):
            z2.Client([z2.Endpoint("127.0.0.1", 1)], library=self.not_a_library)

    def test_the_built_library_loads_from_each_source(self):
        support.require_library()
        path = os.path.abspath(support.LIBRARY)
        self.assertEqual(self.load(path=path).get_abi_version(), 1)
        self.assertEqual(self.load(environment=path).path, path)
        # The loader reads LD_LIBRARY_PATH at process start, so a fresh interpreter finds it.
        result = subprocess.run(
            [sys.executable, "-c", "import zeva2_roz_ovudid as z; print(z.load_library().path)"],
            env={**support.child_environment(keep_preload=True),
                 "PYTHONPATH": support.PYTHON_DIR, "LD_LIBRARY_PATH": os.path.dirname(path),
                 z2.ENVIRONMENT_VARIABLE: ""},
            capture_output=True, text=True, timeout=60)
        self.assertEqual(result.stdout.strip(), z2.SONAME, result.stderr)


class LayoutTest(unittest.TestCase):
    """Every field's offset and size, and every record's size, as the C compiler sees them."""

    def test_structures_match_the_header(self):
        lines = ['#include <stdio.h>', '#include "zeva2_roz_ovudid.h"', "int main(void) {"]
        expected = []
        for structure, name, _ in records.RECORDS:
            lines.append(f'printf("{name} - 0 %zu\\n", sizeof({name}));')
            expected.append(f"{name} - 0 {ctypes.sizeof(structure)}")
            for field, _ in structure._fields_:
                descriptor = getattr(structure, field)
                lines.append(f'printf("{name} {field} %zu %zu\\n", offsetof({name}, {field}),'
                             f" sizeof((({name}*)0)->{field}));")
                expected.append(f"{name} {field} {descriptor.offset} {descriptor.size}")
        lines += ["return 0;", "}"]
        with tempfile.TemporaryDirectory() as directory:
            program = os.path.join(directory, "layout")
            support.compile_c("\n".join(lines) + "\n", program)
            output = subprocess.run([program], capture_output=True, text=True, check=True,
                                    env=support.child_environment(), timeout=60).stdout
        self.assertEqual(output.splitlines(), expected)

    def test_init_functions_write_the_sizes_of_the_structures(self):
        support.require_library()
        lib = library.load_library(os.path.abspath(support.LIBRARY))
        for structure, init in ((records.Config, lib.config_init),
                                (records.EndpointConfig, lib.endpoint_config_init),
                                (records.StatsRecord, lib.stats_init)):
            record = structure()
            init(ctypes.byref(record))
            self.assertEqual(record.struct_size, ctypes.sizeof(structure))


if __name__ == "__main__":
    unittest.main()
