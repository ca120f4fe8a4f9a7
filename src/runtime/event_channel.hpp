// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/callbacks.hpp"
#include "runtime/text.hpp"

namespace zeva2 {

enum class ClientEventKind : std::uint32_t { Log = 0, State = 1 };

// One queued log line or state change; owns its text.
struct ClientEvent {
  ClientEventKind kind;
  std::uint32_t client_id;
  std::uint32_t value;  // log level or connection state
  std::int32_t code;    // state: the cause; log: 0
  std::string text;     // log: the line; state: empty
};

// The bounded queue of log lines and state changes, and the event thread's loop over it. Any
// thread posts; only the event thread takes events out and calls back, with no lock held.
class EventChannel {
 public:
  static constexpr std::size_t kEventQueueLimit = 1024;
  // Called on the event thread for a callback that threw, with the event's client_id.
  using CallbackThrew = void (*)(void* context, std::uint32_t client_id) noexcept;

  // Throws std::bad_alloc: the queue allocates its first storage.
  explicit EventChannel(const Callbacks& callbacks) : callbacks_(callbacks) {}
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Both may be called from any thread and never fail toward the caller: past the limit, or when
  // memory or the lock fails, the event is dropped.
  void post_log(std::uint32_t client_id, std::uint32_t level, std::string&& text) noexcept;
  void post_state(std::uint32_t client_id, std::uint32_t state, std::int32_t code) noexcept;
  // STOPPED from the stop sequence: queued even when the queue is full.
  void post_stopped(std::uint32_t client_id, std::size_t endpoint_count) noexcept;
  // Builds the line from `pieces` (runtime/text.hpp) and posts it.
  template <OnTextFailure on_failure, typename... Pieces>
  void log(std::uint32_t client_id, std::uint32_t level,
           const Pieces&... pieces) noexcept(on_failure == OnTextFailure::Drop) {
    emit_text<on_failure>(
        [&](std::string&& text) noexcept { post_log(client_id, level, std::move(text)); },
        pieces...);
  }

  // Start, before any client thread runs: drops what an earlier run left and lets the loop run.
  void open() noexcept;
  // Stop, after every endpoint thread has ended: the loop drains the queue and returns.
  void close() noexcept;
  // The event thread's loop, from open() until close() and an empty queue. Throws only when the
  // mutex or the condition variable fails.
  void deliver_until_closed(CallbackThrew callback_threw, void* context);

 private:
  void enqueue(ClientEvent&& event, std::size_t limit) noexcept;

  const Callbacks& callbacks_;
  std::mutex event_mutex;  // guards the two fields below; never held in a callback
  std::condition_variable event_ready;
  // The loop waits while it is set and the queue is empty; written under event_mutex only.
  bool event_loop_active = false;
  std::deque<ClientEvent> event_queue;
};

}  // namespace zeva2
