#pragma once

#include <cstddef>
#include <cstdint>

#include "messages/message_ring.hpp"

namespace zeva2 {

class EndpointState;

enum class ReceiveOutcome : std::uint32_t {
  Stopped = 0,        // the run flag was found cleared; code 3
  PeerClosed = 1,     // a read returned 0 bytes; code 0
  ReceiveFailed = 2,  // a read or readiness wait failed; code errno
  ProtocolError = 3,  // a header announced more than kMaxPayload bytes; code -7
  QueueFull = 4,      // the ring was full under the disconnect policy; code -8
};

struct ReceiveResult {
  ReceiveOutcome outcome;
  std::int32_t error_code;
  bool frame_completed;  // any frame was taken off this connection
};

enum class ParseStatus { Continue, ProtocolError, QueueFull, Stopped };

// Cuts one connection's byte stream into frames and stores each payload straight from the
// receive buffer into its ring slot, applying the queue-full policy. Its state carries partial
// headers and payloads across reads; a new connection starts a new parser.
class FrameParser {
 public:
  explicit FrameParser(EndpointState& endpoint) noexcept : endpoint_(endpoint) {}

  // Consumes `size` bytes; anything but Continue ends the connection and the rest is ignored.
  // Frames completed in the chunk are published in batches, all of them before it returns.
  ParseStatus consume(const unsigned char* data, std::size_t size);
  bool frame_completed() const noexcept { return frame_completed_; }

 private:
  ParseStatus consume_chunk(const unsigned char* data, std::size_t size);
  bool start_frame(std::uint32_t length);
  MessageSlot* wait_for_space();
  void finish_frame() noexcept;

  EndpointState& endpoint_;
  unsigned char header_[4] = {};
  std::uint32_t header_filled_ = 0;
  std::uint32_t payload_length_ = 0;
  std::uint32_t payload_done_ = 0;
  MessageSlot* slot_ = nullptr;
  bool discarding_ = false;
  bool frame_completed_ = false;
  ParseStatus status_ = ParseStatus::Continue;
};

}  // namespace zeva2
