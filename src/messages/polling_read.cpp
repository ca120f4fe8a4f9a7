// SPDX-License-Identifier: Apache-2.0
#include <cstring>
#include <optional>

#include "runtime/clock.hpp"
#include "runtime/endpoint_state.hpp"

namespace zeva2 {

Status EndpointState::read_message(std::uint8_t* buffer, std::uint32_t buffer_size,
                                   std::uint32_t* out_length, std::uint32_t timeout_ms) {
  const std::atomic<bool>& running = owner.run().running;
  // Taken at the first wait, once: it bounds the wait for the reader's turn as well as for a
  // message. A read that finds its turn free and a message waiting never reads the clock.
  const bool timed = timeout_ms != 0 && timeout_ms != Z2_EZOVEV_WAIT_FOREVER;
  std::optional<Deadline> deadline;
  const auto wait_until = [&]() -> std::optional<Deadline> {
    if (timed && !deadline) deadline = deadline_after_ms(timeout_ms);
    return deadline;
  };
  ReaderTurn& turn = delivery.reader_turn;
  if (!turn.try_take() && (timeout_ms == 0 || !turn.take(wait_until()))) {
    // Another reader holds the turn; what it may find is not this call's to report.
    return running.load() || ring.depth() != 0 ? Status::Timeout : Status::Stopped;
  }
  const HeldTurn held(turn);
  const MessageSlot* slot = ring.peek_slot();
  if (slot == nullptr) {
    bool woken_by_stop = false;
    if (timeout_ms != 0) {
      ring.wait_for_data(running, wait_until());
      // A wait ends before its deadline only for a message or a cleared run flag. Judge by
      // that, not by the flag now: a start may have set it again since, and an untimed read
      // must never report a time-out.
      woken_by_stop = !deadline || MonotonicClock::now() < *deadline;
    }
    slot = ring.peek_slot();
    if (slot == nullptr) {
      if (woken_by_stop) return Status::Stopped;
      return running.load() ? Status::Timeout : Status::Stopped;
    }
  }

  const std::uint32_t length = slot->length;
  *out_length = length;
  // A message that does not fit stays first in line, so a null buffer of size 0 asks its size.
  if (buffer_size < length) return Status::BufferTooSmall;
  if (length > 0 && buffer == nullptr) return Status::InvalidArgument;
  if (length > 0) std::memcpy(buffer, slot->data(), length);
  // Readers take turns, so they are one writer.
  bump(delivery.messages_delivered);
  ring.pop_slot();
  return Status::Ok;
}

}  // namespace zeva2
