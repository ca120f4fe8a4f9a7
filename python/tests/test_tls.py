# SPDX-License-Identifier: Apache-2.0
"""TLS endpoints against z2-serve --tls-cert, with certificates made for the run by the openssl
command: verified streams, refusals as the state callback sees them, the checks of Tls, and
the refusal of a TLS endpoint by a library without TLS."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import support
import zeva2_roz_ovudid as z2

TOKEN = b"tls-\x00-5b2e90c1d4"
FRAMES = 400
CERTS = {}
_directory = None


def setUpModule():
    global _directory
    support.require_library()
    if shutil.which("openssl") is None:
        raise unittest.SkipTest("no openssl command to make certificates")
    _directory = tempfile.TemporaryDirectory()
    script = os.path.join(support.SOURCE_DIR, "tests", "tls", "make_certificates.sh")
    made = subprocess.run(["bash", script, _directory.name], capture_output=True,
                          env=support.child_environment(), timeout=120, check=False)
    if made.returncode != 0:
        raise unittest.SkipTest(f"the openssl command made no certificates: {made.stderr!r}")
    for name in os.listdir(_directory.name):
        if name.endswith((".pem", ".key")):
            CERTS[name] = os.path.join(_directory.name, name)
    if not z2.load_library().has_tls:
        raise unittest.SkipTest("the library has no TLS")


def tearDownModule():
    if _directory is not None:
        _directory.cleanup()


def read(name):
    with open(CERTS[name], "rb") as handle:
        return handle.read()


def serve(*arguments, cert="server"):
    return support.Serve("--tls-cert", CERTS[f"{cert}.pem"], "--tls-key",
                         CERTS["selfsigned.key" if cert == "selfsigned" else "server.key"],
                         *arguments, token=TOKEN)


def spki_sha256(name):
    der = subprocess.run(["openssl", "x509", "-in", CERTS[name], "-noout", "-pubkey"],
                         capture_output=True, check=True, timeout=30).stdout
    spki = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=der,
                          capture_output=True, check=True, timeout=30).stdout
    return hashlib.sha256(spki).digest()


class StateRecorder:
    """An on_state callback that keeps every change and wakes a waiter."""

    def __init__(self):
        self.changes = []
        self.changed = threading.Condition()

    def __call__(self, client_id, state, code):
        with self.changed:
            self.changes.append((state, code))
            self.changed.notify_all()

    def wait_for(self, condition, timeout=30):
        with self.changed:
            return self.changed.wait_for(lambda: condition(self.changes), timeout)


class VerifiedStreamTest(unittest.TestCase):
    def test_every_frame_arrives_over_a_verified_session(self):
        # PEM as bytes, str, bytearray and memoryview alike; the pin of the real server key.
        cases = [
            ("bytes CA, polling", z2.Tls(ca_pem=read("ca.pem")), ()),
            ("str CA, pinned", z2.Tls(ca_pem=read("ca.pem").decode(),
                                      pin_sha256=spki_sha256("server.pem")), ()),
            ("client certificate", z2.Tls(ca_pem=memoryview(read("ca.pem")),
                                          cert_pem=read("client.pem").decode(),
                                          key_pem=bytearray(read("client.key"))),
             ("--tls-client-ca", CERTS["ca.pem"])),
            ("IP address as server_name", z2.Tls(ca_pem=read("ca.pem"),
                                                 server_name="127.0.0.1"), ()),
        ]
        for name, tls, extra in cases:
            with self.subTest(name), serve("--count", str(FRAMES), "--rate", "20000",
                                           *extra) as server:
                host = "127.0.0.1" if tls.server_name else "localhost"
                endpoint = z2.Endpoint(host, server.ports[0], token=TOKEN, tls=tls)
                with z2.Client([endpoint], on_log=None,
                               queue_full_policy=z2.QueueFullPolicy.BLOCK) as client:
                    received = []
                    while len(received) < FRAMES:
                        batch = client.read_batch(timeout=30)
                        self.assertTrue(batch, f"stalled after {len(received)} frames")
                        received += batch
                    stats = client.stats()
                self.assertEqual(support.sequences(received), list(range(FRAMES)))
                self.assertEqual(stats.messages_received, FRAMES)
            if isinstance(tls.key_pem, bytearray):
                tls.key_pem[:] = bytes(len(tls.key_pem))  # the caller's own copy, cleared

    def test_callback_mode_receives_the_stream(self):
        received = []
        done = threading.Event()

        def on_message(client_id, data):
            received.append(data)
            if len(received) == FRAMES:
                done.set()

        with serve("--count", str(FRAMES), "--rate", "20000") as server:
            endpoint = z2.Endpoint("localhost", server.ports[0], token=TOKEN,
                                   tls=z2.Tls(ca_pem=read("ca.pem")))
            with z2.Client([endpoint], on_message=on_message, on_log=None,
                           queue_full_policy=z2.QueueFullPolicy.BLOCK):
                self.assertTrue(done.wait(30), f"{len(received)} of {FRAMES} frames")
        self.assertEqual(support.sequences(received), list(range(FRAMES)))


class RefusalTest(unittest.TestCase):
    def test_a_failed_check_disconnects_with_the_tls_code_and_says_why(self):
        cases = [
            ("unknown CA", {"ca_pem": read("rogue-ca.pem")}, "server",
             "certificate verify failed"),
            ("wrong name", {"ca_pem": read("ca.pem"), "server_name": "other.test"}, "server",
             "hostname mismatch"),
            ("expired", {"ca_pem": read("ca.pem")}, "expired", "certificate has expired"),
            ("self-signed", {"ca_pem": read("ca.pem")}, "selfsigned",
             "certificate verify failed"),
            ("pin mismatch", {"ca_pem": read("ca.pem"), "pin_sha256": bytes(32)}, "server",
             "certificate pin mismatch"),
        ]
        for name, fields, cert, reason in cases:
            with self.subTest(name), serve(cert=cert) as server:
                states = StateRecorder()
                endpoint = z2.Endpoint("localhost", server.ports[0], token=TOKEN,
                                       tls=z2.Tls(**fields))
                with z2.Client([endpoint], on_state=states, on_log=None) as client:
                    self.assertTrue(states.wait_for(
                        lambda changes: (z2.State.DISCONNECTED, z2.TLS_FAILED) in changes))
                    self.assertNotIn((z2.State.CONNECTED, 0), states.changes)
                    last_error = client.last_error
                self.assertIn("TLS handshake with localhost", last_error)
                self.assertIn(reason, last_error)
                self.assertEqual(z2.TLS_FAILED, -106)

    def test_a_bad_pem_is_refused_at_create_with_the_field_named(self):
        key = read("client.key")
        broken = key.replace(b"\n", b"\n!", 3)
        endpoint = z2.Endpoint("localhost", 1, token=TOKEN, tls=z2.Tls(
            ca_pem=read("ca.pem"), cert_pem=read("client.pem"), key_pem=broken))
        with self.assertRaises(z2.ClientError) as raised:
            z2.Client([endpoint], on_log=None)
        error = raised.exception
        self.assertEqual(error.operation, "create")
        self.assertEqual(error.code, z2.Result.INVALID_ARGUMENT)
        self.assertTrue(error.last_error.startswith("endpoints[0].tls.key_pem"), error.last_error)
        for text in (str(error), repr(error)):
            self.assertNotIn(broken[40:80].decode(), text)


class TlsChecksTest(unittest.TestCase):
    PEM = "-----BEGIN CERTIFICATE-----\nnot checked here\n-----END CERTIFICATE-----\n"

    def test_bad_fields_are_named(self):
        cases = [
            ({"ca_pem": None}, ValueError, "tls.ca_pem is None; it is needed unless"),
            ({"ca_pem": 5}, TypeError, "tls.ca_pem is an int; it must be a str or a bytes-like"),
            ({"ca_pem": b"x" * (z2.constants.MAX_PEM_BYTES + 1)}, ValueError,
             "tls.ca_pem is 4194305 bytes long; it must be at most 4194304"),
            ({"system_trust": 1}, TypeError, "tls.system_trust is 1 (an int); it must be a bool"),
            ({"ca_pem": self.PEM, "server_name": ""}, ValueError, "tls.server_name is ''"),
            ({"ca_pem": self.PEM, "server_name": "a" * 256}, ValueError,
             "tls.server_name is 256 bytes long"),
            ({"ca_pem": self.PEM, "cert_pem": self.PEM}, ValueError,
             "tls.key_pem is None; cert_pem needs it"),
            ({"ca_pem": self.PEM, "key_pem": "secret-key-text"}, ValueError,
             "tls.cert_pem is None; key_pem needs it"),
            ({"ca_pem": self.PEM, "pin_sha256": bytes(31)}, ValueError,
             "tls.pin_sha256 must be 32 bytes, not 31"),
            ({"ca_pem": self.PEM, "pin_sha256": "00" * 32}, TypeError,
             "tls.pin_sha256 is a str; it must be 32 bytes"),
        ]
        for fields, kind, text in cases:
            with self.subTest(fields=sorted(fields)):
                with self.assertRaises(kind) as raised:
                    z2.Tls(**fields)
                self.assertIn(text, str(raised.exception))
                self.assertNotIn("secret-key-text", str(raised.exception))

    def test_system_trust_needs_no_ca_and_repr_shows_sizes_only(self):
        tls = z2.Tls(system_trust=True, cert_pem=self.PEM, key_pem=b"secret-key-text")
        self.assertNotIn("secret", repr(tls))
        self.assertIn("key_pem=<15 bytes>", repr(tls))
        endpoint = z2.Endpoint("localhost", 9, tls=tls)
        self.assertIn("tls=Tls(", repr(endpoint))
        with self.assertRaises(TypeError):
            z2.Endpoint("localhost", 9, tls="tls")

    def test_a_client_checks_the_tls_of_every_endpoint_again(self):
        good = z2.Endpoint("localhost", 9, tls=z2.Tls(ca_pem=self.PEM))
        changed = z2.Endpoint("localhost", 10, tls=z2.Tls(ca_pem=self.PEM))
        changed.tls.pin_sha256 = b"short"
        with self.assertRaisesRegex(ValueError,
                                    r"^endpoints\[1\]\.tls\.pin_sha256 must be 32 bytes"):
            z2.Client([good, changed], on_log=None)


class OlderLibraryTest(unittest.TestCase):
    def test_a_library_without_tls_refuses_a_tls_endpoint_only(self):
        library = z2.Library(support.LIBRARY)
        library.native._forget_tls()  # as a 1.0 library, which lacks both functions
        self.assertFalse(library.has_tls)
        endpoint = z2.Endpoint("localhost", 9, tls=z2.Tls(ca_pem=TlsChecksTest.PEM))
        with self.assertRaisesRegex(RuntimeError, "older than 1.1 and has no TLS"):
            z2.Client([endpoint], library=library, on_log=None)
        with z2.Client([z2.Endpoint("localhost", 9)], library=library, on_log=None):
            pass


if __name__ == "__main__":
    unittest.main()
