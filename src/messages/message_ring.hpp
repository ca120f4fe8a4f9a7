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

// One record's header in the ring's bytes, its payload right behind it. The records of one
// publish lie back to back, each starting 8-byte aligned, so that small messages share cache
// lines and the consumer streams through memory; the next publish starts a cache line of its own,
// so that the consumer never reads a line that the producer still writes. A record never wraps,
// so a payload is always contiguous.
struct MessageSlot {
  // Marks the bytes from this header to the ring's end as unused: the next record starts the ring.
  static constexpr std::uint32_t kPadding = 0xFFFFFFFFu;
  // Marks the rest of this cache line as unused: the next record starts the next line.
  static constexpr std::uint32_t kLineEnd = 0xFFFFFFFEu;

  std::uint32_t length;  // payload bytes, 0 to Z2_EZOVEV_MAX_PAYLOAD, or a marker above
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
// The most ring bytes one message can take: its record and the rest of the last line, when it is
// published alone. A cache line more per message than the records' own bytes in the worst case.
inline constexpr std::uint64_t kMessageSpan =
    (kLargestRecord + kCacheLine - 1) / kCacheLine * kCacheLine;
static_assert(kMessageSpan == 1024);

// A producer that found the ring full sleeps until this many slots are free: a quarter of the
// ring, 1 to 64, so that a slow consumer costs one wake-up per batch rather than per message.
constexpr std::uint64_t space_batch(std::uint64_t capacity) noexcept {
  return std::max<std::uint64_t>(1, std::min<std::uint64_t>(64, capacity / 4));
}

// Single-producer, single-consumer ring of variable-length records in one byte array. Passing a
// message takes no lock: the two sides meet only through read_count and write_count, the
// messages each has handed over so far; each keeps its byte offset to itself. The ring is full
// at `capacity` messages, and its bytes are sized so that it can never be full in bytes first:
// a message takes at most kMessageSpan bytes with its share of line padding, and two spans more
// cover the padding record at the wrap and the rest of the line the consumer is in.
//
// A side sleeps on an empty or full ring in a futex word of its own (data_word, space_word); no
// mutex exists. No wake-up is lost: a sleeper reads its word, announces itself in its waiter
// flag, then tests its wake condition, all sequentially consistent, and sleeps only while the
// word still holds what it read. The waker stores its index, then reads the flag, both
// sequentially consistent, so either the sleeper's test sees the index or the waker sees the
// flag; a waker that sees the flag clears it, bumps the word and wakes.
//
// The producer publishes in batches, so that store costs little per message. The consumer frees
// records one by one, so its per-pop cost counts: a producer that found the ring full waits
// until read_count reaches a multiple of space_wanted(), and only a pop that stores such a
// multiple pays for the sequentially consistent store and the flag's load; the others are plain
// release stores. The pop that satisfies a waiting producer is therefore always one that looks.
// The stop sequence bumps both words unconditionally after clearing the run flag, which each
// sleeper tests after reading its word. A side with no sleeper opposite makes no system call.
class MessageRing {
 public:
  // Allocates (capacity + 2) * kMessageSpan bytes, left uninitialised so that a large ring costs
  // no time and no resident memory until messages pass through it. Throws std::bad_alloc.
  explicit MessageRing(std::uint32_t capacity);
  ~MessageRing();
  MessageRing(const MessageRing&) = delete;
  MessageRing& operator=(const MessageRing&) = delete;

