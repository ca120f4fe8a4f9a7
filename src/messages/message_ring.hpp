// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "messages/wait_strategy.hpp"
#include "runtime/cache_line.hpp"
#include "runtime/clock.hpp"
#include "zeva2_roz_ovudid.h"

namespace zeva2 {

// One record's header in the ring's bytes, its payload right behind it. Records lie back to back,
// each starting 8-byte aligned, so that small messages share cache lines and the consumer streams
// through memory; a record never wraps, so a payload is always contiguous.
struct MessageSlot {
  // Marks the bytes from this header to the ring's end as unused: the next record starts the ring.
  static constexpr std::uint32_t kPadding = 0xFFFFFFFFu;

  std::uint32_t length;  // payload bytes, 0 to Z2_EZOVEV_MAX_PAYLOAD, or kPadding
  std::uint32_t unused;

  unsigned char* data() noexcept { return reinterpret_cast<unsigned char*>(this + 1); }
  const unsigned char* data() const noexcept {
    return reinterpret_cast<const unsigned char*>(this + 1);
  }
  // Ring bytes taken by a record of `length` payload bytes.
  static constexpr std::uint64_t bytes_for(std::uint32_t length) noexcept {
    return sizeof(MessageSlot) + ((std::uint64_t{length} + 7) & ~std::uint64_t{7});
  }
};
static_assert(sizeof(MessageSlot) == 8);
inline constexpr std::uint64_t kLargestRecord = MessageSlot::bytes_for(Z2_EZOVEV_MAX_PAYLOAD);

// Single-producer, single-consumer ring of variable-length records in one byte array. Passing a
// message takes no lock: the two sides meet only through read_count and write_count, the
// messages each has handed over so far; each keeps its byte offset to itself. The ring is full
// at `capacity` messages, and its bytes are sized so that it can never be full in bytes first:
// capacity + 1 largest records leave room for capacity messages of any length and the one
// padding record that the live ones can straddle. A side sleeps on an empty or full ring in a
// futex word of its own (data_word, space_word); no mutex exists.
//
// No wake-up is lost: a sleeper reads its word, then announces itself in its waiter flag, then
// tests the wake condition, then sleeps only while the word still holds what it read. The other
// side stores its index, then reads the flag, so either the sleeper's test sees the index or
// the waker sees the flag. For the consumer's sleep both the producer's index store and its
// flag load are sequentially consistent (once per publish, not per message). For the
// producer's sleep the consumer, which frees slots one by one, pays only a relaxed load of the
// flag after each index store: the producer runs a heavy fence between its announcement and its
// test (wait_strategy.hpp), which orders the consumer's store before its load on every core.
// Until the producer has registered for that fence (at its first sleep), or where the kernel
// lacks it, the consumer falls back to sequentially consistent stores
// in pop_slot() and to a sequentially consistent check once per kWakeBatch pops and before it
// sleeps in pop_slot_batched(); a producer missed in between waits at most its own bounded wait.
// A waker that sees the flag clears it, bumps the word and wakes: a sleeper not yet in the
// kernel then finds the word changed and does not sleep. The stop sequence bumps both words
// unconditionally after clearing the run flag, which each sleeper tests after reading its word.
// A side with no sleeper opposite makes no system call.
class MessageRing {
 public:
  // Allocates (capacity + 1) largest records' bytes, left uninitialised so that a large ring costs
  // no time and no resident memory until messages pass through it. Throws std::bad_alloc.
  explicit MessageRing(std::uint32_t capacity);
  ~MessageRing();
  MessageRing(const MessageRing&) = delete;
  MessageRing& operator=(const MessageRing&) = delete;

