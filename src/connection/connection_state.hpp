// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "connection/tls_context.hpp"
#include "runtime/cache_line.hpp"
#include "runtime/secret_bytes.hpp"

namespace zeva2 {

// The network thread's part of an endpoint: where it connects, the socket it holds, the state
// of its backoff and what it counts of its attempts. Only the network thread writes it; the stop
// sequence only shuts the registered socket down, and readers of the statistics only load.
struct alignas(kCacheLine) ConnectionState {
  ConnectionState(std::string&& host_copy, std::uint16_t port_number, SecretBytes&& token_copy,
                  std::unique_ptr<const TlsContext>&& tls_context, std::uint64_t seed);

  // Stores a new socket so that a stop can shut it down; the caller closes it if this throws.
  void register_socket(int socket);
  // Unregisters `socket` if it is the registered one, and closes it.
  void release_socket(int socket);
  // Closes whatever socket is registered.
  void close_active_socket();
  // Stop sequence: only shuts the registered socket down, since the network thread owns it.
  void shut_down_active_socket();

  const std::string host;
  const std::uint16_t port;
  const SecretBytes token;  // cleared before its memory is released
  // Null for a plain TCP endpoint; built at create and only read afterwards.
  const std::unique_ptr<const TlsContext> tls;

  // Relaxed stores by the network thread; read anywhere.
  alignas(kCacheLine) std::atomic<std::uint64_t> connect_attempts{0};
  std::atomic<std::uint64_t> reconnect_attempts{0};
  std::atomic<std::uint32_t> connected{0};
  std::atomic<std::uint32_t> effective_receive_buffer_bytes{0};
  std::atomic<std::int32_t> last_socket_error{0};
  std::uint64_t jitter_state;  // MINSTD state, 1 to 2^31 - 2

  // Guards active_socket: the network thread stores, clears and closes its descriptor under it,
  // and the stop sequence shuts it down under it, so a closed (perhaps reused) descriptor is
  // never shut down.
  alignas(kCacheLine) std::mutex socket_mutex;
  int active_socket = -1;
};

}  // namespace zeva2
