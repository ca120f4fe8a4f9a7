// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>

#include "runtime/clock.hpp"

namespace zeva2 {

// The kernel reads a futex word as a plain 32-bit integer.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
inline std::uint32_t* futex_address(std::atomic<std::uint32_t>& word) noexcept {
  return reinterpret_cast<std::uint32_t*>(&word);
}

enum class FutexWait {
  Woken,     // a futex_wake() took this sleeper off the word
  Retry,     // the word no longer held the value, a signal came, or the kernel woke it spuriously
  TimedOut,  // the deadline passed
};

// Sleeps in the futex `word` while it still holds `seen`, until woken or the deadline passes
// (none: no deadline).
inline FutexWait futex_wait_result(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                                   std::optional<Deadline> deadline) noexcept {
  timespec until{};
  if (deadline) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (ns <= 0 || MonotonicClock::now() >= *deadline) return FutexWait::TimedOut;
    until.tv_sec = static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  // An absolute deadline on CLOCK_MONOTONIC, the clock that steady_clock reads.
  const long result = ::syscall(SYS_futex, futex_address(word), FUTEX_WAIT_BITSET_PRIVATE, seen,
                                deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  if (result == 0) return FutexWait::Woken;
  return errno == ETIMEDOUT ? FutexWait::TimedOut : FutexWait::Retry;
}

// The same, false once the deadline has passed; true for a wake-up, a changed word or a signal,
// after which the caller tests its condition again.
inline bool futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                       std::optional<Deadline> deadline) noexcept {
  return futex_wait_result(word, seen, deadline) != FutexWait::TimedOut;
}

// Wakes up to `sleepers` threads asleep on `word`; returns how many it woke.
inline long futex_wake(std::atomic<std::uint32_t>& word, int sleepers) noexcept {
  const long woken =
      ::syscall(SYS_futex, futex_address(word), FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
  return woken < 0 ? 0 : woken;
}

// A counter that a side sleeps on and the other side bumps to wake it: one futex word, so a
// wake-up is one atomic add and one system call, with no mutex on either side.
class WakeWord {
 public:
  std::uint32_t load() const noexcept { return word_.load(std::memory_order_seq_cst); }

  // See futex_wait().
  bool wait(std::uint32_t seen, std::optional<Deadline> deadline) noexcept {
    return futex_wait(word_, seen, deadline);
  }

  // Changes the word, so that a sleeper that has not reached the kernel yet does not sleep,
  // and wakes up to `sleepers` that have.
  void bump_and_wake(int sleepers = 1) noexcept {
    word_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(word_, sleepers);
  }
  void bump_and_wake_all() noexcept { bump_and_wake(INT_MAX); }

 private:
  std::atomic<std::uint32_t> word_{0};
};

// Spinning on an empty ring buys latency only when the next message comes within the spin, and
// costs a core otherwise; parking costs a sleep, a wake-up system call on the producer and two
// context switches, a few microseconds of CPU. So a consumer spins for at most about what a
// park costs (spinning can then never cost more than twice the cheaper choice), and only while
// the last empty spell was shorter than that budget: under a steady stream the next message is
// caught without a wake-up, and on a sparse feed the consumer parks at once. Every 16th wait
// in a run of parks still spins, so that a feed that speeds up is noticed again. The producer
// waits for space on a full ring the same way, with a strategy of its own.
class WaitStrategy {
 public:
  static constexpr std::chrono::nanoseconds kSpinBudget{10000};
  static constexpr std::uint32_t kProbeEvery = 16;

  // How long the next wait may spin before it parks.
  std::chrono::nanoseconds spin_budget() noexcept {
    if (spin_next_ || parks_in_row_ % kProbeEvery == kProbeEvery - 1) return kSpinBudget;
    return std::chrono::nanoseconds{0};
  }
  // The wait that just ended found the ring empty for `empty_for`; `parked` if it slept.
  void record(std::chrono::nanoseconds empty_for, bool parked) noexcept {
    spin_next_ = !parked || empty_for < kSpinBudget;
    parks_in_row_ = spin_next_ ? 0 : parks_in_row_ + 1;
  }
  void reset() noexcept {
    spin_next_ = true;
    parks_in_row_ = 0;
  }

 private:
  bool spin_next_ = true;
  std::uint32_t parks_in_row_ = 0;
};

}  // namespace zeva2
