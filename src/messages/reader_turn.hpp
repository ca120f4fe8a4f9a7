// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "messages/wait_strategy.hpp"
#include "runtime/clock.hpp"

namespace zeva2 {

// The turn that polling readers of one endpoint take, so that they act as the ring's one
// consumer; start takes it too, to reset the ring. A futex word rather than a timed mutex,
// so that a reader waits for its turn no longer than its own deadline: 0 free, 1 taken,
// 2 taken and perhaps wanted, which tells the giver to wake one waiter.
class ReaderTurn {
 public:
  // Takes the turn if it is free, without waiting.
  bool try_take() noexcept {
    std::uint32_t expected = 0;
    return word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  // Takes the turn, waiting for it until the deadline (none: for as long as it takes); false
  // when the deadline passed first.
  bool take(std::optional<Deadline> deadline) noexcept {
    if (try_take()) return true;
    // Whoever takes it from here marks it wanted: there may be others behind.
    while (word_.exchange(2, std::memory_order_acquire) != 0) {
      if (!futex_wait(word_, 2, deadline)) return false;
    }
    return true;
  }
  void give() noexcept {
    if (word_.exchange(0, std::memory_order_release) == 2) futex_wake(word_, 1);
  }

 private:
  std::atomic<std::uint32_t> word_{0};
};

// Gives a taken turn back at the end of the scope.
class HeldTurn {
 public:
  explicit HeldTurn(ReaderTurn& turn) noexcept : turn_(turn) {}
  ~HeldTurn() { turn_.give(); }
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;

 private:
  ReaderTurn& turn_;
};

}  // namespace zeva2
