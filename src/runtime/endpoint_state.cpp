#include "runtime/endpoint_state.hpp"

#include <sys/socket.h>

#include <cstddef>

#include "connection/backoff.hpp"
#include "runtime/client.hpp"
#include "runtime/clock.hpp"

namespace zeva2 {

EndpointState::EndpointState(Client& client, EndpointCopy&& copy, const Tuning& values,
                             std::uint32_t queue_capacity)
    : owner(client),
      client_id(copy.client_id),
      host(std::move(copy.host)),
      port(copy.port),
      token(std::move(copy.token)),
      tuning(values),
      ring(queue_capacity),
      receive_buffer(values.receive_chunk_bytes, 0),
      // Each endpoint reads the clock itself, so endpoints of one client get different seeds.
      jitter_state(jitter_seed(monotonic_ns())) {
  check_layout();
}

EndpointState::~EndpointState() = default;

// Layout checks of a class that is not standard-layout; GCC and Clang both give the offsets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
void EndpointState::check_layout() {
  // The producer's and the consumer's hot fields never share a cache line.
  static_assert(offsetof(EndpointState, ring) % kCacheLine == 0);
  static_assert(offsetof(EndpointState, receive_buffer) % kCacheLine == 0);
  static_assert(offsetof(EndpointState, bytes_received) % kCacheLine == 0);
  static_assert(offsetof(EndpointState, last_receive_unix_ns) % kCacheLine == 0);
  static_assert(offsetof(EndpointState, messages_delivered) % kCacheLine == 0);
  static_assert(offsetof(EndpointState, connect_attempts) % kCacheLine == 0);
  static_assert(offsetof(EndpointState, socket_mutex) % kCacheLine == 0);
  static_assert(offsetof(EndpointState, protocol_errors) <
                offsetof(EndpointState, bytes_received) + kCacheLine);
}
#pragma GCC diagnostic pop

void EndpointState::reset_ring() noexcept {
  const std::uint64_t discarded = ring.reset();
  if (discarded != 0) messages_dropped.fetch_add(discarded, std::memory_order_relaxed);
}

void EndpointState::interrupt() {
  ring.wake_all();
  const std::lock_guard lock(socket_mutex);
  // Only shut down: the network thread owns the descriptor and closes it.
  if (active_socket >= 0) ::shutdown(active_socket, SHUT_RDWR);
}

}  // namespace zeva2
