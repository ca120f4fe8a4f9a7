// SPDX-License-Identifier: Apache-2.0
// The message ring (records back to back in one byte ring) against boost::lockfree::spsc_queue
// of a fixed 1024-byte element, one producer and one consumer thread, in the same binary and
// run. Both hold 16384 messages, the library's default ring. Rows:
//  - MessageRing/sleeping: the ring as the library drives it: a side that finds the ring empty
//    or full sleeps in wait_for_data / wait_for_space, and the other side wakes it.
//  - MessageRing/spinning: the same ring, but both sides spin (pause, then yield) like the
//    boost rows, which separates the cost of the hand-off from the cost of sleeping.
//  - SpscQueue/spinning: boost's queue; the producer builds the message in a local element and
//    push() copies all 1024 bytes, the consumer reads it in place with consume_one().
// The payload (100 or 1000 bytes) is written by the producer and copied out by the consumer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "messages/message_ring.hpp"
#include "runtime/clock.hpp"

#if __has_include(<boost/lockfree/spsc_queue.hpp>)
#include <boost/lockfree/spsc_queue.hpp>
#define Z2_HAVE_BOOST_SPSC 1
#endif

namespace {

constexpr std::uint32_t kCapacity = 16384;

inline void keep(const void* p) {
  benchmark::DoNotOptimize(p);
}

inline void relax(int& spins) {
  if (++spins < 64) {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  } else {
    spins = 0;
    std::this_thread::yield();
  }
}

// Ends the consumer once it has taken everything the producer sent.
struct Finish {
  std::atomic<std::uint64_t> total{~std::uint64_t{0}};
  bool reached(std::uint64_t consumed) const {
    return consumed >= total.load(std::memory_order_acquire);
  }
};

void fill_source(unsigned char* source) {
  for (std::uint32_t i = 0; i < Z2_EZOVEV_MAX_PAYLOAD; ++i)
    source[i] = static_cast<unsigned char>(i);
}

// kBatch 1: every message is published on its own (commit, wake_consumer, pop_slot).
// kBatch 64: the way the frame receiver and the delivery thread drive the ring: messages are
// staged and published 64 at a time (and always before the producer waits).
template <std::uint64_t kBatch, bool kSleeping>
void BM_MessageRing(benchmark::State& state) {
  const auto payload = static_cast<std::uint32_t>(state.range(0));
  zeva2::MessageRing ring(kCapacity);
  std::atomic<bool> running{true};
  Finish finish;
  std::thread consumer([&] {
    alignas(64) unsigned char out[1024];
    std::uint64_t consumed = 0;
    int spins = 0;
    for (;;) {
      const zeva2::MessageSlot* slot = ring.peek_slot();
      if (slot == nullptr) {
        if (finish.reached(consumed)) break;
        if constexpr (kSleeping) {
          ring.wait_for_data(running, zeva2::MonotonicClock::now() + std::chrono::milliseconds(50));
        } else {
          relax(spins);
        }
        continue;
      }
      std::memcpy(out, slot->data(), slot->length);
      keep(out);
      ring.pop_slot();
      ++consumed;
    }
  });

  alignas(64) unsigned char source[Z2_EZOVEV_MAX_PAYLOAD];
  fill_source(source);
  const auto publish = [&ring] {
    if (ring.publish_staged() != 0 && kSleeping) ring.wake_consumer();
  };
  int spins = 0;
  for (auto _ : state) {
    zeva2::MessageSlot* slot = ring.reserve_slot(payload);
    if (slot == nullptr) {
      publish();  // the consumer can only free what it can see
      do {
        if constexpr (kSleeping) {
          ring.wait_for_space(running, zeva2::MonotonicClock::now() + std::chrono::milliseconds(5));
        } else {
          relax(spins);
        }
        slot = ring.reserve_slot(payload);
      } while (slot == nullptr);
    }
    std::memcpy(slot->data(), source, payload);
    if (ring.stage(payload) == kBatch) publish();
  }
  publish();
  finish.total.store(static_cast<std::uint64_t>(state.iterations()), std::memory_order_release);
  ring.wake_all();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload));
}

BENCHMARK_TEMPLATE(BM_MessageRing, 64, true)
    ->Name("MessageRing/batch64/sleeping")
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_MessageRing, 1, true)
    ->Name("MessageRing/each/sleeping")
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_MessageRing, 64, false)
    ->Name("MessageRing/batch64/spinning")
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_MessageRing, 1, false)
    ->Name("MessageRing/each/spinning")
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime();

#if defined(Z2_HAVE_BOOST_SPSC)
// A fixed 1024-byte element, one cache-line-aligned slot per message.
struct alignas(64) Element {
  std::uint32_t length;
  unsigned char data[1020];
};

void BM_SpscQueue(benchmark::State& state) {
  const auto payload = static_cast<std::uint32_t>(state.range(0));
  boost::lockfree::spsc_queue<Element> queue(kCapacity);
  Finish finish;
  std::thread consumer([&] {
    alignas(64) unsigned char out[1024];
    std::uint64_t consumed = 0;
    int spins = 0;
    const auto take = [&](const Element& slot) {
      std::memcpy(out, slot.data, slot.length);
      keep(out);
    };
    for (;;) {
      if (queue.consume_one(take)) {
        ++consumed;
        continue;
      }
      if (finish.reached(consumed)) break;
      relax(spins);
    }
  });

  Element element;
  element.length = payload;
  alignas(64) unsigned char source[Z2_EZOVEV_MAX_PAYLOAD];
  fill_source(source);
  int spins = 0;
  for (auto _ : state) {
    std::memcpy(element.data, source, payload);
    while (!queue.push(element)) relax(spins);
  }
  finish.total.store(static_cast<std::uint64_t>(state.iterations()), std::memory_order_release);
  consumer.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload));
}

BENCHMARK(BM_SpscQueue)->Name("SpscQueue/each/spinning")->Arg(100)->Arg(1000)->UseRealTime();
#endif

}  // namespace
