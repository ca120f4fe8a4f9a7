// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zeva2 {

// The client's run flag and the sleep that a stop cuts short. Every client thread reads the flag
// without a lock; a cleared flag is the order to finish.
class RunFlag {
 public:
  // Returns after delay_ms on the monotonic clock, or at once when `running` is cleared.
  void sleep_interruptible(std::uint32_t delay_ms);
  // Stop sequence, after clearing `running`: wakes every sleeper. Notifying under sleep_mutex
  // means no sleeper can test the flag before the store and wait after the notification.
  void wake_sleepers();

  // Set by start and cleared by stop, both under the client's lifecycle_mutex.
  std::atomic<bool> running{false};

 private:
  std::mutex sleep_mutex;
  std::condition_variable sleep_wakeup;
};

}  // namespace zeva2