  // Producer side.
  // Room for a record of `length` payload bytes, or null when the ring is full. It stays
  // unpublished (and may be filled over several receives) until it is staged and published.
  MessageSlot* reserve_slot(std::uint32_t length) noexcept {
    const SideCheck one_producer(producer_calls);
    assert(length <= Z2_EZOVEV_MAX_PAYLOAD);
    if (written + staged_count - cached_read_count == capacity_messages) {
      cached_read_count = read_count.load(std::memory_order_acquire);
      if (written + staged_count - cached_read_count == capacity_messages) return nullptr;
    }
    reserved_length = length;
    // A record that would run past the end starts the ring over, behind a padding record.
    reserved_offset = write_offset + MessageSlot::bytes_for(length) > byte_size ? 0 : write_offset;
    return at(reserved_offset);
  }
  // Completes the reserved record, `length` at most what was reserved, without showing it to
  // the consumer yet; returns how many are staged. Staged records count as used, so
  // reserve_slot() never hands their bytes out again.
  std::uint64_t stage(std::uint32_t length) noexcept {
    const SideCheck one_producer(producer_calls);
    // Only a record that reserve_slot() handed out may be staged.
    assert(length <= reserved_length);
    assert(written + staged_count - cached_read_count < capacity_messages);
    if (reserved_offset != write_offset) at(write_offset)->length = MessageSlot::kPadding;
    at(reserved_offset)->length = length;
    write_offset = wrap(reserved_offset + MessageSlot::bytes_for(length));
    reserved_offset = write_offset;
    return ++staged_count;
  }
  // Shows every staged record to the consumer with one store; returns how many.
  std::uint64_t publish_staged() noexcept {
    const SideCheck one_producer(producer_calls);
    const std::uint64_t published = staged_count;
    if (published != 0) {
      staged_count = 0;
      written += published;
      write_count.store(written, std::memory_order_seq_cst);
    }
    return published;
  }
  // Wakes a consumer that announced it is going to sleep; call after publishing. Only the
  // first publish after the announcement pays for the wake-up.
  void wake_consumer() noexcept {
    if (consumer_waiting.load(std::memory_order_seq_cst) &&
        consumer_waiting.exchange(false, std::memory_order_seq_cst)) {
      data_word.bump_and_wake();
    }
  }

  // Consumer side.
  // The oldest queued record, or null when the ring is empty. Valid until it is popped.
  const MessageSlot* peek_slot() noexcept {
    const SideCheck one_consumer(consumer_calls);
    if (taken == cached_write_count) {
      cached_write_count = write_count.load(std::memory_order_acquire);
      if (taken == cached_write_count) return nullptr;
    }
    const MessageSlot* slot = at(read_offset);
    if (slot->length == MessageSlot::kPadding) {
      read_offset = 0;
      slot = at(0);
    }
    assert(slot->length <= Z2_EZOVEV_MAX_PAYLOAD);
    return slot;
  }
  // Frees the peeked record and wakes a producer waiting for space at once.
  void pop_slot() {
    const SideCheck one_consumer(consumer_calls);
    const std::uint64_t next = advance();
    if (fenced.load(std::memory_order_relaxed)) {
      free_slots(next);
    } else {
      release_read_count(next);
    }
  }
  // Frees the peeked record for a consumer that keeps draining; a producer already waiting for
  // space is woken at once. Without the heavy fence, a producer that announces itself while
  // this store is still on its way is told at the next pop that sees its flag, at the latest
  // kWakeBatch pops later or before the consumer sleeps (wait_for_data).
  void pop_slot_batched() {
    const SideCheck one_consumer(consumer_calls);
    const std::uint64_t next = advance();
    if (++unchecked_pops < kWakeBatch) {
      free_slots(next);
    } else {
      release_read_count(next);
    }
  }

  static constexpr std::uint64_t kWakeBatch = 64;

  // Messages queued; from a third thread a snapshot that may already be stale. The read count
  // is loaded first, so the difference is never negative; pops and publishes in between could
  // take it past the capacity, which no moment ever held.
  std::uint64_t depth() const noexcept {
    const std::uint64_t read = read_count.load(std::memory_order_seq_cst);
    const std::uint64_t write = write_count.load(std::memory_order_seq_cst);
    return std::min(write - read, capacity_messages);
  }
  std::uint64_t capacity() const noexcept { return capacity_messages; }

  // Empties the ring while neither side is active; returns the messages discarded.
  std::uint64_t reset() noexcept;

  // Consumer: sleeps until a message is queued, `running` is cleared, or the deadline passes
  // (none: no deadline).
  void wait_for_data(const std::atomic<bool>& running, std::optional<Deadline> deadline);
  // Producer: sleeps until a slot is free, `running` is cleared, or the deadline passes.
  void wait_for_space(const std::atomic<bool>& running, Deadline deadline);
  // Wakes every sleeper; the stop sequence calls it after clearing the run flag.
  void wake_all() noexcept;

 private:
  // Debug builds: a second thread entering one side while another is inside trips an assertion,
  // catching a broken single-producer or single-consumer rule where it happens.
  struct SideCheck {
#ifdef NDEBUG
    explicit SideCheck(std::atomic<int>&) noexcept {}
#else
    explicit SideCheck(std::atomic<int>& calls) noexcept : calls_(calls) {
      const int inside = calls_.fetch_add(1, std::memory_order_relaxed);
      assert(inside == 0 && "a second thread on one side of the ring");
      (void)inside;
    }
    ~SideCheck() {
      calls_.fetch_sub(1, std::memory_order_relaxed);
    }
    std::atomic<int>& calls_;
#endif
  };

