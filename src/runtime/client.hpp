#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/endpoint_state.hpp"
#include "runtime/tuning.hpp"
#include "zeva2_roz_ovudid.h"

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

enum class LifecycleState : std::uint32_t {
  Created = 0,
  Starting = 1,  // seen only by start itself, under lifecycle_mutex
  Running = 2,
  Stopping = 3,  // lifecycle_mutex is free meanwhile
  Stopped = 4,
};

struct Callbacks {
  z2_ezovev_message_callback message_callback;
  z2_ezovev_log_callback log_callback;
  z2_ezovev_state_callback state_callback;
  void* user_data;
};

// The object behind a handle: owns its endpoints, its threads and its event channel.
class Client {
 public:
  static constexpr std::size_t kEventQueueLimit = 1024;

  Client(const Tuning& tuning, std::uint32_t queue_capacity, const Callbacks& callbacks,
         std::size_t endpoint_count);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Builds and appends one endpoint; throws std::bad_alloc.
  void add_endpoint(EndpointCopy&& copy);
  EndpointState* find_endpoint(std::uint32_t client_id) const noexcept;

  // Lifecycle; results are z2_ezovev_result values.
  std::int32_t start();
  std::int32_t stop();

  // Event channel; both may be called from any thread and never fail toward the caller.
  void post_log(std::uint32_t client_id, std::uint32_t level, std::string&& text) noexcept;
  void post_state(std::uint32_t client_id, std::uint32_t state, std::int32_t code) noexcept;

  void set_last_error(std::string&& text) noexcept;
  // For fixed texts in failure handlers: a text that cannot even be built is dropped.
  void set_last_error(const char* text) noexcept;
  std::uint32_t copy_last_error(char* buffer, std::uint32_t buffer_size) noexcept;

  // Returns after delay_ms on the monotonic clock, or at once when `running` is cleared.
  void sleep_interruptible(std::uint32_t delay_ms);

  const Tuning tuning;
  const std::uint32_t queue_capacity;
  const Callbacks callbacks;
  std::vector<std::unique_ptr<EndpointState>> endpoint_states;

  // Set by start, cleared by stop, both under lifecycle_mutex; read by every client thread and
  // by readers without a lock. A cleared flag is the order to finish.
  std::atomic<bool> running{false};

 private:
  void event_main() noexcept;
  void end_run(std::unique_lock<std::mutex>& lock) noexcept;
  void cleanup_threads() noexcept;
  bool is_own_thread() const noexcept;
  // STOPPED from the stop sequence: queued even when the queue is full.
  void post_stopped(std::uint32_t client_id) noexcept;
  void enqueue_event(ClientEvent&& event, std::size_t limit) noexcept;
  void reset_for_start() noexcept;
  std::int32_t launch_threads();

  // Written under event_mutex only; the event thread waits while it is set and the queue empty.
  bool event_loop_active = false;

  std::mutex lifecycle_mutex;
  std::condition_variable lifecycle_changed;  // signalled when lifecycle_state leaves Stopping
  LifecycleState lifecycle_state = LifecycleState::Created;  // under lifecycle_mutex

  std::mutex sleep_mutex;  // the stop sequence notifies under it so no sleeper misses the stop
  std::condition_variable sleep_wakeup;

  std::mutex event_mutex;  // guards event_queue and event_loop_active; never held in a callback
  std::condition_variable event_ready;
  std::deque<ClientEvent> event_queue;
  std::thread event_thread;
  std::atomic<std::thread::id> event_thread_id{};

  std::mutex last_error_mutex;  // a leaf: nothing else is locked while it is held
  std::string last_error;
};

}  // namespace zeva2
