// SPDX-License-Identifier: Apache-2.0
#include "runtime/event_channel.hpp"

#include "runtime/forced_unwind.hpp"

#include <mutex>
#include <utility>

namespace zeva2 {

void EventChannel::post_log(std::uint32_t client_id, std::uint32_t level,
                            std::string&& text) noexcept {
  if (callbacks_.log_callback == nullptr) return;
  enqueue(ClientEvent{ClientEventKind::Log, client_id, level, 0, std::move(text)},
          kEventQueueLimit);
}

void EventChannel::post_state(std::uint32_t client_id, std::uint32_t state,
                              std::int32_t code) noexcept {
  if (callbacks_.state_callback == nullptr) return;
  enqueue(ClientEvent{ClientEventKind::State, client_id, state, code, {}}, kEventQueueLimit);
}

// An application may wait for STOPPED, so a full queue must not drop it. Only the stop sequence
// posts it, once per endpoint, after every other producer has ended: the queue exceeds its limit
// by at most one event per endpoint.
void EventChannel::post_stopped(std::uint32_t client_id, std::size_t endpoint_count) noexcept {
  if (callbacks_.state_callback == nullptr) return;
  enqueue(ClientEvent{ClientEventKind::State, client_id, Z2_EZOVEV_STATE_STOPPED, 0, {}},
          kEventQueueLimit + endpoint_count);
}

// Producers never wait for the application: past the limit an event is dropped, and a failure
// to allocate or lock drops it too.
void EventChannel::enqueue(ClientEvent&& event, std::size_t limit) noexcept {
  try {
    const std::lock_guard lock(event_mutex);
    if (event_queue.size() >= limit) return;
    event_queue.push_back(std::move(event));
    event_ready.notify_one();
  } catch (...) {
  }
}

void EventChannel::open() noexcept {
  const std::lock_guard lock(event_mutex);
  event_queue.clear();
  event_loop_active = callbacks_.has_event_callback();
}

void EventChannel::close() noexcept {
  const std::lock_guard lock(event_mutex);
  event_loop_active = false;
  event_ready.notify_all();
}

void EventChannel::deliver_until_closed(CallbackThrew callback_threw, void* context) {
  for (;;) {
    ClientEvent event;
    {
      std::unique_lock lock(event_mutex);
      // event_loop_active is cleared under event_mutex, so this wait cannot miss the stop.
      event_ready.wait(lock, [this] { return !event_queue.empty() || !event_loop_active; });
      // Drains everything queued before the stop, then ends.
      if (event_queue.empty()) return;
      event = std::move(event_queue.front());
      event_queue.pop_front();
    }
    catch_all_but_forced_unwind(
        [&] {
          if (event.kind == ClientEventKind::Log) {
            if (callbacks_.log_callback != nullptr) {
              callbacks_.log_callback(callbacks_.user_data, event.client_id, event.value,
                                      event.text.c_str());
            }
          } else if (callbacks_.state_callback != nullptr) {
            callbacks_.state_callback(callbacks_.user_data, event.client_id, event.value,
                                      event.code);
          }
        },
        [&] { callback_threw(context, event.client_id); });
  }
}

}  // namespace zeva2
