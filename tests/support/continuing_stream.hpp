// SPDX-License-Identifier: Apache-2.0
#pragma once

// A numbered stream that continues across connections, for checking that a receiver under the
// block policy delivers exactly what each connection completed: nothing lost, duplicated or
// reordered however often the server cuts it off.
//
// The server side (handler()) sends, on each connection, the frames from the first one that no
// earlier connection completed, then ends the connection after a random number of frames in one
// of the Cut ways. A frame counts as completed once the server handed all of its bytes to the
// kernel before an orderly close, or once the receiver has delivered it before an abortive one:
// exactly the frames a correct receiver must deliver. The receiver side (Checker) compares each
// delivered payload with the next number expected.
//
// Shared by the fault-injection test and the soak driver. Nothing here prints a token.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture_server.hpp"

namespace zeva2::test {

// A loopback port below the system's ephemeral range, free when probed. A client reconnecting
// to a port in that range while nothing listens can be handed the very same port as its own
// source and connect to itself; below the range that cannot happen.
inline std::uint16_t pick_fixed_port(std::uint64_t seed) {
  unsigned low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0;
    if (range >> first && first > 2048) low = first;
  }
  const unsigned floor = std::max(1024u, low > 12000 ? low - 10000 : 1024u);
  std::mt19937_64 random(seed);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(floor + random() % (low - floor));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

class ContinuingStream {
 public:
  enum class Cut : std::uint8_t {
    AtBoundary,          // FIN right after the last whole frame
    MidFrame,            // FIN after a header and part of the next payload
    MidHeader,           // FIN after one to three bytes of the next header
    ResetAfterDelivery,  // RST once the receiver has delivered every frame sent
  };
  static constexpr std::array<Cut, 4> kAllCuts = {Cut::AtBoundary, Cut::MidFrame, Cut::MidHeader,
                                                  Cut::ResetAfterDelivery};

  struct Options {
    std::uint64_t seed = 1;
    std::size_t token_length = 0;         // bytes each connection reads before streaming
    std::size_t max_frames_per_cut = 40;  // each cut connection sends 0 to this many
    std::size_t cuts = 100;               // connections cut; later ones stream and then hold
    std::size_t frames_when_holding = 20;
    std::vector<Cut> cut_kinds{kAllCuts.begin(), kAllCuts.end()};
    // How many frames the receiver has delivered; ResetAfterDelivery waits for it.
    std::function<std::uint64_t()> delivered;
    std::chrono::milliseconds wait{30000};
  };

  explicit ContinuingStream(Options options)
      : options_(std::move(options)), random_(options_.seed) {
    if (options_.cut_kinds.empty()) throw std::invalid_argument("no cut kinds");
  }

  FixtureServer::Handler handler() {
    return [this](Peer& peer) { serve(peer); };
  }

  // Frames that a correct receiver must have delivered once it has caught up.
  std::uint64_t completed() const { return completed_.load(); }
  std::size_t cuts_done() const { return cuts_done_.load(); }
  std::size_t cuts_of(Cut kind) const { return cut_counts_[static_cast<std::size_t>(kind)].load(); }
  bool holding() const { return hold_requested_.load() || cuts_done_.load() >= options_.cuts; }
  // From the next connection on, stream and hold instead of cutting: lets a receiver catch up.
  void hold_from_now() { hold_requested_.store(true); }
  // Connections past the cuts that have sent all their frames and now wait for the client.
  std::size_t held() const { return held_.load(); }

  // The receiver's side: feed every delivered payload in order, from one thread at a time.
  class Checker {
   public:
    void add(const std::uint8_t* data, std::uint32_t length) {
      const auto seq = parse_sequence(data, length);
      const std::uint64_t expected = next_.load(std::memory_order_relaxed);
      if (!seq) {
        ++corrupt_;
      } else if (*seq == expected) {
        next_.store(expected + 1, std::memory_order_release);
        return;
      } else if (*seq < expected) {
        ++duplicated_;  // seen before: a duplicate, or an old frame arriving late
      } else {
        lost_ += *seq - expected;  // skipped numbers; anything after them is taken as expected
        next_.store(*seq + 1, std::memory_order_release);
      }
      if (!first_fault_) first_fault_ = expected;
    }
    std::uint64_t delivered_in_order() const { return next_.load(std::memory_order_acquire); }
    std::uint64_t lost() const { return lost_; }
    std::uint64_t duplicated() const { return duplicated_; }
    std::uint64_t corrupt() const { return corrupt_; }
    bool clean() const { return lost_ == 0 && duplicated_ == 0 && corrupt_ == 0; }
    // The number that was expected when the first fault showed up.
    std::optional<std::uint64_t> first_fault() const { return first_fault_; }

   private:
    std::atomic<std::uint64_t> next_{0};
    std::uint64_t lost_ = 0;
    std::uint64_t duplicated_ = 0;
    std::uint64_t corrupt_ = 0;
    std::optional<std::uint64_t> first_fault_;
  };

 private:
  struct Plan {
    std::size_t frames;
    std::size_t payload_size;
    Cut cut;
    std::size_t tail;  // bytes of the unfinished frame, for the mid-frame and mid-header cuts
    bool hold;
  };

  Plan plan() {
    const std::lock_guard lock(mutex_);
    Plan p{};
    p.hold = holding();
    p.frames =
        p.hold ? options_.frames_when_holding : random_() % (options_.max_frames_per_cut + 1);
    p.payload_size = 8 + random_() % 993;  // 8 to 1000
    p.cut = options_.cut_kinds[random_() % options_.cut_kinds.size()];
    p.tail = p.cut == Cut::MidHeader ? 1 + random_() % 3 : 5 + random_() % p.payload_size;
    return p;
  }

  void serve(Peer& peer) {
    if (options_.token_length != 0) peer.read_exact(options_.token_length, options_.wait);
    const Plan p = plan();
    // One frame per send, each counted once the kernel has all of it: if the server is torn
    // down mid-send, the count still says exactly which frames the closing FIN follows.
    for (std::size_t i = 0; i < p.frames; ++i) {
      const Bytes bytes = sequence_frames(1, p.payload_size, completed_.load());
      peer.send(bytes, options_.wait);
      completed_.fetch_add(1);
    }
    if (p.hold) {
      held_.fetch_add(1);
      peer.wait_closed_by_client(std::chrono::minutes(10));
      return;
    }
    switch (p.cut) {
      case Cut::AtBoundary:
        break;
      case Cut::MidFrame:
      case Cut::MidHeader: {
        const Bytes next = sequence_frames(1, p.payload_size, completed_.load());
        peer.send(std::span(next).first(std::min(p.tail, next.size() - 1)), options_.wait);
        break;
      }
      case Cut::ResetAfterDelivery: {
        const auto deadline = std::chrono::steady_clock::now() + options_.wait;
        while (options_.delivered && options_.delivered() < completed_.load()) {
          if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("the receiver did not catch up before the reset");
          }
          peer.pause(std::chrono::milliseconds(1));
        }
        count_cut(p.cut);
        peer.reset();
        return;
      }
    }
    count_cut(p.cut);
    peer.close(options_.wait);  // FIN now; returns once the client has closed its side too
  }

  void count_cut(Cut kind) {
    cut_counts_[static_cast<std::size_t>(kind)].fetch_add(1);
    cuts_done_.fetch_add(1);
  }

  const Options options_;
  std::mutex mutex_;  // guards random_
  std::mt19937_64 random_;
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::size_t> cuts_done_{0};
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> hold_requested_{false};
  std::array<std::atomic<std::size_t>, 4> cut_counts_{};
};

}  // namespace zeva2::test
