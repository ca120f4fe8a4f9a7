// SPDX-License-Identifier: Apache-2.0
#include "connection/connection_state.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace zeva2 {

// Keeps the one descriptor that the network thread and a stop share. Each function touches it only
// under socket_mutex, with -1 meaning none, and the two that set it back to -1 also close the
// descriptor.
ConnectionState::ConnectionState(std::string&& host_copy, std::uint16_t port_number,
                                 SecretBytes&& token_copy,
                                 std::unique_ptr<const TlsContext>&& tls_context,
                                 std::uint64_t seed)
    : host(std::move(host_copy)),
      port(port_number),
      token(std::move(token_copy)),
      tls(std::move(tls_context)),
      jitter_state(seed) {}

void ConnectionState::register_socket(int socket) {
  const std::lock_guard lock(socket_mutex);
  // Overwrites without closing, so an earlier socket must have been released first.
  active_socket = socket;
}

void ConnectionState::release_socket(int socket) {
  const std::lock_guard lock(socket_mutex);
  if (active_socket == socket) active_socket = -1;
  ::close(socket);
}

void ConnectionState::close_active_socket() {
  const std::lock_guard lock(socket_mutex);
  const int socket = active_socket;
  active_socket = -1;
  if (socket >= 0) ::close(socket);
}

void ConnectionState::shut_down_active_socket() {
  const std::lock_guard lock(socket_mutex);
  // The descriptor stays registered and open, so its number cannot be reused until it is closed.
  if (active_socket >= 0) ::shutdown(active_socket, SHUT_RDWR);
}

}  // namespace zeva2
