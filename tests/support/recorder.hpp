// SPDX-License-Identifier: Apache-2.0
#pragma once

// The one way tests record what callbacks deliver: entries appended under one lock, and waits
// for a condition on the whole list, each with a deadline.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zeva2::test {

template <typename Entry>
class Recorder {
 public:
  using Duration = std::chrono::steady_clock::duration;

  void add(Entry entry) {
    {
      const std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }
  // Adds `entry`; then, if `keep()` (run under the lock, where it may note the hold) says so, keeps
  // the calling callback until `release()` holds or `timeout` passes, the way a blocked
  // application would. Both are tested under the lock that `update` changes things under.
  template <typename Keep, typename Release>
  void add_and_hold(Entry entry, Keep keep, Release release, Duration timeout) {
    std::unique_lock lock(mutex_);
    entries_.push_back(std::move(entry));
    const bool kept = keep();
    changed_.notify_all();
    if (kept) changed_.wait_for(lock, timeout, release);
  }
  // Runs `change` under the lock and wakes every waiter.
  template <typename Change>
  void update(Change change) {
    {
      const std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  // Waits until `done(entries)` holds, evaluated under the lock; false on time-out.
  template <typename Done>
  bool wait_until(Done done, Duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(entries_); });
  }
  bool wait_count(std::size_t n, Duration timeout) {
    return wait_until([n](const std::vector<Entry>& all) { return all.size() >= n; }, timeout);
  }
  // Index of the k-th entry (1-based) at or after `from` that matches, or nullopt on time-out.
  template <typename Match>
  std::optional<std::size_t> wait_nth(const Match& match, std::size_t k, Duration timeout,
                                      std::size_t from = 0) {
    std::optional<std::size_t> found;
    wait_until(
        [&](const std::vector<Entry>& all) {
          std::size_t seen = 0;
          for (std::size_t i = from; i < all.size(); ++i) {
            if (match(all[i]) && ++seen == k) {
              found = i;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  std::vector<Entry> all() const {
    const std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

}  // namespace zeva2::test
