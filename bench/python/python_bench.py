#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Messages per second of the Python module's ways of reading, against one z2-serve.

Every row reads from the same z2-serve process (--rate 0, 64-byte payloads), each on a
connection of its own, for --duration seconds, in --rounds rounds; the table gives the best
round of each row and its ratio to the anchor, a plain Python socket reader written as a user
would write it. z2-recv runs against the same server as the native reference. The targets are
reported, never asserted: a busy machine moves the figures, the ratios less so.

    bench/python/python_bench.py --build build-n [--duration 3] [--rounds 2] [--cores 3,4]
"""

import argparse
import asyncio
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import time
import tracemalloc

ANCHOR = "plain Python socket reader"


def plain_socket(port, duration):
    """recv_into a 1 MiB buffer, struct.unpack_from per header, bytes(...) per message."""
    connection = socket.create_connection(("127.0.0.1", port))
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    header = struct.Struct("<I").unpack_from
    have = count = 0
    end = time.monotonic() + duration
    while time.monotonic() < end:
        received = connection.recv_into(view[have:])
        if not received:
            break
        have += received
        offset = 0
        while have - offset >= 4:
            (length,) = header(buffer, offset)
            if have - offset - 4 < length:
                break
            message = bytes(view[offset + 4:offset + 4 + length])
            offset += 4 + length
            count += 1
        del message
        buffer[:have - offset] = buffer[offset:have]
        have -= offset
    connection.close()
    return count


def client(z2, port, **options):
    options.setdefault("queue_full_policy", z2.QueueFullPolicy.BLOCK)
    return z2.Client([z2.Endpoint("127.0.0.1", port)], on_log=None, **options)


def iterate(z2, port, duration, **options):
    count = 0
    with client(z2, port, **options) as c:
        end = time.monotonic() + duration
        for message in c:
            count += 1
            if not count & 0x3FFF and time.monotonic() >= end:
                break
    return count


def iterate_default_policy(z2, port, duration):
    return iterate(z2, port, duration, queue_full_policy=z2.QueueFullPolicy.DISCONNECT)


def read_batch(z2, port, duration):
    count = 0
    with client(z2, port) as c:
        end = time.monotonic() + duration
        while time.monotonic() < end:
            count += len(c.read_batch(timeout=1))
    return count


def read_loop(z2, port, duration):
    count = 0
    with client(z2, port) as c:
        end = time.monotonic() + duration
        while True:
            if c.read(timeout=0) is not None:
                count += 1
                if not count & 0x3FFF and time.monotonic() >= end:
                    break
            elif time.monotonic() >= end:
                break
    return count


def async_for(z2, port, duration):
    async def main(c):
        count = 0
        end = time.monotonic() + duration
        async for message in c.messages():
            count += 1
            if not count & 0x3FFF and time.monotonic() >= end:
                break
        return count

    with client(z2, port) as c:
        return asyncio.run(main(c))


def callback(z2, port, duration):
    counted = [0]

    def on_message(client_id, data):
        counted[0] += 1

    with client(z2, port, on_message=on_message):
        time.sleep(duration)  # the callbacks run meanwhile; this is the measured interval
    return counted[0]


def z2_recv(build, port, duration, poll):
    command = [os.path.join(build, "tools", "z2-recv"), "--duration", str(duration), "--json",
               "--no-events", "--status-interval", "0", "--queue-full", "block",
               f"127.0.0.1:{port}"]
    if poll:
        command.insert(1, "--poll")
    result = subprocess.run(command, capture_output=True, text=True, timeout=duration + 60,
                            check=True)
    return json.loads(result.stdout)["messages_handled"]


def tracemalloc_growth(z2, port, messages):
    """Bytes traced after `messages` messages were read and dropped, less those after a warm-up."""
    with client(z2, port) as c:
        iterator = iter(c)
        for _ in range(20000):
            next(iterator)
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(messages):
            next(iterator)
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
    return after - before


def start_server(build):
    server = subprocess.Popen([os.path.join(build, "tools", "z2-serve"), "--rate", "0",
                               "--size", "64"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    ready, _, _ = select.select([server.stdout], [], [], 20)
    line = server.stdout.readline().decode() if ready else ""
    ports = re.findall(r"\d+", line)
    if not ports:
        server.kill()
        raise SystemExit(f"z2-serve printed {line!r}")
    return server, int(ports[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="a build directory (not a sanitizer one)")
    parser.add_argument("--duration", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--memory-messages", type=int, default=1_000_000)
    parser.add_argument("--cores", help="pin the readers (not the server) to these CPUs, e.g. 3,4")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    os.environ.setdefault("Z2_EZOVEV_LIBRARY", os.path.join(build, "zeva2_roz_ovudid.so.1"))
    sys.path.insert(0, os.path.join(build, "python"))
    import zeva2_roz_ovudid as z2

    server, port = start_server(build)
    if arguments.cores:
        os.sched_setaffinity(0, {int(core) for core in arguments.cores.split(",")})
    duration = arguments.duration
    rows = [
        (ANCHOR, lambda: plain_socket(port, duration)),
        ("`for m in client` (block policy)", lambda: iterate(z2, port, duration)),
        ("`read_batch()` loop", lambda: read_batch(z2, port, duration)),
        ("`read(timeout=0)` loop", lambda: read_loop(z2, port, duration)),
        ("`async for m in client.messages()`", lambda: async_for(z2, port, duration)),
        ("`on_message` callback", lambda: callback(z2, port, duration)),
        ("`for m in client`, default policy", lambda: iterate_default_policy(z2, port, duration)),
        ("z2-recv, callback", lambda: z2_recv(build, port, duration, poll=False)),
        ("z2-recv --poll", lambda: z2_recv(build, port, duration, poll=True)),
    ]
    best = {}
    try:
        for round_ in range(arguments.rounds):
            for name, run in rows:
                started = time.monotonic()
                count = run()
                rate = count / max(time.monotonic() - started, duration)
                best[name] = max(best.get(name, 0.0), rate)
                print(f"round {round_ + 1}: {name}: {rate / 1e6:.3f}M/s", file=sys.stderr)
        growth = tracemalloc_growth(z2, port, arguments.memory_messages)
    finally:
        server.terminate()
        server.wait(20)

    anchor = best[ANCHOR]
    print("| reader | msgs/s | × plain socket reader |")
    print("|---|---:|---:|")
    for name, _ in rows:
        print(f"| {name} | {best[name] / 1e6:.2f}M | {best[name] / anchor:.2f} |")
    print(f"\ntracemalloc growth over {arguments.memory_messages} messages read and dropped:"
          f" {growth} bytes")
    targets = [
        ("iteration >= 2x plain", best["`for m in client` (block policy)"] >= 2 * anchor),
        ("read_batch >= 3x plain", best["`read_batch()` loop"] >= 3 * anchor),
        ("read_batch >= 0.5x z2-recv --poll",
         best["`read_batch()` loop"] >= 0.5 * best["z2-recv --poll"]),
        ("async for >= plain", best["`async for m in client.messages()`"] >= anchor),
        ("callback >= plain", best["`on_message` callback"] >= anchor),
        ("tracemalloc growth < 1 MiB", growth < 1 << 20),
    ]
    print()
    for name, met in targets:
        print(f"- {name}: {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
