// SPDX-License-Identifier: Apache-2.0
#include <cerrno>
#include <chrono>

#include "connection/connector.hpp"
#include "connection/socket_wait.hpp"
#include "connection/transport.hpp"
#include "runtime/clock.hpp"
#include "runtime/endpoint_state.hpp"

namespace zeva2 {

namespace {

// The writability wait allowed before the token deadline, in whole milliseconds.
std::uint32_t wait_budget_ms(Deadline deadline, Deadline now) {
  return static_cast<std::uint32_t>(poll_timeout_ms(deadline, now));
}

}  // namespace

// Sends the whole token, going on from `sent` after a partial write: if 60 bytes of a 100-byte
// token are taken, the next call offers 40 from offset 60. A stop comes back as Failed with code
// 0, not as Stopped.
StepResult send_token(EndpointState& endpoint, Transport& transport) {
  // Fixed once on entry, so repeated waits share one budget instead of each getting a new one.
  const Deadline deadline = deadline_after_ms(endpoint.tuning.token_send_timeout_ms);
  const std::atomic<bool>& running = endpoint.owner.run().running;
  const SecretBytes& token = endpoint.connection.token;
  std::size_t sent = 0;
  while (running.load()) {
    // Tested before the write, so an empty token is Done at once and no zero-length write reaches
    // the transport.
    if (sent == token.size()) return StepResult::done();
    const IoResult io = transport.write(token.data() + sent, token.size() - sent);
    if (io.status == IoStatus::Data) {
      sent += io.bytes;
      continue;
    }
    if (io.status != IoStatus::Wait) return StepResult::failed(io.code);

    // The transport cannot take more; the deadline only matters once a send would block.
    const Deadline now = MonotonicClock::now();
    if (now >= deadline) return StepResult::failed(ETIMEDOUT);
    // Waits for the event the transport named, which need not be writability: a TLS write may have
    // to read first.
    const SocketWait wait =
        wait_socket_event(transport.socket(), io.wait_for, wait_budget_ms(deadline, now), running);
    switch (wait.result) {
      case SocketWaitResult::Ready:
        continue;
      case SocketWaitResult::TimedOut:
        return StepResult::failed(ETIMEDOUT);
      case SocketWaitResult::Stopped:
        return StepResult::failed(0);
      case SocketWaitResult::Failed:
        return StepResult::failed(wait.error);
    }
  }
  // A stop that arrives just after the last byte still counts as Done.
  return sent == token.size() ? StepResult::done() : StepResult::failed(0);
}

}  // namespace zeva2
