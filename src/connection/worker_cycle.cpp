#include <chrono>
#include <exception>

#include "connection/backoff.hpp"
#include "connection/connector.hpp"
#include "messages/frame_receiver.hpp"
#include "runtime/client.hpp"
#include "runtime/clock.hpp"
#include "runtime/text.hpp"

namespace zeva2 {

void EndpointState::network_main() noexcept {
  try {
    network_main_impl();
    return;
  } catch (const std::exception& failure) {
    mark_worker_failed();
    try {
      owner.set_last_error(concat("network worker failed: ", std::string_view(failure.what())));
    } catch (...) {
    }
  } catch (...) {
    mark_worker_failed();
    owner.set_last_error("network worker failed with an unknown exception");
  }
}

void EndpointState::mark_worker_failed() noexcept {
  try {
    close_active_socket();
  } catch (...) {
  }
  connected.store(0, std::memory_order_relaxed);
  last_socket_error.store(Z2_EZOVEV_SYSTEM_ERROR, std::memory_order_relaxed);
}

// One pass per connection attempt, until the run flag is found cleared. The stop sequence
// clears the flag before it shuts the registered socket down, and every wait below tests the
// flag before it sleeps, so each phase ends promptly: a pending connect or token send through
// the shutdown, the receive wait through its poll interval or the shutdown, the wait for ring
// space within 5 ms, and the backoff through sleep_interruptible.
void EndpointState::network_main_impl() {
  Client& client = owner;
  const std::atomic<bool>& running = client.running;
  std::uint32_t delay = tuning.reconnect_initial_delay_ms;
  const std::uint32_t max_delay = tuning.reconnect_max_delay_ms;
  AddressList addresses;

  const auto failure_backoff = [&] {
    const std::uint32_t sleep = backoff_sleep_ms(jitter_state, delay, max_delay);
    delay = doubled_delay(delay, max_delay);
    client.sleep_interruptible(sleep);
  };
  const auto disconnected = [&](std::int32_t code) {
    client.post_state(client_id, Z2_EZOVEV_STATE_DISCONNECTED, code);
  };

  for (;;) {
    if (!running.load()) {
      connected.store(0, std::memory_order_relaxed);
      return;
    }
    const std::uint64_t earlier_attempts = connect_attempts.load(std::memory_order_relaxed);
    bump(connect_attempts);
    if (earlier_attempts != 0) bump(reconnect_attempts);
    client.post_state(client_id, Z2_EZOVEV_STATE_CONNECTING, 0);
    client.post_log(client_id, Z2_EZOVEV_LOG_INFO, concat("connecting to ", host, ":", port));

    // Reported even when a stop arrived meanwhile: the resolver cannot be interrupted.
    const int resolved = resolve_addresses(host, port, addresses);
    if (resolved != 0) {
      last_socket_error.store(resolved, std::memory_order_relaxed);
      client.set_last_error(
          concat("client ", client_id, " failed to resolve host ", host, ": ", resolved));
      disconnected(resolved);
      client.post_log(client_id, Z2_EZOVEV_LOG_WARNING,
                      concat("host resolution failed, resolver_error=", resolved));
      failure_backoff();
      continue;
    }

    const ConnectResult connection = connect_addresses(*this, addresses);
    addresses.clear();
    if (connection.status == ConnectStatus::Stopped) {
      connected.store(0, std::memory_order_relaxed);
      return;
    }
    if (connection.status == ConnectStatus::Failed) {
      last_socket_error.store(connection.error, std::memory_order_relaxed);
      disconnected(connection.error);
      client.post_log(client_id, Z2_EZOVEV_LOG_WARNING,
                      concat("connect failed, socket_error=", connection.error));
      failure_backoff();
      continue;
    }

    const int socket = connection.socket;
    connected.store(1, std::memory_order_relaxed);
    last_socket_error.store(0, std::memory_order_relaxed);
    client.post_state(client_id, Z2_EZOVEV_STATE_CONNECTED, 0);
    client.post_log(client_id, Z2_EZOVEV_LOG_INFO, "connected");
    const Deadline connection_start = MonotonicClock::now();

    const TokenResult token_result = send_token(*this, socket);
    if (!token_result.sent) {
      last_socket_error.store(token_result.code, std::memory_order_relaxed);
      client.post_log(client_id, Z2_EZOVEV_LOG_WARNING,
                      concat("token send failed, socket_error=", token_result.code));
      connected.store(0, std::memory_order_relaxed);
      disconnected(token_result.code);
      release_socket(socket);
      failure_backoff();
      continue;
    }

    const ReceiveResult received = receive_loop(socket);
    const Deadline connection_end = MonotonicClock::now();
    connected.store(0, std::memory_order_relaxed);
    release_socket(socket);
    if (!running.load()) return;

    disconnected(received.error_code);
    switch (received.outcome) {
      case ReceiveOutcome::PeerClosed:
        client.post_log(client_id, Z2_EZOVEV_LOG_INFO, "peer closed connection");
        break;
      case ReceiveOutcome::ReceiveFailed:
        client.post_log(client_id, Z2_EZOVEV_LOG_WARNING,
                        concat("receive failed, socket_error=", received.error_code));
        break;
      case ReceiveOutcome::ProtocolError:
        client.set_last_error(
            concat("client ", client_id, " received a payload length greater than ", kMaxPayload));
        client.post_log(client_id, Z2_EZOVEV_LOG_ERROR,
                        "protocol error: payload length exceeds configured maximum");
        break;
      case ReceiveOutcome::QueueFull:
        client.set_last_error(
            concat("client ", client_id, " disconnected because its message queue was full"));
        client.post_log(client_id, Z2_EZOVEV_LOG_WARNING,
                        "message queue full; disconnecting to avoid TCP backpressure");
        break;
      case ReceiveOutcome::Stopped:
        break;
    }

    const auto lasted_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(connection_end - connection_start)
            .count();
    if (received.frame_completed &&
        lasted_ms >= static_cast<std::int64_t>(tuning.stable_connection_ms)) {
      delay = tuning.reconnect_initial_delay_ms;
      client.sleep_interruptible(backoff_sleep_ms(jitter_state, delay, max_delay));
    } else {
      failure_backoff();
    }
  }
}

}  // namespace zeva2
