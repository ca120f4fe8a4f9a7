# SPDX-License-Identifier: Apache-2.0
"""Configuration and read arguments are refused before the library sees them, with the field,
its value and what it may be; and the module refuses exactly what the library refuses."""

import inspect
import math
import os
import subprocess
import tempfile
import unittest
from decimal import Decimal
from fractions import Fraction

import support
import zeva2_roz_ovudid as z2
from zeva2_roz_ovudid.validation import TUNING, check_client, check_read

HOST = "127.0.0.1"
MIB = 1048576


def endpoint(**changed):
    """An Endpoint with the attributes `changed` after construction, the way a user may
    change them (the constructor would refuse the bad values itself)."""
    made = z2.Endpoint(HOST, 9)
    for name, value in changed.items():
        setattr(made, name, value)
    return made


def growing_token(size):
    """An Endpoint whose bytearray token grows after construction to `size` bytes."""
    token = bytearray()
    made = z2.Endpoint(HOST, 9, token=token)
    token.extend(bytes(size))
    return made


def two(first=None, second=None):
    return [first or endpoint(), second or endpoint()]


PORT_RANGE = "it must be 1 to 65535"

# (name, endpoints, tuning, callbacks, the client ids or (exception, message))
CLIENT_CASES = [
    # Accepted, with the ids the client uses.
    ("one endpoint takes id 1", [endpoint()], {}, {}, (1,)),
    ("ids default to the position + 1", [endpoint(), endpoint(), endpoint()], {}, {},
     (1, 2, 3)),
    ("a given id and a default one", [endpoint(client_id=1), endpoint()], {}, {}, (1, 2)),
    ("the extreme ids", [endpoint(client_id=0), endpoint(client_id=4294967295)], {}, {},
     (0, 4294967295)),
    ("every range at its lower end", [endpoint(port=1, host="h")],
     dict(queue_capacity_messages=1, queue_full_policy=0, receive_chunk_bytes=4096,
          socket_receive_buffer_bytes=1, connect_timeout_ms=1, token_send_timeout_ms=1,
          poll_interval_ms=1, reconnect_initial_delay_ms=1, reconnect_max_delay_ms=1,
          stable_connection_ms=0, keepalive_idle_ms=1, keepalive_interval_ms=1,
          keepalive_probe_count=1), {}, (1,)),
    ("every range at its upper end", [endpoint(port=65535, host="h" * 255)],
     dict(queue_full_policy=z2.QueueFullPolicy.DISCONNECT, receive_chunk_bytes=4194304,
          socket_receive_buffer_bytes=2147483647, connect_timeout_ms=2147483647,
          token_send_timeout_ms=2147483647, poll_interval_ms=2147483647,
          reconnect_initial_delay_ms=2147483647, reconnect_max_delay_ms=2147483647,
          stable_connection_ms=2147483647, keepalive_idle_ms=86400000,
          keepalive_interval_ms=86400000, keepalive_probe_count=255), {}, (1,)),
    ("a host of 255 bytes in UTF-8", [endpoint(host="é" * 127 + "a")], {}, {}, (1,)),
    ("a token of 1 MiB", [growing_token(MIB)], {}, {}, (1,)),
    ("the largest ring", [endpoint()], dict(queue_capacity_messages=MIB), {}, (1,)),
    ("the longest delay equal to the first", [endpoint()],
     dict(reconnect_initial_delay_ms=700, reconnect_max_delay_ms=700), {}, (1,)),
    ("callables and None", [endpoint()], {},
     dict(on_message=print, on_state=None, on_log=lambda *_: None), (1,)),

    # The endpoint list.
    ("no endpoint", [], {}, {},
     (ValueError, "endpoints has 0 entries; it must have 1 to 3")),
    ("four endpoints", [endpoint() for _ in range(4)], {}, {},
     (ValueError, "endpoints has 4 entries; it must have 1 to 3")),
    ("one Endpoint, not a list", endpoint(), {}, {},
     (TypeError, "endpoints is an Endpoint; it must be a list of 1 to 3 Endpoint")),
    ("a host string in the list", [HOST], {}, {},
     (TypeError, "endpoints[0] is a str; it must be an Endpoint")),

    # Each tuning value, just outside its range.
    ("empty ring", [endpoint()], dict(queue_capacity_messages=0), {},
     (ValueError, "queue_capacity_messages is 0; it must be 1 to 1048576")),
    ("ring too large", [endpoint()], dict(queue_capacity_messages=MIB + 1), {},
     (ValueError, "queue_capacity_messages is 1048577; it must be 1 to 1048576")),
    ("unknown policy", [endpoint()], dict(queue_full_policy=3), {},
     (ValueError, "queue_full_policy is 3; it must be 0 to 2"
                  " (QueueFullPolicy.BLOCK, DROP or DISCONNECT)")),
    ("chunk too small", [endpoint()], dict(receive_chunk_bytes=4095), {},
     (ValueError, "receive_chunk_bytes is 4095; it must be 4096 to 4194304")),
    ("chunk too large", [endpoint()], dict(receive_chunk_bytes=4194305), {},
     (ValueError, "receive_chunk_bytes is 4194305; it must be 4096 to 4194304")),
    ("no socket buffer", [endpoint()], dict(socket_receive_buffer_bytes=0), {},
     (ValueError, "socket_receive_buffer_bytes is 0; it must be 1 to 2147483647")),
    ("negative socket buffer", [endpoint()], dict(socket_receive_buffer_bytes=-1), {},
     (ValueError, "socket_receive_buffer_bytes is -1; it must be 1 to 2147483647")),
    ("socket buffer past 31 bits", [endpoint()], dict(socket_receive_buffer_bytes=2**31), {},
     (ValueError, "socket_receive_buffer_bytes is 2147483648; it must be 1 to 2147483647")),
    ("no connect time", [endpoint()], dict(connect_timeout_ms=0), {},
     (ValueError, "connect_timeout_ms is 0; it must be 1 to 2147483647")),
    ("connect time past 31 bits", [endpoint()], dict(connect_timeout_ms=2**31), {},
     (ValueError, "connect_timeout_ms is 2147483648; it must be 1 to 2147483647")),
    ("no token time", [endpoint()], dict(token_send_timeout_ms=0), {},
     (ValueError, "token_send_timeout_ms is 0; it must be 1 to 2147483647")),
    ("no poll interval", [endpoint()], dict(poll_interval_ms=0), {},
     (ValueError, "poll_interval_ms is 0; it must be 1 to 2147483647")),
    ("no first delay", [endpoint()], dict(reconnect_initial_delay_ms=0), {},
     (ValueError, "reconnect_initial_delay_ms is 0; it must be 1 to 2147483647")),
    ("longest delay below the first", [endpoint()], dict(reconnect_max_delay_ms=99), {},
     (ValueError, "reconnect_max_delay_ms is 99; it must be"
                  " reconnect_initial_delay_ms (100) to 2147483647")),
    ("first delay above the default longest", [endpoint()],
     dict(reconnect_initial_delay_ms=5000), {},
     (ValueError, "reconnect_max_delay_ms is 3000; it must be"
                  " reconnect_initial_delay_ms (5000) to 2147483647")),
    ("longest delay past 31 bits", [endpoint()], dict(reconnect_max_delay_ms=2**31), {},
     (ValueError, "reconnect_max_delay_ms is 2147483648; it must be"
                  " reconnect_initial_delay_ms (100) to 2147483647")),
    ("negative stable time", [endpoint()], dict(stable_connection_ms=-1), {},
     (ValueError, "stable_connection_ms is -1; it must be 0 to 2147483647")),
    ("stable time past 31 bits", [endpoint()], dict(stable_connection_ms=2**31), {},
     (ValueError, "stable_connection_ms is 2147483648; it must be 0 to 2147483647")),
    ("keep-alive idle past a day", [endpoint()], dict(keepalive_idle_ms=86400001), {},
     (ValueError, "keepalive_idle_ms is 86400001; it must be 1 to 86400000")),
    ("no keep-alive interval", [endpoint()], dict(keepalive_interval_ms=0), {},
     (ValueError, "keepalive_interval_ms is 0; it must be 1 to 86400000")),
    ("no keep-alive probe", [endpoint()], dict(keepalive_probe_count=0), {},
     (ValueError, "keepalive_probe_count is 0; it must be 1 to 255")),
    ("too many keep-alive probes", [endpoint()], dict(keepalive_probe_count=256), {},
     (ValueError, "keepalive_probe_count is 256; it must be 1 to 255")),
    ("a float ring size", [endpoint()], dict(queue_capacity_messages=1024.0), {},
     (TypeError, "queue_capacity_messages is 1024.0 (a float); it must be an int from"
                 " 1 to 1048576")),
    ("a bool for a count", [endpoint()], dict(keepalive_probe_count=True), {},
     (TypeError, "keepalive_probe_count is True (a bool); it must be an int from 1 to 255")),
    ("a policy by name", [endpoint()], dict(queue_full_policy="drop"), {},
     (TypeError, "queue_full_policy is 'drop' (a str); it must be an int from 0 to 2"
                 " (QueueFullPolicy.BLOCK, DROP or DISCONNECT)")),
    ("an unknown keyword", [endpoint()], dict(queue_size=10), {},
     (TypeError, "unknown configuration keyword queue_size; the known ones are "
                 + ", ".join(field.name for field in TUNING))),

    # Each endpoint field.
    ("an empty host", [endpoint(host="")], {}, {},
     (ValueError, "endpoints[0].host is ''; it must be 1 to 255 bytes in UTF-8")),
    ("a host of 256 bytes", [endpoint(host="h" * 256)], {}, {},
     (ValueError, "endpoints[0].host is 256 bytes long; it must be 1 to 255 bytes in UTF-8")),
    ("a host of 128 characters and 256 bytes", [endpoint(host="é" * 128)], {}, {},
     (ValueError, "endpoints[0].host is 256 bytes long; it must be 1 to 255 bytes in UTF-8")),
    ("a host with a NUL", [endpoint(host="127.0.0.1\0evil")], {}, {},
     (ValueError, "endpoints[0].host is '127.0.0.1\\x00evil'; it must not contain a NUL"
                  " character")),
    ("a host that is not text", [endpoint(host=b"127.0.0.1")], {}, {},
     (TypeError, "endpoints[0].host is b'127.0.0.1' (a bytes); it must be a str")),
    ("a host with a lone surrogate", [endpoint(host="h\udc80")], {}, {},
     (ValueError, "endpoints[0].host is 'h\\udc80'; it must be encodable as UTF-8")),
    ("port 0 of the second endpoint", two(second=endpoint(port=0)), {}, {},
     (ValueError, f"endpoints[1].port is 0; {PORT_RANGE}")),
    ("port past 16 bits", [endpoint(port=70000)], {}, {},
     (ValueError, f"endpoints[0].port is 70000; {PORT_RANGE}")),
    ("a port as text", [endpoint(port="9000")], {}, {},
     (TypeError, "endpoints[0].port is '9000' (a str); it must be an int from 1 to 65535")),
    ("a bool port", [endpoint(port=True)], {}, {},
     (TypeError, "endpoints[0].port is True (a bool); it must be an int from 1 to 65535")),
    ("a token grown past 1 MiB", [endpoint(), growing_token(MIB + 1)], {}, {},
     (ValueError, "endpoints[1].token is 1048577 bytes long; it must be at most 1048576 bytes"
                  " (1 MiB)")),
    ("a negative id", [endpoint(client_id=-1)], {}, {},
     (ValueError, "endpoints[0].client_id is -1; it must be 0 to 4294967295")),
    ("an id past 32 bits", [endpoint(client_id=2**32 + 1)], {}, {},
     (ValueError, "endpoints[0].client_id is 4294967297; it must be 0 to 4294967295")),
    ("an id as text", [endpoint(client_id="1")], {}, {},
     (TypeError, "endpoints[0].client_id is '1' (a str); it must be an int from 0 to"
                 " 4294967295")),
    ("two given ids alike", [endpoint(client_id=1), endpoint(client_id=1)], {}, {},
     (ValueError, "endpoints[1].client_id is 1, the same as endpoints[0].client_id; every"
                  " endpoint needs its own")),
    ("a given id equal to a default one", [endpoint(), endpoint(client_id=1)], {}, {},
     (ValueError, "endpoints[1].client_id is 1, the same as endpoints[0].client_id (its"
                  " position + 1, as it sets none); every endpoint needs its own")),
    ("a default id equal to a given one", [endpoint(client_id=2), endpoint()], {}, {},
     (ValueError, "endpoints[1].client_id is 2 (its position + 1, as it sets none), the same"
                  " as endpoints[0].client_id; every endpoint needs its own")),
    ("the third repeats the first", [endpoint(client_id=7), endpoint(client_id=8),
                                     endpoint(client_id=7)], {}, {},
     (ValueError, "endpoints[2].client_id is 7, the same as endpoints[0].client_id; every"
                  " endpoint needs its own")),
    ("the third repeats the second", [endpoint(client_id=7), endpoint(client_id=8),
                                      endpoint(client_id=8)], {}, {},
     (ValueError, "endpoints[2].client_id is 8, the same as endpoints[1].client_id; every"
                  " endpoint needs its own")),

    # Callbacks.
    ("a number as on_message", [endpoint()], {}, dict(on_message=42),
     (TypeError, "on_message is 42 (an int); it must be a callable or None")),
    ("a string as on_state", [endpoint()], {}, dict(on_state="print"),
     (TypeError, "on_state is 'print' (a str); it must be a callable or None")),
    ("a number as on_log", [endpoint()], {}, dict(on_log=0),
     (TypeError, "on_log is 0 (an int); it must be a callable or None")),

    # Several faults: the first one the library would find is named.
    ("the count before the ring", [endpoint() for _ in range(4)],
     dict(queue_capacity_messages=0), {},
     (ValueError, "endpoints has 4 entries; it must have 1 to 3")),
    ("the ring before a port", [endpoint(port=0)], dict(queue_capacity_messages=0), {},
     (ValueError, "queue_capacity_messages is 0; it must be 1 to 1048576")),
    ("every lower bound of a time before an upper bound", [endpoint()],
     dict(connect_timeout_ms=2**31, keepalive_probe_count=0), {},
     (ValueError, "keepalive_probe_count is 0; it must be 1 to 255")),
    ("the first endpoint before the second", two(endpoint(port=0), endpoint(host="")), {}, {},
     (ValueError, f"endpoints[0].port is 0; {PORT_RANGE}")),
    ("the host before the port", [endpoint(host="", port=0)], {}, {},
     (ValueError, "endpoints[0].host is ''; it must be 1 to 255 bytes in UTF-8")),
    ("a field before a duplicate id", [endpoint(client_id=1), endpoint(client_id=1, port=0)],
     {}, {}, (ValueError, f"endpoints[1].port is 0; {PORT_RANGE}")),
]

