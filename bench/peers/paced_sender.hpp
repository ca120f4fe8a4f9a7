// SPDX-License-Identifier: Apache-2.0
// The paced sender the CPU and placed benchmarks share: frames of one payload size at a steady
// rate, each stamped with CLOCK_MONOTONIC nanoseconds just before its send (a payload of at
// least 8 bytes), or as fast as the socket takes them at rate 0 (unstamped). Above 100k msgs/s
// the frames that fell due every 20 µs go out in one send, so that the sender sleeps between
// sends instead of spinning next to the receiver; a sender that fell behind catches up at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench_common.hpp"

namespace z2bench {

inline constexpr std::uint32_t kBatchAboveRate = 100000;
inline constexpr std::int64_t kBatchGapNs = 20000;

// Sends to the accepted receiver on `fd` until `stop` (or the receiver goes away).
inline void send_paced(int fd, std::uint32_t payload, std::uint32_t rate,
                       const std::atomic<bool>& stop) {
  tight_timer_slack();
  const std::size_t frame = 4 + static_cast<std::size_t>(payload);
  const auto send_bytes = [&](const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size && !stop.load(std::memory_order_relaxed)) {
      const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  if (rate == 0) {
    const std::vector<unsigned char> batch = build_batch(payload);
    while (!stop.load(std::memory_order_relaxed) && send_bytes(batch.data(), batch.size())) {
    }
    return;
  }
  constexpr std::uint64_t kMaxBatch = 2048;
  std::vector<unsigned char> frames(kMaxBatch * frame);
  for (std::uint64_t f = 0; f < kMaxBatch; ++f) {
    unsigned char* p = frames.data() + f * frame;
    store_le32(p, payload);
    for (std::uint32_t i = 0; i < payload; ++i) p[4 + i] = static_cast<unsigned char>(f + i);
  }
  const bool stamped = payload >= 8;
  const double period_ns = 1e9 / rate;
  const std::int64_t gap_ns = rate > kBatchAboveRate ? kBatchGapNs : 0;
  const std::int64_t start = now_ns();
  std::uint64_t sent = 0;
  std::int64_t last_send = start - gap_ns;
  while (!stop.load(std::memory_order_relaxed)) {
    const std::int64_t now = now_ns();
    const auto due = static_cast<std::uint64_t>(static_cast<double>(now - start) / period_ns) + 1;
    if (due > sent && now - last_send >= gap_ns) {
      const std::uint64_t n = std::min(due - sent, kMaxBatch);
      const std::int64_t stamp = now_ns();
      if (stamped) {
        for (std::uint64_t f = 0; f < n; ++f) store_stamp(frames.data() + f * frame + 4, stamp);
      }
      if (!send_bytes(frames.data(), n * frame)) return;
      sent += n;
      last_send = stamp;
      continue;
    }
    const std::int64_t next_due =
        start + static_cast<std::int64_t>(static_cast<double>(sent) * period_ns);
    wait_until_ns(std::max(next_due, last_send + gap_ns));
  }
}

// A listener and a thread that runs send_paced for the one receiver that connects to it.
class PacedSender {
 public:
  // `core` >= 0: the sending thread pins itself there; otherwise it runs where the caller's
  // affinity lets it.
  PacedSender(std::uint32_t payload, std::uint32_t rate, int core = -1)
      : payload_(payload), rate_(rate), core_(core) {}
  ~PacedSender() { stop(); }

  std::uint16_t port() const noexcept { return sender_.port(); }
  void start() {
    sender_.start([this] {
      if (core_ >= 0) pin_self(core_);
      Fd fd = accept_receiver(sender_.listener());
      send_paced(fd.get(), payload_, rate_, sender_.stop_flag());
      ::shutdown(fd.get(), SHUT_WR);
    });
  }
  void stop() { sender_.stop(); }

 private:
  std::uint32_t payload_;
  std::uint32_t rate_;
  int core_;
  SenderThread sender_;
};

}  // namespace z2bench
