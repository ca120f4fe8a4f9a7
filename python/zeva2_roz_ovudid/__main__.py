# SPDX-License-Identifier: Apache-2.0
"""python -m zeva2_roz_ovudid HOST:PORT [HOST:PORT...] [--token-file F] [--count N]

A small receiver for a first try without writing code: it connects to each server, prints one
line per message (its endpoint, its size and its first bytes in hex), and at the end the
statistics of every endpoint. It ends after --count messages, after --duration seconds, or at
Ctrl-C. The token is read from the file as bytes and never printed.
"""

import argparse
import dataclasses
import sys
import time
from typing import Optional

from . import Client, Endpoint, MAX_ENDPOINTS, Stopped

_PREVIEW_BYTES = 16


def _endpoint(text: str) -> tuple[str, int]:
    host, separator, port = text.rpartition(":")
    if not separator or not host or not port.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not HOST:PORT")
    return host, int(port)


def _arguments(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m zeva2_roz_ovudid",
        description="Receive messages from one to three servers and print them.")
    parser.add_argument("servers", nargs="+", type=_endpoint, metavar="HOST:PORT")
    parser.add_argument("--token-file", help="the token's bytes, sent after every connect")
    parser.add_argument("--count", type=int, help="end after this many messages")
    parser.add_argument("--duration", type=float, help="end after this many seconds")
    parser.add_argument("--quiet", action="store_true", help="print the statistics only")
    arguments = parser.parse_args(argv)
    if len(arguments.servers) > MAX_ENDPOINTS:
        parser.error(f"at most {MAX_ENDPOINTS} servers")
    if arguments.count is not None and arguments.count < 1:
        parser.error("--count must be at least 1")
    return arguments


def _line(client_id: int, message: bytes) -> str:
    more = " ..." if len(message) > _PREVIEW_BYTES else ""
    return f"endpoint {client_id}: {len(message)} bytes: {message[:_PREVIEW_BYTES].hex(' ')}{more}"


def main(argv: Optional[list[str]] = None) -> int:
    arguments = _arguments(argv)
    token = b""
    if arguments.token_file:
        with open(arguments.token_file, "rb") as handle:
            token = handle.read()
    endpoints = [Endpoint(host, port, token=token) for host, port in arguments.servers]
    del token
    deadline = None if arguments.duration is None else time.monotonic() + arguments.duration
    received = 0
    client = Client(endpoints)
    try:
        with client:
            while arguments.count is None or received < arguments.count:
                if deadline is not None and time.monotonic() >= deadline:
                    break
                # Whatever is queued on every endpoint; a short wait when there was nothing.
                got = 0
                for client_id in client.client_ids:
                    wanted = None if arguments.count is None else arguments.count - received
                    for message in client.read_batch(client_id=client_id, timeout=0,
                                                     max_messages=wanted or 1024):
                        got += 1
                        received += 1
                        if not arguments.quiet:
                            print(_line(client_id, message), flush=True)
                if not got:
                    client_id = client.client_ids[0]
                    message = client.read(client_id=client_id, timeout=0.05)
                    if message is not None:
                        received += 1
                        if not arguments.quiet:
                            print(_line(client_id, message), flush=True)
    except (KeyboardInterrupt, Stopped):
        pass
    for stats in client.all_stats():
        print(f"endpoint {stats.client_id}:")
        for name, value in dataclasses.asdict(stats).items():
            if name != "client_id":
                print(f"  {name}: {value}")
    print(f"{received} messages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
