// SPDX-License-Identifier: Apache-2.0
// Latency from send stamps (bench_common.hpp's store_stamp), shared by the latency and placed
// benchmarks: a log of one receiver's one-way latencies, and the sparse hand-off, where the
// sender sends one message and the next only once the previous was delivered, so that every
// message finds the receiving threads asleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_common.hpp"

namespace z2bench {

inline constexpr std::uint32_t kHandoffPayload = 100;
inline constexpr std::int64_t kSlowNs = 5000000;  // a hand-off over 5 ms counts as a stall

// Latencies of one receiver, written by its receiving thread, read after it finished.
struct LatencyLog {
  explicit LatencyLog(std::size_t capacity) : samples(capacity) {}
  void record(const unsigned char* payload) noexcept {
    const std::int64_t latency = now_ns() - load_stamp(payload);
    const std::uint64_t index = count.load(std::memory_order_relaxed);
    if (index < samples.size()) samples[index] = latency;
    count.store(index + 1, std::memory_order_release);
  }
  std::uint64_t taken() const noexcept { return count.load(std::memory_order_acquire); }

  std::vector<std::int64_t> samples;
  alignas(64) std::atomic<std::uint64_t> count{0};
};

// ---- sparse hand-off ------------------------------------------------------------------------

struct Handoff {
  explicit Handoff(std::uint32_t count) : samples(count) {}
  // The receiving side: notes the latency and tells the sender.
  void delivered_message(const unsigned char* payload) noexcept {
    const std::int64_t latency = now_ns() - load_stamp(payload);
    const std::uint32_t seq = load_le32(payload + 8);
    if (seq >= 1 && seq <= samples.size()) samples[seq - 1] = latency;
    delivered.store(seq, std::memory_order_release);
    futex_wake(delivered);
  }
  std::vector<std::int64_t> samples;
  alignas(64) std::atomic<std::uint32_t> delivered{0};
};

// Sends message 1, waits until it was delivered, sends message 2, and so on.
inline void send_one_at_a_time(int fd, Handoff& handoff) {
  unsigned char frame[4 + kHandoffPayload];
  store_le32(frame, kHandoffPayload);
  for (std::uint32_t i = 0; i < kHandoffPayload; ++i) frame[4 + i] = static_cast<unsigned char>(i);
  const auto count = static_cast<std::uint32_t>(handoff.samples.size());
  for (std::uint32_t seq = 1; seq <= count; ++seq) {
    store_le32(frame + 4 + 8, seq);
    store_stamp(frame + 4, now_ns());
    if (!write_all(fd, frame, sizeof frame)) die_errno("hand-off send");
    const std::int64_t deadline = now_ns() + 2000000000;
    for (;;) {
      const std::uint32_t seen = handoff.delivered.load(std::memory_order_acquire);
      if (seen >= seq) break;
      if (now_ns() > deadline) die("hand-off " + std::to_string(seq) + " not delivered in 2 s");
      futex_wait(handoff.delivered, seen, 100);
    }
  }
}

}  // namespace z2bench
