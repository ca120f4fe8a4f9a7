// SPDX-License-Identifier: Apache-2.0
#include "messages/frame_receiver.hpp"

#include "connection/socket_wait.hpp"
#include "connection/transport.hpp"
#include "messages/frame_parser.hpp"
#include "runtime/clock.hpp"
#include "runtime/endpoint_state.hpp"

namespace zeva2 {

// Feeds one connection's bytes from the transport through a FrameParser into the ring until the
// connection ends or a stop is seen. The parser lives as long as this call, so a partial frame is
// carried from read to read but never into the next connection. When a read has nothing to give,
// the loop waits for the event the transport names and tries again.
ReceiveResult EndpointState::receive_loop(Transport& transport) {
  const std::atomic<bool>& running = owner.run().running;
  FrameParser parser(ring, receive, tuning.queue_full_policy, running);
  // Asks the parser at the moment of return, so a frame completed in the same chunk that ended the
  // connection still counts.
  const auto result = [&](ReceiveOutcome outcome, std::int32_t code) {
    return ReceiveResult{outcome, code, parser.frame_completed()};
  };
  // Keeps the error counter, last_socket_error and the returned code in step; the other outcomes
  // touch neither of the first two.
  const auto failed = [&](int error) {
    bump(receive.receive_errors);
    connection.last_socket_error.store(error, std::memory_order_relaxed);
    return result(ReceiveOutcome::ReceiveFailed, error);
  };
  std::vector<unsigned char>& buffer = receive.receive_buffer;

  for (;;) {
    if (!running.load()) return result(ReceiveOutcome::Stopped, Z2_EZOVEV_STOPPED);
    const IoResult io = transport.read(buffer.data(), buffer.size());
    if (io.status == IoStatus::End) {
      // An end the peer did not announce (TLS without close_notify) cuts a frame short only
      // when one is under way; between frames it is an ordinary close.
      if (io.clean_end || !parser.mid_frame()) return result(ReceiveOutcome::PeerClosed, 0);
      // The stop's own shutdown cuts the stream too; that is no receive error.
      if (!running.load()) return result(ReceiveOutcome::Stopped, Z2_EZOVEV_STOPPED);
      // Reached when, say, 40 bytes of a 100-byte payload had arrived: the frame can no longer be
      // completed.
      return failed(Z2_EZOVEV_TLS_FAILED);
    }
    if (io.status == IoStatus::Failed) return failed(io.code);
    if (io.status == IoStatus::Wait) {
      const SocketWait wait =
          wait_socket_event(transport.socket(), io.wait_for, tuning.poll_interval_ms, running);
      if (wait.result == SocketWaitResult::Stopped) {
        return result(ReceiveOutcome::Stopped, Z2_EZOVEV_STOPPED);
      }
      if (wait.result == SocketWaitResult::Failed) return failed(wait.error);
      // Ready and a time-out both come here, so a quiet connection is never ended for being idle.
      continue;
    }
    const std::size_t n = io.bytes;
    bump(receive.bytes_received, static_cast<std::uint64_t>(n));
    // Stored before parsing, which may block on a full ring, so it marks the arrival of the bytes.
    receive.last_receive_unix_ns.store(unix_time_ns(), std::memory_order_relaxed);
    switch (parser.consume(buffer.data(), n)) {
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