# The record's order of the tuning values, which the C program below reads.
RECORD_ORDER = ("queue_capacity_messages", "queue_full_policy", "receive_chunk_bytes",
                "socket_receive_buffer_bytes", "connect_timeout_ms", "token_send_timeout_ms",
                "poll_interval_ms", "reconnect_initial_delay_ms", "reconnect_max_delay_ms",
                "stable_connection_ms", "keepalive_idle_ms", "keepalive_interval_ms",
                "keepalive_probe_count")

# Reads one configuration a line (count, then per endpoint host length, port, token length
# and id, then the thirteen tuning values) and prints what z2_ezovev_create returns.
CREATE_PROGRAM = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "zeva2_roz_ovudid.h"

int main(void) {
  unsigned count;
  while (scanf("%u", &count) == 1) {
    z2_ezovev_endpoint_config endpoints[4];
    char* hosts[4] = {0};
    unsigned char* tokens[4] = {0};
    for (unsigned i = 0; i < count; ++i) {
      unsigned long host_length, port, token_length, id;
      if (scanf("%lu %lu %lu %lu", &host_length, &port, &token_length, &id) != 4) return 2;
      z2_ezovev_endpoint_config_init(&endpoints[i]);
      hosts[i] = calloc(host_length + 1, 1);
      memset(hosts[i], 'h', host_length);
      tokens[i] = calloc(token_length + 1, 1);
      endpoints[i].host = hosts[i];
      endpoints[i].port = (uint16_t)port;
      endpoints[i].token = tokens[i];
      endpoints[i].token_length = (uint32_t)token_length;
      endpoints[i].client_id = (uint32_t)id;
    }
    long long v[13];
    for (int k = 0; k < 13; ++k) {
      if (scanf("%lld", &v[k]) != 1) return 2;
    }
    z2_ezovev_config config;
    z2_ezovev_config_init(&config);
    config.queue_capacity_messages = (uint32_t)v[0];
    config.queue_full_policy = (uint32_t)v[1];
    config.receive_chunk_bytes = (uint32_t)v[2];
    config.socket_receive_buffer_bytes = (int32_t)v[3];
    config.connect_timeout_ms = (uint32_t)v[4];
    config.token_send_timeout_ms = (uint32_t)v[5];
    config.poll_interval_ms = (uint32_t)v[6];
    config.reconnect_initial_delay_ms = (uint32_t)v[7];
    config.reconnect_max_delay_ms = (uint32_t)v[8];
    config.stable_connection_ms = (uint32_t)v[9];
    config.keepalive_idle_ms = (uint32_t)v[10];
    config.keepalive_interval_ms = (uint32_t)v[11];
    config.keepalive_probe_count = (uint32_t)v[12];
    config.endpoints = endpoints;
    config.endpoint_count = count;
    z2_ezovev* handle = NULL;
    int result = z2_ezovev_create(&config, &handle);
    if (result == 0 && z2_ezovev_destroy(handle) != 0) return 3;
    printf("%d\n", result);
    fflush(stdout);
    for (unsigned i = 0; i < count; ++i) {
      free(hosts[i]);
      free(tokens[i]);
    }
  }
  return 0;
}
"""


def record_line(endpoints, tuning):
    """The case as the C program's input line, or None when a value has no C form (a wrong
    type, a number its field cannot hold): those are the module's own refusals."""
    if not isinstance(endpoints, list) or not all(isinstance(e, z2.Endpoint) for e in endpoints):
        return None
    if set(tuning) - set(RECORD_ORDER):
        return None
    numbers = [len(endpoints)]
    for index, e in enumerate(endpoints):
        client_id = index + 1 if e.client_id is None else e.client_id
        if not isinstance(e.host, str) or "\0" in e.host:
            return None
        try:
            host_length = len(e.host.encode("utf-8"))
        except UnicodeEncodeError:
            return None
        values = [host_length, e.port, memoryview(e.token).nbytes, client_id]
        if not all(type(v) is int for v in values) or not 0 <= e.port <= 65535 \
                or not 0 <= client_id <= 0xFFFFFFFF:
            return None
        numbers += values
    defaults = {field.name: field.default for field in TUNING}
    for name in RECORD_ORDER:
        value = tuning.get(name, defaults[name])
        low, high = (-2**31, 2**31 - 1) if name == "socket_receive_buffer_bytes" else (0, 2**32 - 1)
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            return None
        numbers.append(int(value))
    return " ".join(map(str, numbers))


