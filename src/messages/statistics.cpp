// SPDX-License-Identifier: Apache-2.0
#include "runtime/endpoint_state.hpp"

namespace zeva2 {

// Fills the caller's struct with one endpoint's identity, connection state and counters, taking no
// lock, so the threads that update them are not held up. Each atomic is loaded separately and
// relaxed, so the fields need not belong to one instant.
void EndpointState::copy_stats(z2_ezovev_stats& stats) const noexcept {
  constexpr auto relaxed = std::memory_order_relaxed;
  stats.client_id = client_id;
  stats.connected = connection.connected.load(relaxed);
  stats.effective_receive_buffer_bytes = connection.effective_receive_buffer_bytes.load(relaxed);
  stats.bytes_received = receive.bytes_received.load(relaxed);
  stats.messages_received = receive.messages_received.load(relaxed);
  stats.messages_enqueued = receive.messages_enqueued.load(relaxed);
  // May exceed the enqueued count just read: with 10 loaded there, one more message queued and
  // read before this load gives 11 here.
  stats.messages_delivered = delivery.messages_delivered.load(relaxed);
  stats.messages_dropped = receive.messages_dropped.load(relaxed);
  stats.queue_full_events = receive.queue_full_events.load(relaxed);
  stats.queue_blocked_ns = receive.queue_blocked_ns.load(relaxed);
  stats.connect_attempts = connection.connect_attempts.load(relaxed);
  stats.reconnect_attempts = connection.reconnect_attempts.load(relaxed);
  stats.receive_errors = receive.receive_errors.load(relaxed);
  stats.protocol_errors = receive.protocol_errors.load(relaxed);
  // The event thread adds to this too, through Client::count_callback_exception, so it can rise
  // without any message being delivered.
  stats.callback_exceptions = delivery.callback_exceptions.load(relaxed);
  // read_message counts a message before popping its slot, so one message can show up both as
  // delivered and in this depth.
  stats.queue_depth = ring.depth();
  stats.queue_capacity = ring.capacity();
  stats.last_receive_unix_ns = receive.last_receive_unix_ns.load(relaxed);
  stats.last_socket_error = connection.last_socket_error.load(relaxed);
  stats.reserved = 0;
}

}  // namespace zeva2