  // Stores read_count so that a producer announcing its sleep either sees it or is woken.
  void release_read_count(std::uint64_t count) noexcept {
    read_count.store(count, std::memory_order_seq_cst);
    unchecked_pops = 0;
    if (producer_waiting.load(std::memory_order_seq_cst)) wake_producer();
  }
  // The same with no sequentially consistent store: exact when the producer's heavy fence
  // runs (see the class comment).
  void free_slots(std::uint64_t count) noexcept {
    read_count.store(count, std::memory_order_release);
    light_fence();
    if (producer_waiting.load(std::memory_order_relaxed)) wake_producer();
  }
  void wake_producer() noexcept {
    if (producer_waiting.exchange(false, std::memory_order_seq_cst)) space_word.bump_and_wake();
  }
  // Steps past the peeked record; returns the new read count. Only a record that peek_slot()
  // found may be popped.
  std::uint64_t advance() noexcept {
    assert(taken != cached_write_count);
    read_offset = wrap(read_offset + MessageSlot::bytes_for(at(read_offset)->length));
    return ++taken;
  }
  std::uint64_t wrap(std::uint64_t offset) const noexcept {
    return offset == byte_size ? 0 : offset;
  }
  MessageSlot* at(std::uint64_t offset) const noexcept {
    return reinterpret_cast<MessageSlot*>(bytes + offset);
  }
  // `fence`: run the heavy fence after announcing (the producer's sleep, see the class comment).
  template <typename Woken>
  static void park(WakeWord& word, std::atomic<bool>& waiting, std::optional<Deadline> deadline,
                   bool fence, Woken woken) noexcept;
  // Spins while `strategy` says a wait is likely short, then parks.
  template <typename Woken>
  static void spin_then_park(WaitStrategy& strategy, WakeWord& word, std::atomic<bool>& waiting,
                             std::optional<Deadline> deadline, bool fence, Woken woken) noexcept;
  static void check_layout();

  alignas(kCacheLine) std::atomic<std::uint64_t> read_count{0};   // written by the consumer only
  alignas(kCacheLine) std::atomic<std::uint64_t> write_count{0};  // written by the producer only
  // Producer only: its copy of read_count, what it has published, what it has staged since,
  // where the next record goes and what reserve_slot() handed out.
  alignas(kCacheLine) std::uint64_t cached_read_count = 0;
  std::uint64_t written = 0;  // write_count's value
  std::uint64_t staged_count = 0;
  std::uint64_t write_offset = 0;
  std::uint64_t reserved_offset = 0;
  std::uint32_t reserved_length = 0;
  WaitStrategy producer_wait;
  // Consumer only: its copy of write_count, what it has taken, where the next record is, and
  // the records freed since it last looked for a waiting producer.
  alignas(kCacheLine) std::uint64_t cached_write_count = 0;
  std::uint64_t taken = 0;  // read_count's value
  std::uint64_t read_offset = 0;
  std::uint64_t unchecked_pops = 0;
  WaitStrategy consumer_wait;
  // Fixed after construction and read by both sides on every message: a line of its own, since
  // the consumer's line above changes with every record it frees.
  alignas(kCacheLine) unsigned char* bytes;
  std::uint64_t byte_size;
  std::uint64_t capacity_messages;
  // Set by the producer once it has registered for the heavy fence (wait_strategy.hpp), which
  // it does at its first sleep: the first registration in a process takes milliseconds, which
  // neither creation nor a ring that never fills should pay. Until then the consumer uses the
  // sequentially consistent path.
  std::atomic<bool> fenced{false};
  bool fence_tried = false;  // producer only

  // Each flag is written only around a sleep, and read by the other side once per publish or
  // per wake batch; the words change only for a wake-up. All rarely written: one line.
  alignas(kCacheLine) std::atomic<bool> consumer_waiting{false};
  std::atomic<bool> producer_waiting{false};
  WakeWord data_word;   // the consumer sleeps here on an empty ring
  WakeWord space_word;  // the producer sleeps here on a full ring

  // Read only by SideCheck, in debug builds.
  std::atomic<int> producer_calls{0};
  std::atomic<int> consumer_calls{0};
};

}  // namespace zeva2
