// SPDX-License-Identifier: Apache-2.0
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "runtime/client.hpp"
#include "runtime/text.hpp"
#include "runtime/thread_name.hpp"

namespace zeva2 {

namespace {

// The thread names itself first thing, so that it is known by its role from its first event on.
template <typename Body>
void launch(std::thread& handle, std::atomic<std::thread::id>& id, const ThreadName& name,
            Body body) {
  handle = std::thread([name, body] {
    name.apply_to_this_thread();
    body();
  });
  id.store(handle.get_id());
}

void join(std::thread& handle, std::atomic<std::thread::id>& id) {
  if (!handle.joinable()) return;
  handle.join();
  id.store(std::thread::id());
}

}  // namespace

Status Client::start() {
  std::unique_lock lock(lifecycle_mutex);
  if (lifecycle_state == LifecycleState::Starting || lifecycle_state == LifecycleState::Running ||
      lifecycle_state == LifecycleState::Stopping) {
    return Status::InvalidState;
  }
  lifecycle_state = LifecycleState::Starting;
  reset_for_start();
  run.running.store(true);

  const Status result = launch_threads();
  if (result == Status::Ok) {
    lifecycle_state = LifecycleState::Running;
    return result;
  }

  // Roll back like a stop; callbacks of the threads already started may call stop meanwhile.
  end_run(lock);
  return result;
}

// Ends every thread of the run with lifecycle_mutex released, so that a callback's call into
// the library meanwhile is refused at once instead of waiting for its own join.
void Client::end_run(std::unique_lock<std::mutex>& lock) noexcept {
  lifecycle_state = LifecycleState::Stopping;
  run.running.store(false);
  lock.unlock();
  cleanup_threads();
  lock.lock();
  lifecycle_state = LifecycleState::Stopped;
  lifecycle_changed.notify_all();
}

// Runs before the run flag is set. Each ring is reset holding its readers' turn: a reader of the
// previous run may still hold a peeked slot, and resetting the indices under it would hand it a
// stale slot. Such a reader cannot be waiting with no deadline, because the flag is cleared and
// the stop that cleared it woke every reader, so the turn is given back promptly.
void Client::reset_for_start() noexcept {
  events.open();
  for (const auto& endpoint : endpoint_states) {
    ReaderTurn& turn = endpoint->delivery.reader_turn;
    turn.take(std::nullopt);
    const HeldTurn held(turn);
    endpoint->reset_ring();
  }
}

// The event thread first, then the delivery threads, then the network threads, so that nothing
// posts an event or fills a ring before its consumer runs.
Status Client::launch_threads() {
  constexpr auto drop = OnTextFailure::Drop;
  try {
    if (callbacks.has_event_callback()) {
      launch(event_thread, event_thread_id, ThreadName("z2-events"), [this] { event_main(); });
    }
    if (callbacks.message_callback != nullptr) {
      for (std::size_t i = 0; i < endpoint_states.size(); ++i) {
        EndpointState* state = endpoint_states[i].get();
        launch(state->threads.dispatch_thread, state->threads.dispatch_thread_id,
               ThreadName("z2-cb", i + 1), [state] { state->dispatch_main(); });
      }
    }
    for (std::size_t i = 0; i < endpoint_states.size(); ++i) {
      EndpointState* state = endpoint_states[i].get();
      launch(state->threads.network_thread, state->threads.network_thread_id,
             ThreadName("z2-net", i + 1), [state] { state->network_main(); });
    }
    return Status::Ok;
  } catch (const std::bad_alloc& failure) {
    errors.report<drop>("thread startup allocation failed: ", std::string_view(failure.what()));
    return Status::OutOfMemory;
  } catch (const std::exception& failure) {
    errors.report<drop>("thread startup failed: ", std::string_view(failure.what()));
    return Status::SystemError;
  } catch (...) {
    errors.report<drop>("thread startup failed with an unknown error");
    return Status::SystemError;
  }
}

Status Client::stop() {
  std::unique_lock lock(lifecycle_mutex);
  if (lifecycle_state == LifecycleState::Created || lifecycle_state == LifecycleState::Stopped) {
    return Status::Ok;
  }
  // Before waiting for another stop: a callback must never wait for its own thread's join.
  if (is_own_thread()) return Status::ReentrantCall;
  if (lifecycle_state == LifecycleState::Stopping) {
    lifecycle_changed.wait(lock, [this] { return lifecycle_state != LifecycleState::Stopping; });
    return Status::Ok;
  }
  end_run(lock);
  return Status::Ok;
}

bool Client::is_own_thread() const noexcept {
  const std::thread::id self = std::this_thread::get_id();
  if (event_thread_id.load() == self) return true;
  for (const auto& endpoint : endpoint_states) {
    if (endpoint->threads.network_thread_id.load() == self ||
        endpoint->threads.dispatch_thread_id.load() == self) {
      return true;
    }
  }
  return false;
}

// Runs with the run flag cleared and no lock held. Every waiter tests the flag under the lock
// that its wake-up is sent under, so none of these wake-ups can be lost.
void Client::cleanup_threads() noexcept {
  for (const auto& endpoint : endpoint_states) endpoint->interrupt();
  run.wake_sleepers();
  for (const auto& endpoint : endpoint_states) {
    join(endpoint->threads.network_thread, endpoint->threads.network_thread_id);
    join(endpoint->threads.dispatch_thread, endpoint->threads.dispatch_thread_id);
  }
  for (const auto& endpoint : endpoint_states) {
    events.post_stopped(endpoint->client_id, endpoint_states.size());
  }
  events.close();
  join(event_thread, event_thread_id);
}

}  // namespace zeva2
