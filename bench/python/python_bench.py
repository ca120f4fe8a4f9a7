#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Messages per second of the Python module's ways of reading, against one z2-serve.

Every reader runs in a fresh interpreter of its own (so that two builds of the package can be
compared in one run), on a connection of its own to the same z2-serve process (--rate 0,
64-byte payloads), for --duration seconds. The readers are interleaved within each of --rounds
rounds (at least 5), and each reader's figure is its ratio to the plain Python socket reader
of the same round: the table gives the median ratio and its spread (lowest to highest). z2-recv
runs against the same server as the native reference. The machine's load is printed with the
results: a busy machine moves the figures, the ratios less so.

With --baseline TREE every reader also runs against TREE's build (a build directory, or a
source tree with build-normal or build in it), paired with this build's run in the same round,
in alternating order; the table then adds the median of the paired ratios (this build /
baseline) and a 95 % bootstrap interval. Claim a gain or a loss only where it excludes 1.

Also measured, once per run: read(timeout=0) calls per second with messages waiting and on an
empty ring, and 100 clients at 100 messages/s each (asyncio, one blocking reader thread per
client, callbacks): CPU of the process, its OS threads, and for asyncio the event loop's lag.

    bench/python/python_bench.py --build build-n [--duration 3] [--rounds 5] [--cores 3,4]
        [--baseline ../main/build-n] [--skip-scale]
