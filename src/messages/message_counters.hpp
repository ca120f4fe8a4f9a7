// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "messages/reader_turn.hpp"
#include "runtime/cache_line.hpp"

namespace zeva2 {

// Adds to a counter that only one thread writes at a time: a plain load and store, cheaper than
// a locked read-modify-write, and still a whole value for concurrent readers.
inline void bump(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) noexcept {
  counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// What the frame receiver counts. Written by one producer at a time (the network thread, or a
// ring reset while no thread runs), with bump(); read anywhere with relaxed loads.
struct alignas(kCacheLine) ReceiveCounters {
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> messages_received{0};
  std::atomic<std::uint64_t> messages_enqueued{0};
  std::atomic<std::uint64_t> messages_dropped{0};
  std::atomic<std::uint64_t> queue_full_events{0};
  std::atomic<std::uint64_t> queue_blocked_ns{0};
  std::atomic<std::uint64_t> receive_errors{0};
  std::atomic<std::uint64_t> protocol_errors{0};
  // Stored once per read, so it has a line of its own.
  alignas(kCacheLine) std::atomic<std::int64_t> last_receive_unix_ns{0};
};

// The network thread's receive part of an endpoint: its counters and the buffer it reads into.
struct ReceiveState : ReceiveCounters {
  explicit ReceiveState(std::uint32_t chunk_bytes) : receive_buffer(chunk_bytes, 0) {}
  alignas(kCacheLine) std::vector<unsigned char> receive_buffer;
};

// The consumer's part of an endpoint: the delivery thread, or polling readers one at a time.
struct alignas(kCacheLine) DeliveryState {
  std::atomic<std::uint64_t> messages_delivered{0};  // the consumer, with bump()
  // The consumer and the event thread both add to it: fetch_add.
  std::atomic<std::uint64_t> callback_exceptions{0};
  // Held for a whole z2_ezovev_read call so that readers of one endpoint act as one consumer;
  // start takes it to reset the ring.
  ReaderTurn reader_turn;
};

}  // namespace zeva2
