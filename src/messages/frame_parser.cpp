// SPDX-License-Identifier: Apache-2.0
#include "messages/frame_parser.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "runtime/clock.hpp"
#include "zeva2_roz_ovudid.h"

namespace zeva2 {

namespace {

constexpr auto kSpaceWait = std::chrono::milliseconds(5);

}  // namespace

ParseStatus FrameParser::consume(const unsigned char* data, std::size_t size) {
  const ParseStatus status = consume_chunk(data, size);
  // Nothing completed may wait for more data to arrive.
  publish();
  return status;
}

ParseStatus FrameParser::consume_chunk(const unsigned char* data, std::size_t size) {
  std::size_t pos = 0;
  while (pos < size) {
    if (header_filled_ == 0 && size - pos >= kFrameHeaderBytes) {
      // Whole header in the chunk: decoded in place, without a round trip through header_.
      header_filled_ = kFrameHeaderBytes;
      pos += kFrameHeaderBytes;
      if (!start_frame(load_le32(data + pos - kFrameHeaderBytes), size - pos)) return status_;
    } else if (header_filled_ < kFrameHeaderBytes) {
      const std::size_t take =
          std::min<std::size_t>(kFrameHeaderBytes - header_filled_, size - pos);
      std::memcpy(header_ + header_filled_, data + pos, take);
      header_filled_ += static_cast<std::uint32_t>(take);
      pos += take;
      if (header_filled_ < kFrameHeaderBytes) break;
      if (!start_frame(load_le32(header_), size - pos)) return status_;
    }
    const std::size_t take = std::min<std::size_t>(payload_length_ - payload_done_, size - pos);
    if (!discarding_) std::memcpy(slot_->data() + payload_done_, data + pos, take);
    payload_done_ += static_cast<std::uint32_t>(take);
    pos += take;
    if (payload_done_ == payload_length_) {
      if (discarding_) {
        bump(counters_.messages_received);
        bump(counters_.messages_dropped);
      } else {
        stage(payload_length_);
      }
      finish_frame();
    }
  }
  return ParseStatus::Continue;
}

// A header is complete, with `in_chunk` bytes of the chunk behind it: check it and find the frame
// a home. False ends the connection.
bool FrameParser::start_frame(std::uint32_t length, std::size_t in_chunk) {
  payload_length_ = length;
  if (payload_length_ > Z2_EZOVEV_MAX_PAYLOAD) {
    bump(counters_.protocol_errors);
    status_ = ParseStatus::ProtocolError;
    return false;
  }
  // A frame that ends in a later read is reserved after the publish that ends this chunk, so
  // that it starts a line of its own: the consumer reads the published lines meanwhile.
  if (in_chunk < payload_length_) publish();
  slot_ = ring_.reserve_slot(payload_length_);
  if (slot_ != nullptr) return true;
  // Staged messages hold slots the consumer cannot see yet: show them before calling it full.
  publish();
  slot_ = ring_.reserve_slot(payload_length_);
  if (slot_ != nullptr) return true;

  bump(counters_.queue_full_events);
  switch (policy_) {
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
      bump(counters_.messages_dropped);
      status_ = ParseStatus::QueueFull;
      return false;
  }
}

// Stops reading the socket while the ring is full, so TCP pushes back on the server.
MessageSlot* FrameParser::wait_for_space() {
  const Deadline started = MonotonicClock::now();
  // The consumer can only free what it can see.
  publish();
  MessageSlot* slot = nullptr;
  // Once full, the ring is read again when a batch of slots is free, not at every freed one, so
  // that a slow consumer wakes this thread once per batch. Each wait is bounded for the stop.
  bool space = true;
  while (running_.load()) {
    if (space) {
      slot = ring_.reserve_slot(payload_length_);
      if (slot != nullptr) break;
    }
    space = ring_.wait_for_space(running_, MonotonicClock::now() + kSpaceWait);
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicClock::now() - started);
  bump(counters_.queue_blocked_ns,
       static_cast<std::uint64_t>(std::max<std::int64_t>(0, waited.count())));
  return running_.load() ? slot : nullptr;
}

// Completes the reserved record; it becomes visible with the next publish(), at the latest after
// kPublishBatch messages.
void FrameParser::stage(std::uint32_t length) {
  if (ring_.stage(length) == kPublishBatch) publish();
}

// Shows the staged messages to the consumer: one index store, the two counters, and a wake-up
// only if the consumer sleeps.
void FrameParser::publish() {
  const std::uint64_t published = ring_.publish_staged();
  if (published == 0) return;
  bump(counters_.messages_received, published);
  bump(counters_.messages_enqueued, published);
  ring_.wake_consumer();
}

void FrameParser::finish_frame() noexcept {
  frame_completed_ = true;
  header_filled_ = 0;
  payload_length_ = 0;
  payload_done_ = 0;
  slot_ = nullptr;
  discarding_ = false;
}

}  // namespace zeva2