  // Producer side.
  // Room for a record of `length` payload bytes, or null when the ring is full. It stays
  // unpublished (and may be filled over several receives) until it is staged and published. A
  // publish moves the next record to a new line, so a reservation is staged before the next
  // publish or made again after it.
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
  // Shows every staged record to the consumer with one store; returns how many. The next record
  // starts a new cache line, behind a line-end marker: the consumer reads up to the end of the
  // published line while the producer writes from the next one.
  std::uint64_t publish_staged() noexcept {
    const SideCheck one_producer(producer_calls);
    const std::uint64_t published = staged_count;
    if (published != 0) {
      if (write_offset % kCacheLine != 0) {
        at(write_offset)->length = MessageSlot::kLineEnd;
        write_offset = wrap(next_line(write_offset));
      }
      reserved_offset = write_offset;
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
    // A publish ended here; the next one starts the next line, where a padding record may lie.
    if (slot->length == MessageSlot::kLineEnd) {
      read_offset = wrap(next_line(read_offset));
      slot = at(read_offset);
    }
    if (slot->length == MessageSlot::kPadding) {
      read_offset = 0;
      slot = at(0);
    }
    assert(slot->length <= Z2_EZOVEV_MAX_PAYLOAD);
    return slot;
  }
  // Frees the peeked record; only a record that peek_slot() found may be popped. A producer
  // waiting for space is woken by the pop that frees what it waits for, at once.
  void pop_slot() noexcept {
    const SideCheck one_consumer(consumer_calls);
    assert(taken != cached_write_count);
    read_offset = wrap(read_offset + MessageSlot::bytes_for(at(read_offset)->length));
    ++taken;
    if (--pops_to_check != 0) {
      read_count.store(taken, std::memory_order_release);
    } else {
      pops_to_check = batch;
      release_read_count();
    }
  }

  // Messages queued; from a third thread a snapshot that may already be stale. The read count
  // is loaded first, so the difference is never negative; pops and publishes in between could
  // take it past the capacity, which no moment ever held.
  std::uint64_t depth() const noexcept {
    const std::uint64_t read = read_count.load(std::memory_order_seq_cst);
    const std::uint64_t write = write_count.load(std::memory_order_seq_cst);
    return std::min(write - read, capacity_messages);
  }
  std::uint64_t capacity() const noexcept { return capacity_messages; }
  // Free slots a producer waiting on a full ring wakes for: space_batch(capacity()).
  std::uint64_t space_wanted() const noexcept { return batch; }
  // For checks made on one thread: the ring's first byte, and the offset from it where the
  // producer writes next (its reservation, or the next record's place).
  const unsigned char* first_byte() const noexcept { return bytes; }
  std::uint64_t producer_offset() const noexcept { return reserved_offset; }

  // Empties the ring while neither side is active; returns the messages discarded.
  std::uint64_t reset() noexcept;

  // Consumer: sleeps until a message is queued, `running` is cleared, or the deadline passes
  // (none: no deadline).
  void wait_for_data(const std::atomic<bool>& running, std::optional<Deadline> deadline);
  // Producer, with nothing staged: sleeps until space_wanted() slots are free (counted from the
  // ring full), `running` is cleared, or the deadline passes. True when that space is free.
  bool wait_for_space(const std::atomic<bool>& running, Deadline deadline);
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
  void release_read_count() noexcept {
    read_count.store(taken, std::memory_order_seq_cst);
    if (producer_waiting.load(std::memory_order_seq_cst) &&
        producer_waiting.exchange(false, std::memory_order_seq_cst)) {
      space_word.bump_and_wake();
    }
  }
  // The read count at which a producer that found the ring full has its space: the first
  // multiple of the batch that frees at least one batch. A full ring holds more than two
  // batches, so the consumer can reach it.
  std::uint64_t space_target() const noexcept {
    const std::uint64_t full_at = written >= capacity_messages ? written - capacity_messages : 0;
    return (full_at + 2 * batch - 1) / batch * batch;
  }
  static std::uint64_t next_line(std::uint64_t offset) noexcept {
    return offset - offset % kCacheLine + kCacheLine;
  }
  std::uint64_t wrap(std::uint64_t offset) const noexcept {
    return offset == byte_size ? 0 : offset;
  }
  MessageSlot* at(std::uint64_t offset) const noexcept {
    return reinterpret_cast<MessageSlot*>(bytes + offset);
  }
  template <typename Woken>
  static void park(WakeWord& word, std::atomic<bool>& waiting, std::optional<Deadline> deadline,
                   Woken woken) noexcept;
  // Spins while `strategy` says a wait is likely short, then parks; true when woken() held.
  template <typename Woken>
  static bool spin_then_park(WaitStrategy& strategy, WakeWord& word, std::atomic<bool>& waiting,
                             std::optional<Deadline> deadline, Woken woken) noexcept;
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
  // the pops until the next one that looks for a waiting producer.
  alignas(kCacheLine) std::uint64_t cached_write_count = 0;
  std::uint64_t taken = 0;  // read_count's value
  std::uint64_t read_offset = 0;
  std::uint64_t pops_to_check;
  WaitStrategy consumer_wait;
  // Fixed after construction and read by both sides on every message: a line of its own, since
  // the consumer's line above changes with every record it frees.
  alignas(kCacheLine) unsigned char* bytes;
  std::uint64_t byte_size;
  std::uint64_t capacity_messages;
  std::uint64_t batch;  // space_batch(capacity_messages)

  // Each flag is written only around a sleep, and read by the other side once per publish or
  // per batch of pops; the words change only for a wake-up. All rarely written: one line.
  alignas(kCacheLine) std::atomic<bool> consumer_waiting{false};
  std::atomic<bool> producer_waiting{false};
  WakeWord data_word;   // the consumer sleeps here on an empty ring
  WakeWord space_word;  // the producer sleeps here on a full ring

  // Read only by SideCheck, in debug builds.
  std::atomic<int> producer_calls{0};
  std::atomic<int> consumer_calls{0};
};

}  // namespace zeva2
