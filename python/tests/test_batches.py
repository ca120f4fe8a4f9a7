# SPDX-License-Identifier: Apache-2.0
"""Messages taken out of the ring in batches: order, what a batch keeps, and back-pressure."""

import threading
import time
import unittest

import support
import zeva2_roz_ovudid as z2

FRAMES = 3000


def setUpModule():
    support.require_library()


class PollingBatchTest(unittest.TestCase):
    def test_every_way_of_reading_hands_out_each_message_once_in_order(self):
        # Mixed on purpose: each way takes from what the one before left in the batch.
        with support.Serve("--count", str(FRAMES), "--size", "16-1000") as serve:
            with support.serve_client(serve, queue_capacity_messages=128) as client:
                received = []
                while len(received) < FRAMES:
                    step = len(received) % 4
                    if step == 0:
                        received.append(client.read(timeout=30))
                    elif step == 1:
                        batch = client.read_batch(max_messages=7, timeout=30)
                        self.assertTrue(1 <= len(batch) <= 7)
                        received += batch
                    elif step == 2:
                        for message in client:
                            received.append(message)
                            if len(received) % 13 == 0 or len(received) == FRAMES:
                                break  # the rest of the batch stays for the next read
                    else:
                        received += client.read_batch(timeout=30)
                self.assertEqual(support.sequences(received), list(range(FRAMES)))
                self.assertEqual(client.read_batch(timeout=0.05), [])
                self.assertIsNone(client.read(timeout=0))
            self.assertEqual(client.stats().messages_delivered, FRAMES)

    def test_a_batch_waits_for_its_first_message_only(self):
        with support.Serve("--count", "5") as serve:
            with support.serve_client(serve) as client:
                self.assertTrue(support.wait_until(
                    lambda: client.stats().messages_enqueued == 5))
                started = time.monotonic()
                self.assertEqual(support.sequences(client.read_batch(timeout=30)), [0, 1, 2, 3, 4])
                self.assertLess(time.monotonic() - started, 10)
                started = time.monotonic()
                self.assertEqual(client.read_batch(timeout=0.2), [])
                self.assertGreaterEqual(time.monotonic() - started, 0.2)
                client.stop()
                with self.assertRaises(z2.Stopped):
                    client.read_batch(timeout=30)

    def test_readers_on_many_threads_share_the_stream(self):
        with support.Serve("--count", str(FRAMES)) as serve:
            with support.serve_client(serve, queue_capacity_messages=64) as client:
                taken = [[] for _ in range(4)]

                def reader(index):
                    while sum(map(len, taken)) < FRAMES:
                        if index % 2:
                            taken[index] += client.read_batch(max_messages=5, timeout=0.05)
                        else:
                            message = client.read(timeout=0.05)
                            if message is not None:
                                taken[index].append(message)

                threads = [threading.Thread(target=reader, args=(i,)) for i in range(4)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join(60)
                self.assertFalse(any(thread.is_alive() for thread in threads))
            for messages in taken:
                self.assertEqual(support.sequences(messages), sorted(support.sequences(messages)))
            self.assertEqual(sorted(support.sequences(m for ms in taken for m in ms)), list(range(FRAMES)))

    def test_bad_batch_sizes_are_named(self):
        with support.Serve("--count", "1") as serve:
            with support.serve_client(serve) as client:
                for value, error in ((0, ValueError), (-1, ValueError), (1.5, TypeError),
                                     (True, TypeError)):
                    with self.subTest(value=value):
                        with self.assertRaisesRegex(error, "max_messages"):
                            client.read_batch(max_messages=value, timeout=0)


class CallbackBatchTest(unittest.TestCase):
    """The library's delivery thread waits while its endpoint's batch is full or being
    handed out, so a slow on_message reaches the library's queue-full policy."""

    def slow_run(self, policy):
        received = {}
        done = threading.Event()

        def on_message(client_id, data):
            messages = received.setdefault(client_id, [])
            messages.append(data)
            if len(messages) <= 300:
                time.sleep(0.0005)  # a slow consumer for a while: the rings fill
            if sum(map(len, received.values())) >= 2 * FRAMES:
                done.set()

        with support.Serve("--count", str(FRAMES), listeners=2) as serve:
            with support.serve_client(serve, on_message=on_message, queue_capacity_messages=16,
                           queue_full_policy=policy) as client:
                if policy == z2.QueueFullPolicy.BLOCK:
                    self.assertTrue(done.wait(60))
                else:
                    # Everything is in, and what left the ring has reached on_message: the
                    # close hands out nothing more.
                    self.assertTrue(support.wait_until(lambda: all(
                        s.messages_received == FRAMES for s in client.all_stats()) and sum(
                        s.messages_delivered for s in client.all_stats()) == sum(
                        map(len, received.values())), 60))
            return received, client.all_stats()

    def test_block_delivers_everything_in_order_and_the_ring_filled(self):
        received, stats = self.slow_run(z2.QueueFullPolicy.BLOCK)
        for s in stats:
            self.assertEqual(support.sequences(received[s.client_id]), list(range(FRAMES)))
            self.assertGreater(s.queue_full_events, 0)
            self.assertEqual(s.messages_dropped, 0)

    def test_drop_keeps_the_order_of_what_it_keeps(self):
        received, stats = self.slow_run(z2.QueueFullPolicy.DROP)
        for s in stats:
            got = support.sequences(received.get(s.client_id, []))
            self.assertEqual(got, sorted(set(got)))
            self.assertGreater(s.messages_dropped, 0)
            self.assertLessEqual(s.messages_delivered + s.messages_dropped, FRAMES)
            # What left the ring reached on_message.
            self.assertEqual(len(got), s.messages_delivered)


if __name__ == "__main__":
    unittest.main()
