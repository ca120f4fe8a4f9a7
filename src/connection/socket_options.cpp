// SPDX-License-Identifier: Apache-2.0
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "connection/socket_options.hpp"
#include "runtime/endpoint_state.hpp"
#include "runtime/text.hpp"

namespace zeva2 {

namespace {

// Applies the endpoint's tuning to a new socket, which connect_addresses passes in before it
// connects, and records the receive buffer size the kernel reports.
bool set_int_option(int socket, int level, int name, int value) {
  return ::setsockopt(socket, level, name, &value, sizeof value) == 0;
}

}  // namespace

void EndpointState::configure_socket(int socket) noexcept {
  // Option failures are only warnings: the socket is used with whatever took effect.
  const auto warn = [this](const char* prefix) noexcept {
    // Saved first, since logging may itself change errno.
    const int error = errno;
    owner.events().log<OnTextFailure::Drop>(client_id, Z2_EZOVEV_LOG_WARNING, prefix, error);
  };

  // Set before the connect because TCP settles its window scaling during the handshake.
  if (!set_int_option(socket, SOL_SOCKET, SO_RCVBUF,
                      static_cast<int>(tuning.socket_receive_buffer_bytes))) {
    warn("failed to set SO_RCVBUF, socket_error=");
  }
  // Read back because the kernel may grant another size than requested; Linux doubles the value
  // and caps it. If this call fails, the stored size stays as it was.
  int granted = 0;
  socklen_t length = sizeof granted;
  if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0) {
    connection.effective_receive_buffer_bytes.store(
        granted < 0 ? 0u : static_cast<std::uint32_t>(granted), std::memory_order_relaxed);
  }
  if (!set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1)) {
    warn("failed to enable SO_KEEPALIVE, socket_error=");
  }
  // The chain stops at the first failure, so there is at most one warning and errno belongs to the
  // option that failed. An idle time of 1500 ms becomes 2 seconds.
  if (!set_int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE,
                      keepalive_seconds(tuning.keepalive_idle_ms)) ||
      !set_int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL,
                      keepalive_seconds(tuning.keepalive_interval_ms)) ||
      !set_int_option(socket, IPPROTO_TCP, TCP_KEEPCNT,
                      static_cast<int>(tuning.keepalive_probe_count))) {
    warn("failed to tune TCP keepalive, socket_error=");
  }
  if (!set_int_option(socket, IPPROTO_TCP, TCP_NODELAY, 1)) {
    warn("failed to set TCP_NODELAY, socket_error=");
  }
}

}  // namespace zeva2
