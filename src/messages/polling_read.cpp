#include <cstring>
#include <mutex>
#include <optional>

#include "runtime/client.hpp"

namespace zeva2 {

z2_ezovev_result EndpointState::read_message(std::uint8_t* buffer, std::uint32_t buffer_size,
                                             std::uint32_t* out_length, std::uint32_t timeout_ms) {
  const std::lock_guard reader(reader_mutex);
  const MessageSlot* slot = ring.peek_slot();
  if (slot == nullptr) {
    bool woken_by_stop = false;
    if (timeout_ms != 0) {
      std::optional<Deadline> deadline;
      if (timeout_ms != Z2_EZOVEV_WAIT_FOREVER) deadline = deadline_after_ms(timeout_ms);
      ring.wait_for_data(owner.running, deadline);
      // A wait ends before its deadline only for a message or a cleared run flag. Judge by
      // that, not by the flag now: a start may have set it again since, and an untimed read
      // must never report a time-out.
      woken_by_stop = !deadline || MonotonicClock::now() < *deadline;
    }
    slot = ring.peek_slot();
    if (slot == nullptr) {
      if (woken_by_stop) return Z2_EZOVEV_STOPPED;
      return owner.running.load() ? Z2_EZOVEV_TIMEOUT : Z2_EZOVEV_STOPPED;
    }
  }

  const std::uint32_t length = slot->length;
  *out_length = length;
  // A message that does not fit stays first in line, so a null buffer of size 0 asks its size.
  if (buffer_size < length) return Z2_EZOVEV_BUFFER_TOO_SMALL;
  if (length > 0 && buffer == nullptr) return Z2_EZOVEV_INVALID_ARGUMENT;
  if (length > 0) std::memcpy(buffer, slot->data, length);
  // Readers take turns under reader_mutex, so they are one writer.
  bump(messages_delivered);
  ring.pop_slot();
  return Z2_EZOVEV_OK;
}

}  // namespace zeva2
