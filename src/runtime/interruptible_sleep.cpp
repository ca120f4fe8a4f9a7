#include <mutex>

#include "runtime/client.hpp"
#include "runtime/clock.hpp"

namespace zeva2 {

void Client::sleep_interruptible(std::uint32_t delay_ms) {
  std::unique_lock lock(sleep_mutex);
  const Deadline deadline = deadline_after_ms(delay_ms);
  // The flag is tested under sleep_mutex, and the stop sequence notifies under it after clearing
  // the flag, so a stop cannot slip in between this test and the wait.
  sleep_wakeup.wait_until(lock, deadline, [this] { return !running.load(); });
}

}  // namespace zeva2