# Prints the values z2_ezovev_config_init gives, in the record's order.
DEFAULTS_PROGRAM = r"""
#include <stdio.h>
#include "zeva2_roz_ovudid.h"

int main(void) {
  z2_ezovev_config c;
  z2_ezovev_config_init(&c);
  printf("%u %u %u %d %u %u %u %u %u %u %u %u %u\n", c.queue_capacity_messages,
         c.queue_full_policy, c.receive_chunk_bytes, c.socket_receive_buffer_bytes,
         c.connect_timeout_ms, c.token_send_timeout_ms, c.poll_interval_ms,
         c.reconnect_initial_delay_ms, c.reconnect_max_delay_ms, c.stable_connection_ms,
         c.keepalive_idle_ms, c.keepalive_interval_ms, c.keepalive_probe_count);
  return 0;
}
"""


def run_against_library(source, text_input=""):
    """Compiles `source` against the built library and runs it; returns its standard output."""
    library = os.path.abspath(support.LIBRARY)
    with tempfile.TemporaryDirectory() as directory:
        program = os.path.join(directory, "program")
        support.compile_c(source, program, "-L", os.path.dirname(library),
                          f"-l:{os.path.basename(library)}",
                          f"-Wl,-rpath,{os.path.dirname(library)}")
        # The sanitizer runtime of a sanitizer build must come first in the program too.
        result = subprocess.run([program], input=text_input, capture_output=True, text=True,
                                timeout=120, env=support.child_environment(keep_preload=True))
    if result.returncode != 0:
        raise AssertionError(f"the program failed ({result.returncode}): {result.stderr}")
    return result.stdout


