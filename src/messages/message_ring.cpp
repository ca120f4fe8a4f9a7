// SPDX-License-Identifier: Apache-2.0
#include "messages/message_ring.hpp"

#include <cassert>
#include <cstddef>
#include <new>

namespace zeva2 {

namespace {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

MessageRing::MessageRing(std::uint32_t capacity)
    : pops_to_check(space_batch(capacity)),
      // Uninitialised: the pages stay untouched until a message lands in them.
      bytes(static_cast<unsigned char*>(
          ::operator new (static_cast<std::size_t>((std::uint64_t{capacity} + 2) * kMessageSpan),
                          std::align_val_t{kCacheLine}))),
      byte_size((std::uint64_t{capacity} + 2) * kMessageSpan),
      capacity_messages(capacity),
      batch(space_batch(capacity)) {
  // At least one message; creation validates the size.
  assert(capacity >= 1 && capacity < (std::uint32_t{1} << 31));
  check_layout();
}

MessageRing::~MessageRing() {
  ::operator delete (bytes, std::align_val_t{kCacheLine});
}

// Layout checks of a class that is not standard-layout; GCC and Clang both give the offsets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
void MessageRing::check_layout() {
  // Producer-written, consumer-written and each side's own fields never share a cache line.
  static_assert(offsetof(MessageRing, read_count) % kCacheLine == 0);
  static_assert(offsetof(MessageRing, write_count) == offsetof(MessageRing, read_count) + 64);
  static_assert(offsetof(MessageRing, cached_read_count) ==
                offsetof(MessageRing, write_count) + 64);
  static_assert(offsetof(MessageRing, cached_write_count) ==
                offsetof(MessageRing, cached_read_count) + 64);
  static_assert(offsetof(MessageRing, bytes) == offsetof(MessageRing, cached_write_count) + 64);
  static_assert(offsetof(MessageRing, batch) < offsetof(MessageRing, bytes) + 64);
  static_assert(offsetof(MessageRing, consumer_waiting) == offsetof(MessageRing, bytes) + 64);
  // Every record header lands 8-byte aligned, and a line-end marker always fits in its line.
  static_assert(kLargestRecord % alignof(MessageSlot) == 0 && kLargestRecord % 8 == 0);
  static_assert(kCacheLine % sizeof(MessageSlot) == 0 && kMessageSpan % kCacheLine == 0);
}
#pragma GCC diagnostic pop

std::uint64_t MessageRing::reset() noexcept {
  const std::uint64_t discarded = depth();
  cached_read_count = 0;
  written = 0;
  staged_count = 0;
  write_offset = 0;
  reserved_offset = 0;
  reserved_length = 0;
  cached_write_count = 0;
  taken = 0;
  read_offset = 0;
  pops_to_check = batch;
  consumer_wait.reset();
  producer_wait.reset();
  read_count.store(0, std::memory_order_relaxed);
  write_count.store(0, std::memory_order_release);
  return discarded;
}

template <typename Woken>
void MessageRing::park(WakeWord& word, std::atomic<bool>& waiting, std::optional<Deadline> deadline,
                       Woken woken) noexcept {
  for (;;) {
    // In this order: the word before the announcement before the test (see the class comment).
    const std::uint32_t seen = word.load();
    waiting.store(true, std::memory_order_seq_cst);
    if (woken() || !word.wait(seen, deadline)) break;
  }
  waiting.store(false, std::memory_order_relaxed);
}

template <typename Woken>
bool MessageRing::spin_then_park(WaitStrategy& strategy, WakeWord& word, std::atomic<bool>& waiting,
                                 std::optional<Deadline> deadline, Woken woken) noexcept {
  if (woken()) return true;
  const Deadline started = MonotonicClock::now();
  Deadline spin_end = started + strategy.spin_budget();
  if (deadline && *deadline < spin_end) spin_end = *deadline;
  bool parked = false;
  while (!woken()) {
    for (int i = 0; i < 16; ++i) cpu_relax();
    if (MonotonicClock::now() >= spin_end) {
      parked = true;
      park(word, waiting, deadline, woken);
      break;
    }
  }
  strategy.record(MonotonicClock::now() - started, parked);
  return woken();
}

void MessageRing::wait_for_data(const std::atomic<bool>& running,
                                std::optional<Deadline> deadline) {
  spin_then_park(consumer_wait, data_word, consumer_waiting, deadline,
                 [&] { return !running.load(std::memory_order_seq_cst) || depth() != 0; });
}

// A consumer that drains a full ring frees one record at a time; the producer waits for a batch,
// spinning first like the consumer does, so that a fast consumer costs it no wake-up at all.
bool MessageRing::wait_for_space(const std::atomic<bool>& running, Deadline deadline) {
  assert(staged_count == 0);
  const std::uint64_t target = space_target();
  bool space = false;
  spin_then_park(producer_wait, space_word, producer_waiting, deadline, [&] {
    space = read_count.load(std::memory_order_seq_cst) >= target;
    return space || !running.load(std::memory_order_seq_cst);
  });
  return space;
}

void MessageRing::wake_all() noexcept {
  data_word.bump_and_wake_all();
  space_word.bump_and_wake_all();
}

}  // namespace zeva2
