// SPDX-License-Identifier: Apache-2.0
#include <mutex>

#include "runtime/clock.hpp"
#include "runtime/run_flag.hpp"

namespace zeva2 {

void RunFlag::sleep_interruptible(std::uint32_t delay_ms) {
  std::unique_lock lock(sleep_mutex);
  const Deadline deadline = deadline_after_ms(delay_ms);
  // The flag is tested under sleep_mutex, and the stop sequence notifies under it after clearing
  // the flag, so a stop cannot slip in between this test and the wait.
  sleep_wakeup.wait_until(lock, deadline, [this] { return !running.load(); });
}

void RunFlag::wake_sleepers() {
  const std::lock_guard lock(sleep_mutex);
  sleep_wakeup.notify_all();
}

}  // namespace zeva2