class ClientConfigurationTest(unittest.TestCase):
    def test_each_fault_is_named_with_its_value_and_range(self):
        for name, endpoints, tuning, callbacks, expected in CLIENT_CASES:
            with self.subTest(name):
                if isinstance(expected[0], int):
                    self.assertEqual(check_client(endpoints, tuning, **callbacks), expected)
                    continue
                kind, message = expected
                with self.assertRaises(kind) as caught:
                    check_client(endpoints, tuning, **callbacks)
                self.assertIs(type(caught.exception), kind)
                self.assertEqual(str(caught.exception), message)

    def test_the_library_refuses_exactly_what_the_module_refuses(self):
        support.require_library()
        lines, verdicts, names = [], [], []
        for name, endpoints, tuning, callbacks, expected in CLIENT_CASES:
            line = record_line(endpoints, tuning)
            if line is None or callbacks:
                continue
            try:
                check_client(endpoints, tuning)
            except ValueError:
                verdicts.append(z2.Result.INVALID_ARGUMENT)
            else:
                verdicts.append(z2.Result.OK)
            lines.append(line)
            names.append(name)
        # The comparison must not dwindle to nothing through record_line.
        self.assertLessEqual({"four endpoints", "port 0 of the second endpoint",
                              "a given id equal to a default one", "a token grown past 1 MiB",
                              "longest delay below the first", "every range at its upper end"},
                             set(names))
        output = run_against_library(CREATE_PROGRAM, "\n".join(lines) + "\n")
        answers = [int(answer) for answer in output.split()]
        self.assertEqual(len(answers), len(lines))
        for name, verdict, answer in zip(names, verdicts, answers):
            with self.subTest(name):
                self.assertEqual(answer, verdict)

    def test_the_defaults_are_the_library_defaults(self):
        support.require_library()
        defaults = {field.name: field.default for field in TUNING}
        self.assertEqual(run_against_library(DEFAULTS_PROGRAM).split(),
                         [str(defaults[name]) for name in RECORD_ORDER])


