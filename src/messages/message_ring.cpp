#include "messages/message_ring.hpp"

#include <cassert>

namespace zeva2 {

namespace {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

MessageRing::MessageRing(std::uint32_t capacity)
    // Default-initialised: the pages stay untouched until a message lands in them.
    : slots(new MessageSlot[static_cast<std::size_t>(capacity) + 1]),
      slot_count(static_cast<std::uint64_t>(capacity) + 1),
      capacity_messages(capacity) {
  // At least one message, and an index that never overflows; creation validates the size.
  assert(capacity >= 1 && capacity < (std::uint32_t{1} << 31));
  check_layout();
}

MessageRing::~MessageRing() {
  delete[] slots;
}

// Layout checks of a class that is not standard-layout; GCC and Clang both give the offsets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
void MessageRing::check_layout() {
  // Producer-written, consumer-written and cached indices never share a cache line.
  static_assert(offsetof(MessageRing, read_index) % kCacheLine == 0);
  static_assert(offsetof(MessageRing, write_index) == offsetof(MessageRing, read_index) + 64);
  static_assert(offsetof(MessageRing, cached_read_index) ==
                offsetof(MessageRing, write_index) + 64);
  static_assert(offsetof(MessageRing, cached_write_index) ==
                offsetof(MessageRing, cached_read_index) + 64);
  static_assert(offsetof(MessageRing, slots) == offsetof(MessageRing, cached_write_index) + 64);
  static_assert(offsetof(MessageRing, capacity_messages) < offsetof(MessageRing, slots) + 64);
  static_assert(offsetof(MessageRing, consumer_waiting) == offsetof(MessageRing, slots) + 64);
}
#pragma GCC diagnostic pop

std::uint64_t MessageRing::reset() noexcept {
  const std::uint64_t discarded = depth();
  cached_read_index = 0;
  staged_index = 0;
  staged_count = 0;
  cached_write_index = 0;
  unchecked_pops = 0;
  read_index.store(0, std::memory_order_relaxed);
  write_index.store(0, std::memory_order_release);
  return discarded;
}

void MessageRing::wait_for_data(const std::atomic<bool>& running,
                                std::optional<Deadline> deadline) {
  // Slots freed by pop_slot_batched() that no waiting producer has been told of yet.
  if (unchecked_pops != 0) release_read_index(read_index.load(std::memory_order_relaxed));
  const auto woken = [&] { return !running.load(std::memory_order_seq_cst) || depth() != 0; };
  // Under steady traffic the next message is usually microseconds away: watching for it briefly
  // costs less than a sleep and a wake-up, and bounds the time it waits in the ring.
  const Deadline spin_end = MonotonicClock::now() + kSpinBeforeSleep;
  while (!woken()) {
    for (int i = 0; i < 64; ++i) cpu_relax();
    const Deadline now = MonotonicClock::now();
    if (now >= spin_end || (deadline && now >= *deadline)) break;
  }
  std::unique_lock lock(ring_mutex);
  consumer_waiting.store(true, std::memory_order_seq_cst);
  if (deadline) {
    data_available.wait_until(lock, *deadline, woken);
  } else {
    data_available.wait(lock, woken);
  }
  consumer_waiting.store(false, std::memory_order_relaxed);
}

void MessageRing::wait_for_space(const std::atomic<bool>& running, Deadline deadline) {
  std::unique_lock lock(ring_mutex);
  producer_waiting.store(true, std::memory_order_seq_cst);
  space_available.wait_until(lock, deadline, [&] {
    return !running.load(std::memory_order_seq_cst) || depth() < capacity_messages;
  });
  producer_waiting.store(false, std::memory_order_relaxed);
}

void MessageRing::notify(std::condition_variable& cv) {
  const std::lock_guard lock(ring_mutex);
  cv.notify_one();
}

void MessageRing::wake_all() {
  const std::lock_guard lock(ring_mutex);
  data_available.notify_all();
  space_available.notify_all();
}

}  // namespace zeva2
