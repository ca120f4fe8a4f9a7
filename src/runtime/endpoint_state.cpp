// SPDX-License-Identifier: Apache-2.0
#include "runtime/endpoint_state.hpp"

#include <cstddef>

#include "connection/backoff.hpp"
#include "runtime/clock.hpp"

namespace zeva2 {

EndpointState::EndpointState(const ClientLink& client, EndpointCopy&& copy, const Tuning& values,
                             std::uint32_t queue_capacity)
    : owner(client),
      client_id(copy.client_id),
      tuning(values),
      // Each endpoint reads the clock itself, so endpoints of one client get different seeds.
      connection(std::move(copy.host), copy.port, std::move(copy.token), std::move(copy.tls),
                 jitter_seed(monotonic_ns())),
      ring(queue_capacity),
      receive(values.receive_chunk_bytes) {
  check_layout();
}

EndpointState::~EndpointState() = default;

// Layout checks of a class that is not standard-layout; GCC and Clang both give the offsets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
void EndpointState::check_layout() {
  // The producer's and the consumer's hot fields never share a cache line.
  static_assert(offsetof(EndpointState, connection) % kCacheLine == 0);
  static_assert(offsetof(EndpointState, ring) % kCacheLine == 0);
  static_assert(offsetof(EndpointState, receive) % kCacheLine == 0);
  static_assert(offsetof(EndpointState, delivery) % kCacheLine == 0);
  static_assert(offsetof(ReceiveCounters, last_receive_unix_ns) % kCacheLine == 0);
  static_assert(offsetof(ReceiveCounters, protocol_errors) < kCacheLine);
  static_assert(offsetof(ReceiveState, receive_buffer) % kCacheLine == 0);
  static_assert(offsetof(ConnectionState, connect_attempts) % kCacheLine == 0);
  static_assert(offsetof(ConnectionState, socket_mutex) % kCacheLine == 0);
  static_assert(sizeof(DeliveryState) == kCacheLine);
}
#pragma GCC diagnostic pop

void EndpointState::reset_ring() noexcept {
  const std::uint64_t discarded = ring.reset();
  if (discarded != 0) bump(receive.messages_dropped, discarded);
}

void EndpointState::interrupt() {
  ring.wake_all();
  connection.shut_down_active_socket();
}

}  // namespace zeva2