"""

import argparse
import asyncio
import json
import os
import random
import re
import select
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

ANCHOR = "plain"
READERS = {
    "plain": "plain Python socket reader",
    "iterate": "`for m in client` (block policy)",
    "read_batch": "`read_batch()` loop",
    "read_loop": "`read(timeout=0)` loop",
    "async_for": "`async for`, polling client",
    "async_for_events": "`async for`, client made with asyncio=True",
    "callback": "`on_message` callback",
    "iterate_default": "`for m in client`, default policy",
}

# ----- the readers, each run in a worker interpreter ---------------------------------------


def plain_socket(z2, port, duration):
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


def iterate_default(z2, port, duration):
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


def async_for(z2, port, duration, **options):
    async def main(c):
        count = 0
        end = time.monotonic() + duration
        async for message in c.messages():
            count += 1
            if not count & 0x3FFF and time.monotonic() >= end:
                break
        return count

    with client(z2, port, **options) as c:
        return asyncio.run(main(c))


def async_for_events(z2, port, duration):
    if "asyncio" not in z2.Client.__init__.__code__.co_varnames:
        return None  # a build from before clients made for asyncio
    return async_for(z2, port, duration, asyncio=True)


def callback(z2, port, duration):
    counted = [0]

    def on_message(client_id, data):
        counted[0] += 1

    with client(z2, port, on_message=on_message):
        time.sleep(duration)  # the callbacks run meanwhile; this is the measured interval
    return counted[0]


def read_call_rates(z2, build, calls=1_000_000):
    """read(timeout=0) calls per second: with a ring full of messages, and on an empty one."""
    server, port = start_server(build, "--count", str(calls + 1000), "--size", "16")
    try:
        c = client(z2, port, queue_capacity_messages=1 << 20)
        with c:
            deadline = time.monotonic() + 60
            while c.stats().queue_depth < calls and time.monotonic() < deadline:
                time.sleep(0.05)
            read = c.read
            started = time.perf_counter()
            for _ in range(calls):
                read(timeout=0)
            waiting = calls / (time.perf_counter() - started)
    finally:
        stop_server(server)
    # Port 1 on loopback refuses: the client runs, its ring stays empty.
    with client(z2, 1, reconnect_initial_delay_ms=1000) as c:
        read = c.read
        started = time.perf_counter()
        for _ in range(calls):
            read(timeout=0)
        empty = calls / (time.perf_counter() - started)
    return {"waiting": waiting, "empty": empty}


def tracemalloc_growth(z2, build, messages=1_000_000):
    """Bytes traced after `messages` messages were read and dropped, less those after a warm-up."""
    import tracemalloc
    server, port = start_server(build, "--rate", "0", "--size", "64")
    try:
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
    finally:
        stop_server(server)
    return after - before


def os_threads():
    return len(os.listdir("/proc/self/task"))


def scale(z2, build, mode, clients, rate, duration):
    """CPU of the process per wall second, its OS threads and the loop's lag, for `clients`
    clients of `rate` messages/s each, read as `mode` reads them."""
    server, port = start_server(build, "--rate", str(rate))
    counts = [0] * clients
    stop = threading.Event()
    lag = [0.0]
    try:
        if mode == "callback":
            def on_message_of(index):
                def on_message(client_id, data):
                    counts[index] += 1
                return on_message
            group = [client(z2, port, on_message=on_message_of(i)) for i in range(clients)]
        elif mode == "asyncio":
            if "asyncio" not in z2.Client.__init__.__code__.co_varnames:
                return None
            group = [client(z2, port, asyncio=True) for _ in range(clients)]
        else:
            group = [client(z2, port) for _ in range(clients)]
        for c in group:
            c.start()
        if mode in ("asyncio", "asyncio-polling"):
            async def main():
                async def drain(index, c):
                    async for _ in c.messages():
                        counts[index] += 1

                async def ticker():
                    while True:
                        planned = time.monotonic() + 0.01
                        await asyncio.sleep(0.01)
                        lag[0] = max(lag[0], time.monotonic() - planned)

                tasks = [asyncio.create_task(drain(i, c)) for i, c in enumerate(group)]
                tasks.append(asyncio.create_task(ticker()))
                await asyncio.sleep(1.0)  # connected and flowing
                lag[0] = 0.0
                cpu, wall = time.process_time(), time.monotonic()
                await asyncio.sleep(duration)
                result = (time.process_time() - cpu, time.monotonic() - wall, os_threads())
                for task in tasks:
                    task.cancel()
                await asyncio.gather(*tasks, return_exceptions=True)
                return result

            cpu, wall, threads = asyncio.run(main())
        else:
            readers = []
            if mode == "threads":
                def reader(index, c):
                    try:
                        while not stop.is_set():
                            if c.read(timeout=0.1) is not None:
                                counts[index] += 1
                    except z2.Stopped:
                        pass
                readers = [threading.Thread(target=reader, args=(i, c), daemon=True)
                           for i, c in enumerate(group)]
                for thread in readers:
                    thread.start()
            time.sleep(1.0)
            cpu, wall = time.process_time(), time.monotonic()
            time.sleep(duration)
            cpu, wall, threads = time.process_time() - cpu, time.monotonic() - wall, os_threads()
            stop.set()
            for thread in readers:
                thread.join(10)
        for c in group:
            c.close()
    finally:
        stop_server(server)
    return {"cpu_percent": 100 * cpu / wall, "threads": threads,
            "messages": sum(counts), "loop_lag_ms": lag[0] * 1000 if lag[0] else None}


def worker(arguments):
    build = os.path.abspath(arguments.build)
    os.environ["Z2_EZOVEV_LIBRARY"] = os.path.join(build, "zeva2_roz_ovudid.so.1")
    sys.path.insert(0, os.path.join(build, "python"))
    import zeva2_roz_ovudid as z2

    if arguments.cores:
        os.sched_setaffinity(0, {int(core) for core in arguments.cores.split(",")})
    task = arguments.worker
    if task == "read_rates":
        result = read_call_rates(z2, build)
    elif task == "tracemalloc":
        result = tracemalloc_growth(z2, build)
    elif task.startswith("scale:"):
        _, mode, clients, rate = task.split(":")
        result = scale(z2, build, mode, int(clients), int(rate), arguments.duration)
    else:
        function = {"plain": plain_socket, "iterate": iterate, "read_batch": read_batch,
                    "read_loop": read_loop, "async_for": async_for,
                    "async_for_events": async_for_events, "callback": callback,
                    "iterate_default": iterate_default}[task]
        started = time.monotonic()
        count = function(z2, arguments.port, arguments.duration)
        result = None if count is None else count / max(time.monotonic() - started,
                                                          arguments.duration)
    print(json.dumps(result))


# ----- the coordinator ----------------------------------------------------------------------


def start_server(build, *options):
    server = subprocess.Popen([os.path.join(build, "tools", "z2-serve"), *options],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready, _, _ = select.select([server.stdout], [], [], 20)
    line = server.stdout.readline().decode() if ready else ""
    ports = re.findall(r"\d+", line)
    if not ports:
        server.kill()
        raise SystemExit(f"z2-serve printed {line!r}")
    return server, int(ports[0])


def stop_server(server):
    server.terminate()
    server.wait(20)


def run_worker(build, task, duration, port=0, cores=None):
    command = [sys.executable, os.path.abspath(__file__), "--worker", task, "--build", build,
               "--duration", str(duration), "--port", str(port)]
    if cores:
        command += ["--cores", cores]
    result = subprocess.run(command, capture_output=True, text=True, timeout=duration + 300)
    if result.returncode != 0:
        raise SystemExit(f"{task} on {build} failed:\n{result.stderr}")
    return json.loads(result.stdout.splitlines()[-1])


def z2_recv(build, port, duration, poll):
    command = [os.path.join(build, "tools", "z2-recv"), "--duration", str(duration), "--json",
               "--no-events", "--status-interval", "0", "--queue-full", "block",
               f"127.0.0.1:{port}"]
    if poll:
        command.insert(1, "--poll")
    result = subprocess.run(command, capture_output=True, text=True, timeout=duration + 60,
                            check=True)
    return json.loads(result.stdout)["messages_handled"] / duration


def build_of(tree):
    tree = os.path.abspath(tree)
    for candidate in (tree, os.path.join(tree, "build-normal"), os.path.join(tree, "build")):
        if os.path.exists(os.path.join(candidate, "zeva2_roz_ovudid.so.1")):
            return candidate
    raise SystemExit(f"no build with zeva2_roz_ovudid.so.1 in {tree}")


def bootstrap_median(values, resamples=4000, seed=1):
    """A 95 % percentile interval of the median of `values`."""
    generator = random.Random(seed)
    medians = sorted(statistics.median(generator.choices(values, k=len(values)))
                     for _ in range(resamples))
    return medians[int(0.025 * resamples)], medians[int(0.975 * resamples) - 1]


def load_text():
    one, five, fifteen = os.getloadavg()
    return f"{one:.1f} / {five:.1f} / {fifteen:.1f} (1 / 5 / 15 min) on {os.cpu_count()} CPUs"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="a build directory (not a sanitizer one)")
    parser.add_argument("--baseline", help="another build tree to pair every reader with")
    parser.add_argument("--duration", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cores", help="pin the readers (not the server) to these CPUs, e.g. 3,4")
    parser.add_argument("--skip-scale", action="store_true",
                        help="leave out the read-call rates and the 100-client figures")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, default=0, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        worker(arguments)
        return
    if arguments.rounds < 5:
        parser.error("--rounds must be at least 5: the spread needs them")
    build = build_of(arguments.build)
    baseline = build_of(arguments.baseline) if arguments.baseline else None
    duration, cores = arguments.duration, arguments.cores
    load_before = load_text()

    server, port = start_server(build, "--rate", "0", "--size", "64")
    ratios = {name: [] for name in READERS}  # to the plain reader of the same round
    paired = {name: [] for name in READERS}  # this build / baseline, per round
    rates = {name: [] for name in READERS}
    native = {"z2-recv, callback": [], "z2-recv --poll": []}
    try:
        for round_ in range(arguments.rounds):
            order = list(READERS)
            random.Random(round_).shuffle(order)
            figures, baseline_figures = {}, {}
            for name in order:
                builds = [build] if baseline is None else [build, baseline]
                if round_ % 2:
                    builds.reverse()  # alternating order: neither build always runs first
                for tree in builds:
                    figure = run_worker(tree, name, duration, port, cores)
                    (figures if tree == build else baseline_figures)[name] = figure
                print(f"round {round_ + 1}: {READERS[name]}: "
                      f"{(figures[name] or 0) / 1e6:.3f}M/s", file=sys.stderr)
            for name in READERS:
                if figures.get(name):
                    rates[name].append(figures[name])
                    ratios[name].append(figures[name] / figures[ANCHOR])
                if baseline and figures.get(name) and baseline_figures.get(name):
                    paired[name].append(figures[name] / baseline_figures[name])
            native["z2-recv, callback"].append(z2_recv(build, port, duration, poll=False))
            native["z2-recv --poll"].append(z2_recv(build, port, duration, poll=True))
    finally:
        stop_server(server)

    extra = {}
    if not arguments.skip_scale:
        extra["read_rates"] = run_worker(build, "read_rates", duration, cores=cores)
        extra["tracemalloc"] = run_worker(build, "tracemalloc", duration, cores=cores)
        for mode in ("asyncio", "asyncio-polling", "threads", "callback"):
            extra[mode] = run_worker(build, f"scale:{mode}:100:100", duration)
        if baseline:
            extra["baseline read_rates"] = run_worker(baseline, "read_rates", duration,
                                                       cores=cores)
    load_after = load_text()

    print(f"Machine load: {load_before} before, {load_after} after; {arguments.rounds} rounds"
          f" of {duration:g} s{f', readers pinned to CPUs {cores}' if cores else ''}.\n")
    header = "| reader | median msgs/s | × plain reader: median (lowest–highest) |"
    rule = "|---|---:|---:|"
    if baseline:
        header += " × baseline: median [95 % interval] |"
        rule += "---:|"
    print(header)
    print(rule)
    for name, title in READERS.items():
        if not rates[name]:
            print(f"| {title} | – | – |" + (" – |" if baseline else ""))
            continue
        line = (f"| {title} | {statistics.median(rates[name]) / 1e6:.2f}M |"
                f" {statistics.median(ratios[name]):.2f} ({min(ratios[name]):.2f}–"
                f"{max(ratios[name]):.2f}) |")
        if baseline:
            if paired[name]:
                low, high = bootstrap_median(paired[name])
                line += f" {statistics.median(paired[name]):.3f} [{low:.3f}, {high:.3f}] |"
            else:
                line += " – |"
        print(line)
    for name, figures in native.items():
        print(f"| {name} | {statistics.median(figures) / 1e6:.2f}M | – |" +
              (" – |" if baseline else ""))

    if extra:
        rates_now = extra["read_rates"]
        print(f"\n`read(timeout=0)` calls/s: {rates_now['waiting'] / 1e6:.2f}M with messages"
              f" waiting, {rates_now['empty'] / 1e6:.2f}M on an empty ring", end="")
        if "baseline read_rates" in extra:
            old = extra["baseline read_rates"]
            print(f" (baseline: {old['waiting'] / 1e6:.2f}M and {old['empty'] / 1e6:.2f}M)", end="")
        print(f"\n\ntracemalloc growth over 1000000 messages read and dropped:"
              f" {extra['tracemalloc']} bytes")
        print("\n| 100 clients × 100 msgs/s of 64 B | CPU of the process | OS threads |"
              " loop lag | messages |")
        print("|---|---:|---:|---:|---:|")
        for mode in ("asyncio", "asyncio-polling", "threads", "callback"):
            figure = extra[mode]
            if figure is None:
                continue
            lag = f"{figure['loop_lag_ms']:.1f} ms" if figure["loop_lag_ms"] else "–"
            print(f"| {mode} | {figure['cpu_percent']:.0f} % | {figure['threads']} | {lag} |"
                  f" {figure['messages']} |")

    def median_ratio(name):
        return statistics.median(ratios[name]) if ratios[name] else 0.0

    targets = [
        ("async for (asyncio=True) >= 2x plain", median_ratio("async_for_events") >= 2),
        ("callback >= 2x plain", median_ratio("callback") >= 2),
    ]
    if extra:
        targets += [
            ("read(timeout=0) >= 4M calls/s, messages waiting",
             extra["read_rates"]["waiting"] >= 4e6),
            ("read(timeout=0) >= 4M calls/s, empty ring", extra["read_rates"]["empty"] >= 4e6),
        ]
        if extra["asyncio"] is not None:
            targets.append(("asyncio CPU <= one reader thread per client",
                            extra["asyncio"]["cpu_percent"] <= extra["threads"]["cpu_percent"]))
    print()
    for name, met in targets:
        print(f"- {name}: {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