class EndpointTest(unittest.TestCase):
    def test_bad_fields_are_refused_where_they_are_written(self):
        cases = [
            ("an empty host", ("", 9), {}, ValueError, "host is ''; it must be 1 to 255 bytes"
                                                       " in UTF-8"),
            ("a host as bytes", (b"127.0.0.1", 9), {}, TypeError,
             "host is b'127.0.0.1' (a bytes); it must be a str"),
            ("port 0", (HOST, 0), {}, ValueError, f"port is 0; {PORT_RANGE}"),
            ("port 65536", (HOST, 65536), {}, ValueError, f"port is 65536; {PORT_RANGE}"),
            ("a float port", (HOST, 9.0), {}, TypeError,
             "port is 9.0 (a float); it must be an int from 1 to 65535"),
            ("a text token", (HOST, 9), dict(token="s3cret"), TypeError,
             "token is a str; it must be a bytes-like object (bytes, bytearray, memoryview)"),
            ("a token past 1 MiB", (HOST, 9), dict(token=bytes(MIB + 1)), ValueError,
             "token is 1048577 bytes long; it must be at most 1048576 bytes (1 MiB)"),
            ("an id past 32 bits", (HOST, 9), dict(client_id=2**32), ValueError,
             "client_id is 4294967296; it must be 0 to 4294967295"),
            ("a bool id", (HOST, 9), dict(client_id=False), TypeError,
             "client_id is False (a bool); it must be an int from 0 to 4294967295"),
        ]
        for name, arguments, keywords, kind, message in cases:
            with self.subTest(name):
                with self.assertRaises(kind) as caught:
                    z2.Endpoint(*arguments, **keywords)
                self.assertEqual(str(caught.exception), message)

    def test_the_text_token_is_not_shown_even_when_refused(self):
        with self.assertRaises(TypeError) as caught:
            z2.Endpoint(HOST, 9, token="s3cret-text")
        self.assertNotIn("s3cret", str(caught.exception))


