// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "messages/little_endian.hpp"
#include "messages/message_counters.hpp"
#include "messages/message_ring.hpp"

namespace zeva2 {

enum class ParseStatus { Continue, ProtocolError, QueueFull, Stopped };

// Cuts one connection's byte stream into frames and stores each payload straight into its ring
// slot, applying the queue-full policy. It works on what it is given and nothing else: the ring
// it produces into (as its one producer), the counters it keeps, the policy, and the run flag
// that ends a blocked wait. Its state carries partial headers and payloads across reads; a new
// connection starts a new parser.
class FrameParser {
 public:
  FrameParser(MessageRing& ring, ReceiveCounters& counters, std::uint32_t queue_full_policy,
              const std::atomic<bool>& running) noexcept
      : ring_(ring), counters_(counters), policy_(queue_full_policy), running_(running) {}

  // Consumes `size` bytes; anything but Continue ends the connection and the rest is ignored.
  // Frames completed in the chunk are published in batches, all of them before it returns.
  ParseStatus consume(const unsigned char* data, std::size_t size);
  bool frame_completed() const noexcept { return frame_completed_; }
  // A frame's header or payload is partly received.
  bool mid_frame() const noexcept { return header_filled_ != 0; }

  // Completed frames are shown to the consumer at the latest after this many.
  static constexpr std::uint64_t kPublishBatch = 64;

 private:
  ParseStatus consume_chunk(const unsigned char* data, std::size_t size);
  bool start_frame(std::uint32_t length, std::size_t in_chunk);
  MessageSlot* wait_for_space();
  void stage(std::uint32_t length);
  void publish();
  void finish_frame() noexcept;

  MessageRing& ring_;
  ReceiveCounters& counters_;
  const std::uint32_t policy_;
  const std::atomic<bool>& running_;
  unsigned char header_[kFrameHeaderBytes] = {};
  std::uint32_t header_filled_ = 0;
  std::uint32_t payload_length_ = 0;
  std::uint32_t payload_done_ = 0;
  MessageSlot* slot_ = nullptr;
  bool discarding_ = false;
  bool frame_completed_ = false;
  ParseStatus status_ = ParseStatus::Continue;
};

}  // namespace zeva2
