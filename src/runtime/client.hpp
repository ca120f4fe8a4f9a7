// SPDX-License-Identifier: Apache-2.0
#pragma once

// The client and the rules that hold its threads together.
//
// Threads and what each may write:
// - application threads: create and destroy the client (api/); start and stop move the
//   lifecycle (below); a polling reader is its endpoint's ring consumer and writes the
//   endpoint's DeliveryState, one reader at a time (its reader_turn); any thread may replace
//   the last error (LastError) and post to the event channel.
// - network thread, one per endpoint: the endpoint's ConnectionState (connection/), the ring's
//   producer side and the endpoint's ReceiveState (messages/). The stop sequence only shuts its
//   registered socket down, under socket_mutex.
// - delivery thread, one per endpoint with a message callback: the ring's consumer side and the
//   DeliveryState (messages/).
// - event thread, one per client with a log or state callback: takes events out of the
//   EventChannel; adds to an endpoint's callback_exceptions (with fetch_add).
// - start and stop, under lifecycle_mutex: the lifecycle fields below, the run flag, each
//   endpoint's EndpointThreads, and the ring reset (holding reader_turn, with no thread running).
//
// Lock order (a lock may be taken while holding the ones before it, never the reverse):
//   lifecycle_mutex -> reader_turn
//   lifecycle_mutex -> event_mutex
//   lifecycle_mutex -> last_error_mutex
// reader_turn, socket_mutex, sleep_mutex, event_mutex and last_error_mutex are leaves otherwise:
// nothing else is locked while one of them is held. The ring has no mutex: its sides sleep in
// futex words (messages/wait_strategy.hpp), and reader_turn is one as well
// (messages/reader_turn.hpp), so that a timed read waits for its turn no longer than its
// deadline. No lock is held across a callback, a join, a connect, a send, a receive or a
// readiness wait; stop and a failed start release lifecycle_mutex while they join.
//
// Lifecycle, each transition under lifecycle_mutex by the application thread that calls:
//   Created/Stopped -> Starting  start (refused with -2 from Starting, Running, Stopping)
//   Starting -> Running          start, once every thread is launched
//   Starting -> Stopping         start, when a launch failed (the rollback ends the run)
//   Running -> Stopping          stop (refused with -6 on the client's own threads)
//   Stopping -> Stopped          the stop or rollback that began it, after every join; other
//                                stops wait for it on lifecycle_changed

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/last_error.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/endpoint_state.hpp"
#include "runtime/event_channel.hpp"
#include "runtime/run_flag.hpp"
#include "runtime/status.hpp"
#include "runtime/tuning.hpp"

namespace zeva2 {

enum class LifecycleState : std::uint32_t {
  Created = 0,
  Starting = 1,  // seen only by start itself, under lifecycle_mutex
  Running = 2,
  Stopping = 3,  // lifecycle_mutex is free meanwhile
  Stopped = 4,
};

// The object behind a handle: owns its endpoints, its threads and its event channel.
class Client {
 public:
  Client(const Tuning& tuning, std::uint32_t queue_capacity, const Callbacks& callbacks,
         std::size_t endpoint_count);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Builds and appends one endpoint; throws std::bad_alloc.
  void add_endpoint(EndpointCopy&& copy);
  EndpointState* find_endpoint(std::uint32_t client_id) const noexcept;

  Status start();
  Status stop();

  const Tuning tuning;
  const std::uint32_t queue_capacity;
  const Callbacks callbacks;
  // Declared first, so destroyed last: after run, events and errors, which each endpoint's
  // `owner` links to. That is safe only because no endpoint destructor uses `owner`; Debug
  // builds check it (ClientLink).
  std::vector<std::unique_ptr<EndpointState>> endpoint_states;
  RunFlag run;
  EventChannel events{callbacks};
  LastError errors;

 private:
  void event_main();  // lets only a forced unwind escape
  static void count_callback_exception(void* client, std::uint32_t client_id) noexcept;
  void end_run(std::unique_lock<std::mutex>& lock) noexcept;
  void cleanup_threads() noexcept;
  bool is_own_thread() const noexcept;
  void reset_for_start() noexcept;
  Status launch_threads();

  std::mutex lifecycle_mutex;
  std::condition_variable lifecycle_changed;  // signalled when lifecycle_state leaves Stopping
  LifecycleState lifecycle_state = LifecycleState::Created;  // under lifecycle_mutex
  std::thread event_thread;
  std::atomic<std::thread::id> event_thread_id{};
};

}  // namespace zeva2
