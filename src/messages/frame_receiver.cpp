// SPDX-License-Identifier: Apache-2.0
#include "messages/frame_receiver.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "connection/socket_wait.hpp"
#include "messages/frame_parser.hpp"
#include "runtime/clock.hpp"
#include "runtime/endpoint_state.hpp"

namespace zeva2 {

// Reads one connection until it ends, passing each chunk to a parser that lives as long as the
// call. A frame cut off by the end is dropped with the parser, while messages already published
// stay in the ring. The caller releases the socket.
ReceiveResult EndpointState::receive_loop(int socket) {
  const std::atomic<bool>& running = owner.run().running;
  FrameParser parser(ring, receive, tuning.queue_full_policy, running);
  // Asks the parser at the moment of return, so frames completed in the final chunk count too.
  const auto result = [&](ReceiveOutcome outcome, std::int32_t code) {
    return ReceiveResult{outcome, code, parser.frame_completed()};
  };
  const auto failed = [&](int error) {
    bump(receive.receive_errors);
    connection.last_socket_error.store(error, std::memory_order_relaxed);
    return result(ReceiveOutcome::ReceiveFailed, error);
  };
  std::vector<unsigned char>& buffer = receive.receive_buffer;

  for (;;) {
    if (!running.load()) return result(ReceiveOutcome::Stopped, Z2_EZOVEV_STOPPED);
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n == 0) return result(ReceiveOutcome::PeerClosed, 0);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK && error != EINPROGRESS && error != EALREADY) {
        return failed(error);
      }
      // Reached only when a read found nothing, so a busy stream skips the wait. A timeout is no
      // error: it falls through to the continue, which tests the flag and reads again.
      const SocketWait wait =
          wait_socket_event(socket, SocketEvent::Readable, tuning.poll_interval_ms, running);
      if (wait.result == SocketWaitResult::Stopped) {
        return result(ReceiveOutcome::Stopped, Z2_EZOVEV_STOPPED);
      }
      if (wait.result == SocketWaitResult::Failed) return failed(wait.error);
      continue;
    }
    // Counted before parsing, so bytes of a chunk that the parser abandons midway are included.
    bump(receive.bytes_received, static_cast<std::uint64_t>(n));
    receive.last_receive_unix_ns.store(unix_time_ns(), std::memory_order_relaxed);
    // The parser copies what it keeps, so the buffer can be reused at once. Under the blocking
    // policy this call may wait for ring space, and no read happens meanwhile.
    switch (parser.consume(buffer.data(), static_cast<std::size_t>(n))) {
      case ParseStatus::Continue:
        break;
      case ParseStatus::ProtocolError:
        return result(ReceiveOutcome::ProtocolError, Z2_EZOVEV_PROTOCOL_ERROR);
      case ParseStatus::QueueFull:
        return result(ReceiveOutcome::QueueFull, Z2_EZOVEV_QUEUE_FULL);
      case ParseStatus::Stopped:
        return result(ReceiveOutcome::Stopped, Z2_EZOVEV_STOPPED);
    }
  }
}

}  // namespace zeva2