# (name, client ids, client_id, timeout, (id, timeout in ms) or (exception, message))
ONE = (5,)
THREE = (1, 2, 3)
SECONDS = "it must be 0 to 4294967.294 seconds, or None to wait without a deadline"
READ_CASES = [
    ("the only endpoint, waiting for ever", ONE, None, None, (5, z2.constants.WAIT_FOREVER)),
    ("one of three", THREE, 2, 0, (2, 0)),
    ("whole seconds", ONE, 5, 3, (5, 3000)),
    ("a fraction of a second rounds up", ONE, None, 0.0005, (5, 1)),
    ("a positive timeout never becomes 0", ONE, None, 1e-12, (5, 1)),
    ("7 ms stays 7 ms", ONE, None, 0.007, (5, 7)),
    ("1.0001 s waits 1001 ms", ONE, None, 1.0001, (5, 1001)),
    ("a Fraction", ONE, None, Fraction(1, 3), (5, 334)),
    ("a Decimal", ONE, None, Decimal("0.0071"), (5, 8)),
    ("an infinite Decimal", ONE, None, Decimal("Infinity"), (5, z2.constants.WAIT_FOREVER)),
    ("a negative Decimal", ONE, None, Decimal("-0.5"),
     (ValueError, f"timeout is -0.5; {SECONDS}")),
    ("half a microsecond rounds to even", ONE, None, 0.0000025, (5, 1)),
    ("the longest wait in whole seconds", ONE, None, 4294967, (5, 4294967000)),
    ("a second past it", ONE, None, 4294968, (ValueError, f"timeout is 4294968; {SECONDS}")),
    ("negative zero", ONE, None, -0.0, (5, 0)),
    ("infinity waits for ever", ONE, None, math.inf, (5, z2.constants.WAIT_FOREVER)),
    ("the longest finite wait", ONE, None, 4294967.294, (5, 4294967294)),
    ("an id the client has not", THREE, 4, None,
     (ValueError, "client_id is 4; it must be one of the client's endpoints: 1, 2, 3")),
    ("an id that only its low 32 bits match", (1,), 2**32 + 1, None,
     (ValueError, "client_id is 4294967297; it must be one of the client's endpoints: 1")),
    ("no id with three endpoints", THREE, None, 0,
     (TypeError, "client_id is needed: the client has 3 endpoints (1, 2, 3)")),
    ("a timeout in the place of the id", ONE, 0.5, None,
     (TypeError, "client_id is 0.5 (a float); it must be an int or None")),
    ("a bool id", (1,), True, None,
     (TypeError, "client_id is True (a bool); it must be an int or None")),
    ("a negative timeout", ONE, None, -1, (ValueError, f"timeout is -1; {SECONDS}")),
    ("a tiny negative timeout", ONE, None, -1e-9, (ValueError, f"timeout is -1e-09; {SECONDS}")),
    ("a NaN timeout", ONE, None, math.nan, (ValueError, f"timeout is nan; {SECONDS}")),
    ("minus infinity", ONE, None, -math.inf, (ValueError, f"timeout is -inf; {SECONDS}")),
    ("a millisecond past the longest wait", ONE, None, 4294967.295,
     (ValueError, f"timeout is 4294967.295; {SECONDS}")),
    ("a huge integer", ONE, None, 10**30, (ValueError, f"timeout is {10**30}; {SECONDS}")),
    ("a timeout as text", ONE, None, "1",
     (TypeError, "timeout is '1' (a str); it must be a number of seconds (4294967.294 at"
                 " most), or None to wait without a deadline")),
    ("a bool timeout", ONE, None, False,
     (TypeError, "timeout is False (a bool); it must be a number of seconds (4294967.294 at"
                 " most), or None to wait without a deadline")),
]


