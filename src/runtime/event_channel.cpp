#include <mutex>
#include <utility>

#include "runtime/client.hpp"

namespace zeva2 {

void Client::post_log(std::uint32_t client_id, std::uint32_t level, std::string&& text) noexcept {
  if (callbacks.log_callback == nullptr) return;
  enqueue_event(ClientEvent{ClientEventKind::Log, client_id, level, 0, std::move(text)},
                kEventQueueLimit);
}

void Client::post_state(std::uint32_t client_id, std::uint32_t state, std::int32_t code) noexcept {
  if (callbacks.state_callback == nullptr) return;
  enqueue_event(ClientEvent{ClientEventKind::State, client_id, state, code, {}}, kEventQueueLimit);
}

// An application may wait for STOPPED, so a full queue must not drop it. Only the stop sequence
// posts it, once per endpoint, after every other producer has ended: the queue exceeds its limit
// by at most one event per endpoint.
void Client::post_stopped(std::uint32_t client_id) noexcept {
  if (callbacks.state_callback == nullptr) return;
  enqueue_event(ClientEvent{ClientEventKind::State, client_id, Z2_EZOVEV_STATE_STOPPED, 0, {}},
                kEventQueueLimit + endpoint_states.size());
}

// Producers never wait for the application: past the limit an event is dropped, and a failure
// to allocate or lock drops it too.
void Client::enqueue_event(ClientEvent&& event, std::size_t limit) noexcept {
  try {
    const std::lock_guard lock(event_mutex);
    if (event_queue.size() >= limit) return;
    event_queue.push_back(std::move(event));
    event_ready.notify_one();
  } catch (...) {
  }
}

void Client::event_main() noexcept {
  try {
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
      try {
        if (event.kind == ClientEventKind::Log) {
          if (callbacks.log_callback != nullptr) {
            callbacks.log_callback(callbacks.user_data, event.client_id, event.value,
                                   event.text.c_str());
          }
        } else if (callbacks.state_callback != nullptr) {
          callbacks.state_callback(callbacks.user_data, event.client_id, event.value, event.code);
        }
      } catch (...) {
        if (EndpointState* endpoint = find_endpoint(event.client_id)) {
          endpoint->callback_exceptions.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  } catch (...) {
    set_last_error("event callback dispatcher failed");
  }
}

}  // namespace zeva2
