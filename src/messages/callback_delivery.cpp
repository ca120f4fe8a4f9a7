// SPDX-License-Identifier: Apache-2.0
#include <chrono>

#include "runtime/clock.hpp"
#include "runtime/endpoint_state.hpp"
#include "runtime/forced_unwind.hpp"

namespace zeva2 {

namespace {

// A safety net only: a published message wakes the thread at once.
constexpr auto kDataWait = std::chrono::milliseconds(50);

}  // namespace

void EndpointState::dispatch_main() {
  constexpr auto drop = OnTextFailure::Drop;
  const std::atomic<bool>& running = owner.run().running;
  const Callbacks& callbacks = owner.callbacks();
  catch_all_but_forced_unwind(
      [&] {
        while (running.load()) {
          const MessageSlot* slot = ring.peek_slot();
          if (slot == nullptr) {
            ring.wait_for_data(running, MonotonicClock::now() + kDataWait);
            continue;
          }
          // Zero copy: the callback reads the payload in place, and the slot is handed back to
          // the producer as soon as it returns.
          catch_all_but_forced_unwind(
              [&] {
                callbacks.message_callback(callbacks.user_data, client_id, slot->data(),
                                           slot->length);
              },
              [&] {
                delivery.callback_exceptions.fetch_add(1, std::memory_order_relaxed);
                owner.errors().report<drop>("message callback threw an exception");
              });
          bump(delivery.messages_delivered);
          ring.pop_slot_batched();
        }
      },
      [&] {
        delivery.callback_exceptions.fetch_add(1, std::memory_order_relaxed);
        owner.errors().report<drop>("message callback dispatcher failed");
      });
}

}  // namespace zeva2
