// SPDX-License-Identifier: Apache-2.0
#pragma once

// Bounded waits for tests, so that a test waits for a condition instead of sleeping. Every wait
// takes its bound from the caller: the suites differ in how long they allow.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace zeva2::test {

// Polls `done` every millisecond until it holds or `timeout` passes; the result of the last test.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
}

// Counts milestones (of a handler, say) so that either side waits for the other.
class Counter {
 public:
  void bump() {
    {
      const std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  // True once the count reached `n`; false when `timeout` passed first.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// A one-way signal between threads, for instance from the test to a server handler.
class Flag {
 public:
  void set() {
    {
      const std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  // True once set; false when `timeout` passed first.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace zeva2::test
