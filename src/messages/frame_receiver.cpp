#include "messages/frame_receiver.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "connection/socket_wait.hpp"
#include "runtime/client.hpp"
#include "runtime/clock.hpp"

namespace zeva2 {

namespace {

constexpr auto kSpaceWait = std::chrono::milliseconds(5);

std::uint32_t little_endian_u32(const unsigned char* bytes) noexcept {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

ParseStatus FrameParser::consume(const unsigned char* data, std::size_t size) {
  const ParseStatus status = consume_chunk(data, size);
  // Nothing completed may wait for more data to arrive.
  endpoint_.publish_staged();
  return status;
}

ParseStatus FrameParser::consume_chunk(const unsigned char* data, std::size_t size) {
  std::size_t pos = 0;
  while (pos < size) {
    if (header_filled_ == 0 && size - pos >= 4) {
      // Whole header in the chunk: decoded in place, without a round trip through header_.
      header_filled_ = 4;
      pos += 4;
      if (!start_frame(little_endian_u32(data + pos - 4))) return status_;
    } else if (header_filled_ < 4) {
      const std::size_t take = std::min<std::size_t>(4 - header_filled_, size - pos);
      std::memcpy(header_ + header_filled_, data + pos, take);
      header_filled_ += static_cast<std::uint32_t>(take);
      pos += take;
      if (header_filled_ < 4) break;
      if (!start_frame(little_endian_u32(header_))) return status_;
    }
    const std::size_t take = std::min<std::size_t>(payload_length_ - payload_done_, size - pos);
    if (!discarding_) std::memcpy(slot_->data + payload_done_, data + pos, take);
    payload_done_ += static_cast<std::uint32_t>(take);
    pos += take;
    if (payload_done_ == payload_length_) {
      if (discarding_) {
        EndpointState::bump(endpoint_.messages_received);
        EndpointState::bump(endpoint_.messages_dropped);
      } else {
        endpoint_.stage_slot(payload_length_);
      }
      finish_frame();
    }
  }
  return ParseStatus::Continue;
}

// A header is complete: check it and find the frame a home. False ends the connection.
bool FrameParser::start_frame(std::uint32_t length) {
  payload_length_ = length;
  if (payload_length_ > kMaxPayload) {
    EndpointState::bump(endpoint_.protocol_errors);
    status_ = ParseStatus::ProtocolError;
    return false;
  }
  slot_ = endpoint_.reserve_slot();
  if (slot_ != nullptr) return true;
  // Staged messages hold slots the consumer cannot see yet: show them before calling it full.
  endpoint_.publish_staged();
  slot_ = endpoint_.reserve_slot();
  if (slot_ != nullptr) return true;

  EndpointState::bump(endpoint_.queue_full_events);
  switch (endpoint_.tuning.queue_full_policy) {
    case Z2_EZOVEV_QUEUE_FULL_DROP:
      // Skipped to its end even if space frees up meanwhile, so the stream stays in step.
      discarding_ = true;
      return true;
    case Z2_EZOVEV_QUEUE_FULL_BLOCK:
      slot_ = wait_for_space();
      if (slot_ != nullptr) return true;
      status_ = ParseStatus::Stopped;
      return false;
    default:
      EndpointState::bump(endpoint_.messages_dropped);
      status_ = ParseStatus::QueueFull;
      return false;
  }
}

// Stops reading the socket until the consumer frees a slot, so TCP pushes back on the server.
MessageSlot* FrameParser::wait_for_space() {
  const std::atomic<bool>& running = endpoint_.owner.running;
  const Deadline started = MonotonicClock::now();
  // The consumer can only free what it can see.
  endpoint_.publish_staged();
  MessageSlot* slot = nullptr;
  while (running.load()) {
    slot = endpoint_.reserve_slot();
    if (slot != nullptr) break;
    endpoint_.ring.wait_for_space(running, MonotonicClock::now() + kSpaceWait);
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicClock::now() - started);
  endpoint_.queue_blocked_ns.fetch_add(
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, waited.count())),
      std::memory_order_relaxed);
  return running.load() ? slot : nullptr;
}

void FrameParser::finish_frame() noexcept {
  frame_completed_ = true;
  header_filled_ = 0;
  payload_length_ = 0;
  payload_done_ = 0;
  slot_ = nullptr;
  discarding_ = false;
}

ReceiveResult EndpointState::receive_loop(int socket) {
  FrameParser parser(*this);
  const std::atomic<bool>& running = owner.running;
  const auto result = [&](ReceiveOutcome outcome, std::int32_t code) {
    return ReceiveResult{outcome, code, parser.frame_completed()};
  };
  const auto failed = [&](int error) {
    bump(receive_errors);
    last_socket_error.store(error, std::memory_order_relaxed);
    return result(ReceiveOutcome::ReceiveFailed, error);
  };

  for (;;) {
    if (!running.load()) return result(ReceiveOutcome::Stopped, Z2_EZOVEV_STOPPED);
    const ssize_t n = ::recv(socket, receive_buffer.data(), receive_buffer.size(), 0);
    if (n == 0) return result(ReceiveOutcome::PeerClosed, 0);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK && error != EINPROGRESS && error != EALREADY) {
        return failed(error);
      }
      const SocketWait wait =
          wait_socket_event(socket, SocketEvent::Readable, tuning.poll_interval_ms, running);
      if (wait.result == SocketWaitResult::Stopped) {
        return result(ReceiveOutcome::Stopped, Z2_EZOVEV_STOPPED);
      }
      if (wait.result == SocketWaitResult::Failed) return failed(wait.error);
      continue;
    }
    bump(bytes_received, static_cast<std::uint64_t>(n));
    last_receive_unix_ns.store(unix_time_ns(), std::memory_order_relaxed);
    switch (parser.consume(receive_buffer.data(), static_cast<std::size_t>(n))) {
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