class TuningTypesTest(unittest.TestCase):
    def test_the_typed_keywords_are_the_checked_ones(self):
        # A type checker reads TuningOptions, the checks read TUNING: they name the same fields.
        from zeva2_roz_ovudid.validation import TuningOptions
        self.assertEqual(list(TuningOptions.__annotations__), [field.name for field in TUNING])


class ReadArgumentsTest(unittest.TestCase):
    def test_the_core_converts_a_timeout_as_the_python_checks_do(self):
        # The compiled core takes the usual timeouts itself and leaves the rest to check_read.
        from zeva2_roz_ovudid import _native
        timeouts = [case[3] for case in READ_CASES] + [
            0, 1, 0.0, 0.001, 0.0015, 0.0025, 2.5e-7, 5e-7, 0.1 + 0.2, 1e-300, 123.456789,
            4294967.2935, 4294967.2945, 2**63, 1.5e300, True]
        taken = 0
        for timeout in timeouts:
            with self.subTest(timeout=timeout):
                fast = _native.fast_timeout(timeout)
                if fast is None:
                    continue
                taken += 1
                expected = check_read((1,), None, timeout)[1]
                self.assertEqual(fast, -1 if expected == z2.constants.WAIT_FOREVER else expected)
        self.assertGreater(taken, 10)

    def test_each_argument_is_checked_and_the_timeout_converted(self):
        for name, ids, client_id, timeout, expected in READ_CASES:
            with self.subTest(name):
                if isinstance(expected[0], int):
                    result = check_read(ids, client_id, timeout)
                    self.assertEqual(result, expected)
                    self.assertTrue(all(type(value) is int for value in result))
                    continue
                kind, message = expected
                with self.assertRaises(kind) as caught:
                    check_read(ids, client_id, timeout)
                self.assertIs(type(caught.exception), kind)
                self.assertEqual(str(caught.exception), message)


