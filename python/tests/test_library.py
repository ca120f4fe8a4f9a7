# SPDX-License-Identifier: Apache-2.0
"""Finding the library, its ABI check, and the functions and records it must have."""

import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import support
import zeva2_roz_ovudid as z2
from zeva2_roz_ovudid import library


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
                 "PYTHONPATH": support.PACKAGE_DIR, "LD_LIBRARY_PATH": os.path.dirname(path),
                 z2.ENVIRONMENT_VARIABLE: ""},
            capture_output=True, text=True, timeout=60)
        self.assertEqual(result.stdout.strip(), z2.SONAME, result.stderr)


# A stand-in library: ABI 1, every function present unless left out, and config_init writing
# the record size given.
FAKE_LIBRARY = r"""
#include <string.h>
#include "zeva2_roz_ovudid.h"
uint32_t z2_ezovev_get_abi_version(void) { return 1; }
const char* z2_ezovev_result_string(z2_ezovev_result r) { (void)r; return "fake"; }
void z2_ezovev_config_init(z2_ezovev_config* c) {
  memset(c, 0, CONFIG_SIZE); c->struct_size = CONFIG_SIZE; }
void z2_ezovev_endpoint_config_init(z2_ezovev_endpoint_config* e) {
  memset(e, 0, sizeof *e); e->struct_size = sizeof *e; }
void z2_ezovev_stats_init(z2_ezovev_stats* s) { memset(s, 0, sizeof *s); s->struct_size = sizeof *s; }
z2_ezovev_result z2_ezovev_create(const z2_ezovev_config* c, z2_ezovev** o) {
  (void)c; (void)o; return -1; }
z2_ezovev_result z2_ezovev_start(z2_ezovev* h) { (void)h; return -1; }
z2_ezovev_result z2_ezovev_stop(z2_ezovev* h) { (void)h; return -1; }
#ifndef WITHOUT_DESTROY
z2_ezovev_result z2_ezovev_destroy(z2_ezovev* h) { (void)h; return -1; }
#endif
z2_ezovev_result z2_ezovev_read(z2_ezovev* h, uint32_t i, uint8_t* b, uint32_t s, uint32_t* l,
                                uint32_t t) { (void)h; (void)i; (void)b; (void)s; (void)l; (void)t;
  return -1; }
z2_ezovev_result z2_ezovev_get_stats(z2_ezovev* h, uint32_t i, z2_ezovev_stats* s) {
  (void)h; (void)i; (void)s; return -1; }
uint32_t z2_ezovev_copy_last_error(z2_ezovev* h, char* b, uint32_t s) {
  (void)h; (void)b; (void)s; return 1; }
"""


class BindingTest(unittest.TestCase):
    """A library of the right ABI that is still not the one the module was built for."""

    def test_a_missing_function_or_another_record_size_is_refused(self):
        cases = [
            ("a function missing", ["-DCONFIG_SIZE=104", "-DWITHOUT_DESTROY"],
             "does not export z2_ezovev_destroy"),
            ("a smaller record", ["-DCONFIG_SIZE=96"],
             "makes z2_ezovev_config 96 bytes, this module 104"),
            ("a larger record", ["-DCONFIG_SIZE=112"],
             "makes z2_ezovev_config 112 bytes, this module 104"),
        ]
        with tempfile.TemporaryDirectory() as directory:
            for name, flags, expected in cases:
                with self.subTest(name):
                    path = os.path.join(directory, name.replace(" ", "_") + ".so")
                    support.compile_c(FAKE_LIBRARY, path, "-shared", "-fPIC", *flags)
                    with self.assertRaises(z2.LibraryError) as caught:
                        library.Library(path)
                    self.assertEqual(str(caught.exception), f"{path} {expected}")


if __name__ == "__main__":
    unittest.main()
