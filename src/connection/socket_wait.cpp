// SPDX-License-Identifier: Apache-2.0
#include "connection/socket_wait.hpp"

#include <poll.h>

#include <cerrno>

#include "runtime/clock.hpp"

namespace zeva2 {

// Polls one socket against a deadline fixed on entry, so a poll interrupted by a signal resumes
// with only the time that is left. The run flag is tested before the deadline, so a stop wins over
// a timeout.
SocketWait wait_socket_event(int socket, SocketEvent event, std::uint32_t timeout_ms,
                             const std::atomic<bool>& running) noexcept {
  const Deadline deadline = deadline_after_ms(timeout_ms);
  const short wanted = event == SocketEvent::Readable ? POLLIN : POLLOUT;
  for (;;) {
    if (!running.load()) return {SocketWaitResult::Stopped, 0};
    const Deadline now = MonotonicClock::now();
    if (now >= deadline) return {SocketWaitResult::TimedOut, 0};
    pollfd entry{socket, static_cast<short>(wanted | POLLERR | POLLHUP | POLLNVAL), 0};
    const int ready = ::poll(&entry, 1, poll_timeout_ms(deadline, now));
    if (ready == 0) return {SocketWaitResult::TimedOut, 0};
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {SocketWaitResult::Failed, errno};
    }
    // Data that arrived before a hang-up is still read: the wanted event wins over POLLHUP.
    if (entry.revents & POLLNVAL) return {SocketWaitResult::Failed, EBADF};
    // A failed connect can report POLLOUT together with POLLERR and so counts as Ready here;
    // finish_connect then gets the real error from SO_ERROR.
    if (entry.revents & wanted) return {SocketWaitResult::Ready, 0};
    if (entry.revents & (POLLERR | POLLHUP)) return {SocketWaitResult::Failed, ECONNRESET};
  }
}

}  // namespace zeva2
