# SPDX-License-Identifier: Apache-2.0
"""The module's exceptions survive pickling (concurrent.futures and multiprocessing send them
between processes) and copying, with their type, text and every attribute."""

import copy
import pickle
import unittest

import support
import zeva2_roz_ovudid as z2


def round_trips():
    """Every way an exception is rebuilt from another object, by name."""
    ways = [(f"pickle protocol {protocol}",
             lambda error, protocol=protocol: pickle.loads(pickle.dumps(error, protocol)))
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    return ways + [("copy.copy", copy.copy), ("copy.deepcopy", copy.deepcopy)]


ATTRIBUTES = {
    z2.ClientError: ("operation", "code", "result", "last_error"),
    z2.Stopped: ("operation", "code", "result", "last_error"),
    z2.AbiMismatch: ("path", "found", "expected"),
    z2.LibraryError: (),
}


class RoundTripTest(unittest.TestCase):
    def assert_same(self, original, rebuilt):
        self.assertIsNot(rebuilt, original)
        self.assertIs(type(rebuilt), type(original))
        self.assertEqual(str(rebuilt), str(original))
        self.assertEqual(rebuilt.args, original.args)
        for name in ATTRIBUTES[type(original)]:
            self.assertEqual(getattr(rebuilt, name), getattr(original, name), name)
            self.assertIs(type(getattr(rebuilt, name)), type(getattr(original, name)), name)

    def test_made_exceptions_round_trip(self):
        cases = [
            ("a client error with its last error",
             z2.ClientError("start", z2.Result.SYSTEM_ERROR, "system error", "bind: refused")),
            ("a code this module does not know", z2.ClientError("read", -99, "unknown")),
            ("stopped", z2.Stopped("read", z2.Result.STOPPED, "stopped")),
            ("another ABI", z2.AbiMismatch("/opt/lib/zeva2_roz_ovudid.so.1", 2, 1)),
            ("no library", z2.LibraryError("cannot load the zeva2_roz_ovudid library")),
        ]
        for name, error in cases:
            for way, rebuild in round_trips():
                with self.subTest(f"{name}, {way}"):
                    self.assert_same(error, rebuild(error))

    def test_exceptions_raised_by_a_client_round_trip(self):
        support.require_library()
        raised = []
        polling = z2.Client([z2.Endpoint("127.0.0.1", 9)])
        callback = z2.Client([z2.Endpoint("127.0.0.1", 9)], on_message=lambda *_: None)
        try:
            # Never started: the read reports the stop at once.
            with self.assertRaises(z2.Stopped) as caught:
                polling.read(timeout=0)
            raised.append(("stopped", caught.exception))
            with self.assertRaises(z2.ClientError) as caught:
                callback.read(timeout=0)
            raised.append(("wrong delivery mode", caught.exception))
        finally:
            polling.close()
            callback.close()
        with self.assertRaises(z2.LibraryError) as caught:
            z2.load_library("/nonexistent/zeva2_roz_ovudid.so.1")
        raised.append(("no library at the path", caught.exception))
        self.assertEqual(raised[1][1].code, z2.Result.WRONG_DELIVERY_MODE)
        for name, error in raised:
            for way, rebuild in round_trips():
                with self.subTest(f"{name}, {way}"):
                    self.assert_same(error, rebuild(error))

    def test_an_abi_mismatch_is_no_errno(self):
        # OSError would take three arguments for errno, strerror and filename.
        error = pickle.loads(pickle.dumps(z2.AbiMismatch("/lib/x.so", 2, 1)))
        self.assertEqual((error.errno, error.strerror, error.filename), (None, None, None))
        self.assertEqual(str(error), "/lib/x.so implements ABI 2, but this module was written"
                                     " for ABI 1")


if __name__ == "__main__":
    unittest.main()
