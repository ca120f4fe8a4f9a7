// SPDX-License-Identifier: Apache-2.0
#include <chrono>
#include <exception>
#include <string_view>

#include "connection/backoff.hpp"
#include "connection/connector.hpp"
#include "runtime/clock.hpp"
#include "runtime/endpoint_state.hpp"
#include "runtime/forced_unwind.hpp"
#include "runtime/text.hpp"

namespace zeva2 {

// Runs an endpoint's network thread: resolve, connect, send the token, receive until the
// connection ends, back off, start again. A phase that fails records its code, posts DISCONNECTED
// and sleeps before the next pass. An exception that leaves the loop is handled here: the endpoint
// is marked as failed, the error is reported, and the loop is not entered again. The connected
// flag and the last error are relaxed atomics, so reading them orders no other data.
void EndpointState::network_main() {
  constexpr auto drop = OnTextFailure::Drop;
  catch_all_but_forced_unwind(
      [this] { network_main_impl(); },
      [this] {
        mark_worker_failed();
        try {
          // Rethrown only to find its type. This needs the handler to run while the exception is
          // still being handled; a bare throw outside that would terminate the process.
          throw;
        } catch (const std::exception& failure) {
          owner.errors().report<drop>("network worker failed: ", std::string_view(failure.what()));
        } catch (...) {
          owner.errors().report<drop>("network worker failed with an unknown exception");
        }
      });
}

void EndpointState::mark_worker_failed() noexcept {
  // Whatever closing throws is swallowed, so that the two stores below still happen and nothing
  // leaves this noexcept function, which would terminate the process.
  try {
    connection.close_active_socket();
  } catch (...) {
  }
  connection.connected.store(0, std::memory_order_relaxed);
  connection.last_socket_error.store(Z2_EZOVEV_SYSTEM_ERROR, std::memory_order_relaxed);
}

// One pass per connection attempt, until the run flag is found cleared. The stop sequence
// clears the flag before it shuts the registered socket down, and every wait below tests the
// flag before it sleeps, so each phase ends promptly: a pending connect or token send through
// the shutdown, the receive wait through its poll interval or the shutdown, the wait for ring
// space within 5 ms, and the backoff through sleep_interruptible. A text that cannot be built
// here ends the cycle like any other failure of it (OnTextFailure::Throw).
void EndpointState::network_main_impl() {
  constexpr auto ends_cycle = OnTextFailure::Throw;
  RunFlag& run = owner.run();
  EventChannel& events = owner.events();
  LastError& errors = owner.errors();
  ConnectionState& link = connection;
  std::uint32_t delay = tuning.reconnect_initial_delay_ms;
  const std::uint32_t max_delay = tuning.reconnect_max_delay_ms;
  AddressList addresses;

  // The sleep is computed before the delay grows, so the first failure uses the initial delay and
  // the second the result of one doubled_delay.
  const auto failure_backoff = [&] {
    const std::uint32_t sleep = backoff_sleep_ms(link.jitter_state, delay, max_delay);
    delay = doubled_delay(delay, max_delay);
    run.sleep_interruptible(sleep);
  };
  const auto disconnected = [&](std::int32_t code) {
    events.post_state(client_id, Z2_EZOVEV_STATE_DISCONNECTED, code);
  };
  const auto failed_step = [&](std::int32_t code) {
    link.last_socket_error.store(code, std::memory_order_relaxed);
  };

  for (;;) {
    if (!run.running.load()) {
      link.connected.store(0, std::memory_order_relaxed);
      return;
    }
    // The count before this attempt decides whether it is a reconnect: from zero, three attempts
    // give three connect attempts and two reconnects. It carries over between connections.
    const std::uint64_t earlier_attempts = link.connect_attempts.load(std::memory_order_relaxed);
    bump(link.connect_attempts);
    if (earlier_attempts != 0) bump(link.reconnect_attempts);
    events.post_state(client_id, Z2_EZOVEV_STATE_CONNECTING, 0);
    events.log<ends_cycle>(client_id, Z2_EZOVEV_LOG_INFO, "connecting to ", link.host, ":",
                           link.port);

    // Reported even when a stop arrived meanwhile: the resolver cannot be interrupted.
    const StepResult resolved = resolve_addresses(link.host, link.port, addresses);
    if (resolved.status != StepStatus::Done) {
      // This code comes from the resolver, although it shares last_socket_error with the codes of
      // the later phases.
      failed_step(resolved.code);
      errors.report<ends_cycle>("client ", client_id, " failed to resolve host ", link.host, ": ",
                                resolved.code);
      disconnected(resolved.code);
      events.log<ends_cycle>(client_id, Z2_EZOVEV_LOG_WARNING,
                             "host resolution failed, resolver_error=", resolved.code);
      failure_backoff();
      continue;
    }

    const ConnectResult connected = connect_addresses(*this, addresses);
    // The list outlives the pass, so it is emptied here rather than held through the connection.
    addresses.clear();
    // A stop while connecting ends the thread without a DISCONNECTED event or a backoff.
    if (connected.step.status == StepStatus::Stopped) {
      link.connected.store(0, std::memory_order_relaxed);
      return;
    }
    if (connected.step.status == StepStatus::Failed) {
      failed_step(connected.step.code);
      disconnected(connected.step.code);
      events.log<ends_cycle>(client_id, Z2_EZOVEV_LOG_WARNING,
                             "connect failed, socket_error=", connected.step.code);
      failure_backoff();
      continue;
    }

    // From here the socket has to be released on each way out: after a failed token send or after
    // the receive loop. If a log text throws in between, mark_worker_failed does the closing.
    const int socket = connected.socket;
    link.connected.store(1, std::memory_order_relaxed);
    link.last_socket_error.store(0, std::memory_order_relaxed);
    // Announced before the token goes out, so CONNECTED means an open connection, not that the
    // peer took the token.
    events.post_state(client_id, Z2_EZOVEV_STATE_CONNECTED, 0);
    events.log<ends_cycle>(client_id, Z2_EZOVEV_LOG_INFO, "connected");
    // Taken before the token send, so the time spent sending counts towards stable_connection_ms.
    const Deadline connection_start = MonotonicClock::now();

    const StepResult token_sent = send_token(*this, socket);
    // A stop during the send also lands here, with code 0; the next pass then finds the run flag
    // cleared and returns.
    if (token_sent.status != StepStatus::Done) {
      failed_step(token_sent.code);
      events.log<ends_cycle>(client_id, Z2_EZOVEV_LOG_WARNING,
                             "token send failed, socket_error=", token_sent.code);
      link.connected.store(0, std::memory_order_relaxed);
      disconnected(token_sent.code);
      link.release_socket(socket);
      failure_backoff();
      continue;
    }

    const ReceiveResult received = receive_loop(socket);
    const Deadline connection_end = MonotonicClock::now();
    link.connected.store(0, std::memory_order_relaxed);
    link.release_socket(socket);
    // Comes after the flag is reset and the socket released, so a stop skips only the event, the
    // log and the backoff, whatever the outcome was.
    if (!run.running.load()) return;

    // For ReceiveFailed, receive_loop has already stored this code in last_socket_error. A
    // protocol error or a full queue passes its code in the event only.
    disconnected(received.error_code);
    switch (received.outcome) {
      case ReceiveOutcome::PeerClosed:
        events.log<ends_cycle>(client_id, Z2_EZOVEV_LOG_INFO, "peer closed connection");
        break;
      case ReceiveOutcome::ReceiveFailed:
        events.log<ends_cycle>(client_id, Z2_EZOVEV_LOG_WARNING,
                               "receive failed, socket_error=", received.error_code);
        break;
      case ReceiveOutcome::ProtocolError:
        errors.report<ends_cycle>("client ", client_id, " received a payload length greater than ",
                                  Z2_EZOVEV_MAX_PAYLOAD);
        events.log<ends_cycle>(client_id, Z2_EZOVEV_LOG_ERROR,
                               "protocol error: payload length exceeds configured maximum");
        break;
      case ReceiveOutcome::QueueFull:
        errors.report<ends_cycle>("client ", client_id,
                                  " disconnected because its message queue was full");
        events.log<ends_cycle>(client_id, Z2_EZOVEV_LOG_WARNING,
                               "message queue full; disconnecting to avoid TCP backpressure");
        break;
      case ReceiveOutcome::Stopped:
        break;
    }

    const auto lasted_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(connection_end - connection_start)
            .count();
    // Both conditions are needed to reset the backoff. With stable_connection_ms at 5000, a
    // connection of 6000 ms that completed a frame resets it; one of 6000 ms without a frame, or
    // of 4000 ms with one, goes on with the grown delay.
    if (received.frame_completed &&
        lasted_ms >= static_cast<std::int64_t>(tuning.stable_connection_ms)) {
      delay = tuning.reconnect_initial_delay_ms;
      // The delay is not doubled after this sleep, so a failure in the next pass starts from the
      // initial delay as well.
      run.sleep_interruptible(backoff_sleep_ms(link.jitter_state, delay, max_delay));
    } else {
      failure_backoff();
    }
  }
}

}  // namespace zeva2
