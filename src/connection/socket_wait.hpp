// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>

namespace zeva2 {

enum class SocketEvent : std::uint32_t { Readable = 0, Writable = 1 };

enum class SocketWaitResult : std::uint32_t { Ready = 0, TimedOut = 1, Stopped = 2, Failed = 3 };

struct SocketWait {
  SocketWaitResult result;
  int error;  // errno value; meaningful only for Failed
};

// Waits until `socket` is readable or writable, at most timeout_ms, and gives up once `running`
// is cleared. The flag is tested only between polls: the stop sequence also shuts the socket
// down, which ends a pending poll. Never throws.
SocketWait wait_socket_event(int socket, SocketEvent event, std::uint32_t timeout_ms,
                             const std::atomic<bool>& running) noexcept;

}  // namespace zeva2