def checking_client():
    """True once the Client takes read()'s arguments by keyword only, the form in which it
    checks them with this module; until then the tests through the Client wait for it."""
    parameters = inspect.signature(z2.Client.read).parameters
    return all(parameters[name].kind is inspect.Parameter.KEYWORD_ONLY
               for name in ("client_id", "timeout") if name in parameters)


@unittest.skipUnless(checking_client(), "this Client does not check its arguments yet")
class ThroughTheClientTest(unittest.TestCase):
    """The same faults as a user meets them, through a real Client."""

    @classmethod
    def setUpClass(cls):
        support.require_library()

    def test_a_bad_configuration_is_named_before_the_library_sees_it(self):
        cases = [
            ("port 0", lambda: z2.Client([endpoint(), endpoint(port=0)]), ValueError,
             f"endpoints[1].port is 0; {PORT_RANGE}"),
            ("duplicate ids", lambda: z2.Client([endpoint(), endpoint(client_id=1)]),
             ValueError, "endpoints[1].client_id is 1, the same as endpoints[0].client_id"),
            ("an empty ring", lambda: z2.Client([endpoint()], queue_capacity_messages=0),
             ValueError, "queue_capacity_messages is 0; it must be 1 to 1048576"),
            ("a number as callback", lambda: z2.Client([endpoint()], on_message=42), TypeError,
             "on_message is 42 (an int); it must be a callable or None"),
            ("four endpoints", lambda: z2.Client([endpoint() for _ in range(4)]), ValueError,
             "endpoints has 4 entries; it must have 1 to 3"),
        ]
        for name, make, kind, message in cases:
            with self.subTest(name):
                with self.assertRaises(kind) as caught:
                    make()
                self.assertIn(message, str(caught.exception))

    def test_the_default_ids_start_at_1(self):
        client = z2.Client([endpoint(client_id=1), endpoint()])
        try:
            self.assertEqual(client.client_ids, (1, 2))
        finally:
            client.close()

    def test_read_takes_its_arguments_by_keyword_and_checks_them(self):
        client = z2.Client([endpoint(client_id=3), endpoint(client_id=4)])
        try:
            cases = [
                ("a timeout by position", lambda: client.read(0.5), TypeError),
                ("an id by position", lambda: client.read(3), TypeError),
                ("an id past 32 bits", lambda: client.read(client_id=2**32 + 3, timeout=0),
                 ValueError),
                ("a negative timeout", lambda: client.read(client_id=3, timeout=-1), ValueError),
                ("no id with two endpoints", lambda: client.read(timeout=0), TypeError),
            ]
            for name, call, kind in cases:
                with self.subTest(name):
                    self.assertRaises(kind, call)
            # Not started: nothing is queued, so a valid read reports the stop at once.
            with self.assertRaises(z2.Stopped):
                client.read(client_id=4, timeout=0)
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main()
