// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "messages/wait_strategy.hpp"
#include "runtime/clock.hpp"

namespace zeva2 {

// The turn that polling readers of one endpoint take, so that they act as the ring's one
// consumer; start takes it too, to reset the ring. A futex word rather than a timed mutex, so
// that a reader waits for its turn no longer than its own deadline. A giver with waiters hands
// the turn to the one it wakes, and nobody else may take it meanwhile: a reader that arrives
// then queues behind the woken one instead of barging past it.
class ReaderTurn {
 public:
  // Takes the turn if it is free, without waiting.
  bool try_take() noexcept {
    std::uint32_t expected = kFree;
    return word_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  // Takes the turn, waiting for it until the deadline (none: for as long as it takes); false
  // when the deadline passed first.
  bool take(std::optional<Deadline> deadline) noexcept {
    if (try_take()) return true;
    for (;;) {
      std::uint32_t seen = word_.load(std::memory_order_relaxed);
      if (seen == kFree) {
        // Others may have queued meanwhile: whoever takes it from here marks it wanted.
        if (word_.compare_exchange_weak(seen, kWanted, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          return true;
        }
        continue;
      }
      if (seen == kTaken && !word_.compare_exchange_weak(seen, kWanted, std::memory_order_relaxed,
                                                         std::memory_order_relaxed)) {
        continue;
      }
      // seen is kWanted or kHanded: sleep while it holds. Only a sleeper that the giver woke
      // claims a handed turn.
      const FutexWait woke = futex_wait_result(word_, seen, deadline);
      if (woke == FutexWait::TimedOut) return false;
      if (woke != FutexWait::Woken) continue;
      std::uint32_t handed = kHanded;
      if (word_.compare_exchange_strong(handed, kWanted, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return true;
      }
    }
  }
  void give() noexcept {
    std::uint32_t expected = kTaken;
    if (word_.compare_exchange_strong(expected, kFree, std::memory_order_release,
                                      std::memory_order_relaxed)) {
      return;
    }
    // Wanted: hand the turn to a sleeper. With none asleep after all (each timed out or is
    // still on its way in), free it and wake once more for one that slept on the handed word.
    word_.store(kHanded, std::memory_order_release);
    if (futex_wake(word_, 1) == 0) {
      expected = kHanded;
      if (word_.compare_exchange_strong(expected, kFree, std::memory_order_release,
                                        std::memory_order_relaxed)) {
        futex_wake(word_, 1);
      }
    }
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kTaken = 1;   // nobody waits
  static constexpr std::uint32_t kWanted = 2;  // taken, and perhaps waited for
  static constexpr std::uint32_t kHanded = 3;  // given to the sleeper that give() woke
  std::atomic<std::uint32_t> word_{kFree};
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
