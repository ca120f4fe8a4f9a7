#include <chrono>

#include "runtime/client.hpp"

namespace zeva2 {

namespace {

// A safety net only: a published message wakes the thread at once.
constexpr auto kDataWait = std::chrono::milliseconds(50);

}  // namespace

void EndpointState::dispatch_main() noexcept {
  const Client& client = owner;
  const Callbacks& callbacks = client.callbacks;
  try {
    while (client.running.load()) {
      const MessageSlot* slot = ring.peek_slot();
      if (slot == nullptr) {
        ring.wait_for_data(client.running, MonotonicClock::now() + kDataWait);
        continue;
      }
      try {
        // Zero copy: the callback reads the payload in place, and the slot is handed back to
        // the producer as soon as it returns.
        callbacks.message_callback(callbacks.user_data, client_id, slot->data, slot->length);
      } catch (...) {
        callback_exceptions.fetch_add(1, std::memory_order_relaxed);
        owner.set_last_error("message callback threw an exception");
      }
      bump(messages_delivered);
      ring.pop_slot_batched();
    }
  } catch (...) {
    callback_exceptions.fetch_add(1, std::memory_order_relaxed);
    owner.set_last_error("message callback dispatcher failed");
  }
}

}  // namespace zeva2
