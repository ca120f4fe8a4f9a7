# SPDX-License-Identifier: Apache-2.0
"""Reads that await, of a polling client and of one made with asyncio=True: in order, bounded
by their timeout, ended by a close, a cancelled task loses no message, and many clients on one
loop cost no thread of the module's own."""

import asyncio
import os
import threading
import time
import unittest

import support
import zeva2_roz_ovudid as z2

FRAMES = 2000

# Each test runs for a polling client and for one made for asyncio.
MODES = [("polling", {}), ("asyncio", dict(asyncio=True))]


def os_threads():
    return len(os.listdir("/proc/self/task"))


def setUpModule():
    support.require_library()


class AsyncReadTest(unittest.TestCase):
    def test_async_for_aread_and_aread_batch_share_one_ordered_stream(self):
        async def main(client):
            received = [await client.aread(timeout=30)]
            received += await client.aread_batch(max_messages=10, timeout=30)
            threads = threading.active_count()
            async for message in client.messages():
                received.append(message)
                if len(received) == FRAMES // 2:
                    break
            # One waiter thread at most, never one per message.
            self.assertLessEqual(threading.active_count(), threads + 1)
            async for message in client.messages():
                received.append(message)
                if len(received) == FRAMES:
                    client.stop()  # what is queued is still handed out, then the loop ends
            return received

        for mode, options in MODES:
            with self.subTest(mode), support.Serve("--count", str(FRAMES), "--rate",
                                                   "20000") as serve:
                with support.serve_client(serve, queue_capacity_messages=64, **options) as client:
                    received = asyncio.run(main(client))
                self.assertEqual(support.sequences(received), list(range(FRAMES)))

    def test_a_timeout_ends_the_wait_and_the_loop_keeps_running(self):
        async def main(client):
            ticks = 0

            async def ticker():
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.01)
                    ticks += 1

            task = asyncio.create_task(ticker())
            started = time.monotonic()
            self.assertIsNone(await client.aread(timeout=0.3))
            self.assertEqual(await client.aread_batch(timeout=0.2), [])
            elapsed = time.monotonic() - started
            task.cancel()
            return elapsed, ticks

        for mode, options in MODES:
            # A server that waits for another token: nothing ever arrives.
            with self.subTest(mode), support.Serve(token=b"another") as serve:
                with support.serve_client(serve, **options) as client:
                    elapsed, ticks = asyncio.run(main(client))
                self.assertGreaterEqual(elapsed, 0.5)
                self.assertLess(elapsed, 20)
                self.assertGreater(ticks, 5)  # the waits never blocked the loop

    def test_cancelled_reads_lose_no_message(self):
        async def main(client):
            received = []
            while len(received) < FRAMES:
                try:
                    # Most of these are cancelled while they wait for or just got a batch.
                    received.append(await asyncio.wait_for(client.aread(), 0.002))
                except asyncio.TimeoutError:
                    pass
            return received

        for mode, options in MODES:
            with self.subTest(mode), support.Serve("--count", str(FRAMES), "--rate",
                                                   "4000") as serve:
                with support.serve_client(serve, **options) as client:
                    received = asyncio.run(main(client))
                self.assertEqual(support.sequences(received), list(range(FRAMES)))

    def test_a_close_from_another_thread_ends_async_for(self):
        for mode, options in MODES:
            with self.subTest(mode):
                self.close_from_another_thread(options)

    def close_from_another_thread(self, options):
        closer = threading.Thread()

        async def main(client):
            nonlocal closer
            count = 0
            async for _ in client.messages():
                count += 1
                if count == 100:
                    closer = threading.Thread(target=client.close)
                    closer.start()
            return count

        with support.Serve("--rate", "1000") as serve:
            client = support.serve_client(serve, **options)
            client.start()
            count = asyncio.run(main(client))
            closer.join(30)  # the loop may end before the close has returned
        self.assertGreaterEqual(count, 100)
        self.assertFalse(closer.is_alive())
        self.assertTrue(client.closed)
        with self.assertRaises(z2.Stopped):
            asyncio.run(client.aread(timeout=1))


class ManyClientsTest(unittest.TestCase):
    def test_clients_made_for_asyncio_start_no_thread_of_the_modules_own(self):
        clients = 20

        async def main(group):
            peak = 0

            async def drain(client, counts):
                nonlocal peak
                async for _ in client.messages():
                    counts[client] = counts.get(client, 0) + 1
                    peak = max(peak, os_threads())
                    if counts[client] == 50:
                        return

            counts = {}
            tasks = [asyncio.create_task(drain(client, counts)) for client in group]
            await asyncio.wait_for(asyncio.gather(*tasks), 60)
            return peak, counts

        with support.Serve("--rate", "200") as serve:
            for mode, options in MODES:
                with self.subTest(mode):
                    before = os_threads()
                    group = [support.serve_client(serve, **options) for _ in range(clients)]
                    for client in group:
                        client.start()
                    try:
                        # Each client's own library threads: network, delivery and events.
                        library_threads = os_threads() - before
                        threads, counts = asyncio.run(main(group))
                    finally:
                        for client in group:
                            client.close()
                    self.assertEqual(sorted(counts.values()), [50] * clients)
                    if options:
                        self.assertLessEqual(threads - before, library_threads + 2)
                    else:
                        # A polling client waits on a thread per awaited endpoint (most of
                        # them at once, at the peak).
                        self.assertGreater(threads - before, library_threads + clients // 2)


class StopWithFullBuffersTest(unittest.TestCase):
    def test_a_stop_returns_and_keeps_every_buffered_message(self):
        # Nobody awaits: both buffers fill and the library's delivery thread waits for room
        # when the stop comes, from the thread that would otherwise collect.
        with support.Serve("--count", "5000") as serve:
            client = support.serve_client(serve, asyncio=True)
            try:
                client.start()
                # Both batch buffers full: the delivery thread has handed over two batches and
                # holds (or is about to take) the next message; the ring holds the rest.
                self.assertTrue(support.wait_until(
                    lambda: client.stats().messages_delivered >= 2 * z2.client.BATCH_MESSAGES
                    and client.stats().queue_depth > 1000))
                stopper = threading.Thread(target=client.stop)
                stopper.start()
                stopper.join(60)
                self.assertFalse(stopper.is_alive(), "stop() did not return")

                async def drain():
                    return [message async for message in client.messages()]

                received = support.sequences(asyncio.run(drain()))
                # Two full batches, and the message the delivery thread held when the stop came
                # after it had taken one, in order: nothing handed over is lost.
                self.assertIn(len(received), (2 * z2.client.BATCH_MESSAGES,
                                              2 * z2.client.BATCH_MESSAGES + 1))
                self.assertEqual(received, list(range(len(received))))
            finally:
                client.close()


if __name__ == "__main__":
    unittest.main()
