// SPDX-License-Identifier: Apache-2.0
// Throughput of the message ring between two threads: the benchmark thread produces 100-byte
// messages the way the network thread does, a second thread consumes them the way the delivery
// thread does, each sleeping in its ring wait when the ring is empty or full.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "messages/message_ring.hpp"

namespace {

using zeva2::MessageRing;
using zeva2::MessageSlot;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kCapacity = 16384;  // the default queue_capacity_messages
constexpr std::uint32_t kPayload = 100;

void BM_RingOneProducerOneConsumer(benchmark::State& state) {
  MessageRing ring(kCapacity);
  std::atomic<bool> running{true};
  std::atomic<bool> producing{true};
  std::atomic<std::uint64_t> consumed{0};

  std::thread consumer([&] {
    std::array<unsigned char, kPayload> copy{};
    std::uint64_t count = 0;
    std::uint64_t checksum = 0;
    for (;;) {
      const MessageSlot* slot = ring.peek_slot();
      if (slot == nullptr) {
        if (!producing.load(std::memory_order_acquire) && ring.peek_slot() == nullptr) break;
        ring.wait_for_data(running, Clock::now() + std::chrono::milliseconds(50));
        continue;
      }
      // What the application gets: the payload, read once.
      std::memcpy(copy.data(), slot->data(), slot->length);
      checksum += copy[0];
      ring.pop_slot();
      ++count;
    }
    benchmark::DoNotOptimize(checksum);
    consumed.store(count, std::memory_order_release);
  });

  std::array<unsigned char, kPayload> payload{};
  std::uint64_t produced = 0;
  for (auto _ : state) {
    MessageSlot* slot = ring.reserve_slot(kPayload);
    while (slot == nullptr) {
      ring.wait_for_space(running, Clock::now() + std::chrono::milliseconds(5));
      slot = ring.reserve_slot(kPayload);
    }
    payload[0] = static_cast<unsigned char>(produced);
    std::memcpy(slot->data(), payload.data(), kPayload);
    ring.stage(kPayload);
    ring.publish_staged();
    ring.wake_consumer();
    ++produced;
  }
  // The clock stops with the last message published; at most one ring's worth is consumed
  // after it, a negligible share of a run.
  producing.store(false, std::memory_order_release);
  ring.wake_all();
  consumer.join();

  if (consumed.load(std::memory_order_acquire) != produced) {
    state.SkipWithError("the consumer lost messages");
  }
  state.counters["messages_per_second"] =
      benchmark::Counter(static_cast<double>(produced), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(produced) * kPayload);
}

BENCHMARK(BM_RingOneProducerOneConsumer)->UseRealTime()->MinTime(1.0);

}  // namespace
