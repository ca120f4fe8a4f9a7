#include "runtime/client.hpp"

namespace zeva2 {

void EndpointState::copy_stats(z2_ezovev_stats& stats) const noexcept {
  constexpr auto relaxed = std::memory_order_relaxed;
  stats.client_id = client_id;
  stats.connected = connected.load(relaxed);
  stats.effective_receive_buffer_bytes = effective_receive_buffer_bytes.load(relaxed);
  stats.bytes_received = bytes_received.load(relaxed);
  stats.messages_received = messages_received.load(relaxed);
  stats.messages_enqueued = messages_enqueued.load(relaxed);
  stats.messages_delivered = messages_delivered.load(relaxed);
  stats.messages_dropped = messages_dropped.load(relaxed);
  stats.queue_full_events = queue_full_events.load(relaxed);
  stats.queue_blocked_ns = queue_blocked_ns.load(relaxed);
  stats.connect_attempts = connect_attempts.load(relaxed);
  stats.reconnect_attempts = reconnect_attempts.load(relaxed);
  stats.receive_errors = receive_errors.load(relaxed);
  stats.protocol_errors = protocol_errors.load(relaxed);
  stats.callback_exceptions = callback_exceptions.load(relaxed);
  stats.queue_depth = ring.depth();
  stats.queue_capacity = ring.capacity();
  stats.last_receive_unix_ns = last_receive_unix_ns.load(relaxed);
  stats.last_socket_error = last_socket_error.load(relaxed);
  stats.reserved = 0;
}

}  // namespace zeva2
