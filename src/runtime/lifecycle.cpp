#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "runtime/client.hpp"
#include "runtime/text.hpp"

namespace zeva2 {

namespace {

template <typename Body>
void launch(std::thread& handle, std::atomic<std::thread::id>& id, Body body) {
  handle = std::thread(body);
  id.store(handle.get_id());
}

void join(std::thread& handle, std::atomic<std::thread::id>& id) {
  if (!handle.joinable()) return;
  handle.join();
  id.store(std::thread::id());
}

}  // namespace

std::int32_t Client::start() {
  std::unique_lock lock(lifecycle_mutex);
  if (lifecycle_state == LifecycleState::Starting || lifecycle_state == LifecycleState::Running ||
      lifecycle_state == LifecycleState::Stopping) {
    return Z2_EZOVEV_INVALID_STATE;
  }
  lifecycle_state = LifecycleState::Starting;
  reset_for_start();
  running.store(true);

  const std::int32_t result = launch_threads();
  if (result == Z2_EZOVEV_OK) {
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
  running.store(false);
  lock.unlock();
  cleanup_threads();
  lock.lock();
  lifecycle_state = LifecycleState::Stopped;
  lifecycle_changed.notify_all();
}

// Runs before the run flag is set. Each ring is reset under its reader_mutex: a reader of the
// previous run may still hold a peeked slot, and resetting the indices under it would hand it a
// stale slot. Such a reader cannot be waiting with no deadline, because the flag is cleared and
// the stop that cleared it woke every reader, so the lock is released promptly.
void Client::reset_for_start() noexcept {
  {
    const std::lock_guard lock(event_mutex);
    event_queue.clear();
    event_loop_active = callbacks.log_callback != nullptr || callbacks.state_callback != nullptr;
  }
  for (const auto& endpoint : endpoint_states) {
    const std::lock_guard reader(endpoint->reader_mutex);
    endpoint->reset_ring();
  }
}

// The event thread first, then the delivery threads, then the network threads, so that nothing
// posts an event or fills a ring before its consumer runs.
std::int32_t Client::launch_threads() {
  const auto report = [this](const char* prefix, const char* what) noexcept {
    try {
      set_last_error(concat(prefix, std::string_view(what)));
    } catch (...) {
    }
  };
  try {
    if (callbacks.log_callback != nullptr || callbacks.state_callback != nullptr) {
      launch(event_thread, event_thread_id, [this] { event_main(); });
    }
    if (callbacks.message_callback != nullptr) {
      for (const auto& endpoint : endpoint_states) {
        EndpointState* state = endpoint.get();
        launch(state->dispatch_thread, state->dispatch_thread_id,
               [state] { state->dispatch_main(); });
      }
    }
    for (const auto& endpoint : endpoint_states) {
      EndpointState* state = endpoint.get();
      launch(state->network_thread, state->network_thread_id, [state] { state->network_main(); });
    }
    return Z2_EZOVEV_OK;
  } catch (const std::bad_alloc& failure) {
    report("thread startup allocation failed: ", failure.what());
    return Z2_EZOVEV_OUT_OF_MEMORY;
  } catch (const std::exception& failure) {
    report("thread startup failed: ", failure.what());
    return Z2_EZOVEV_SYSTEM_ERROR;
  } catch (...) {
    set_last_error("thread startup failed with an unknown error");
    return Z2_EZOVEV_SYSTEM_ERROR;
  }
}

std::int32_t Client::stop() {
  std::unique_lock lock(lifecycle_mutex);
  if (lifecycle_state == LifecycleState::Created || lifecycle_state == LifecycleState::Stopped) {
    return Z2_EZOVEV_OK;
  }
  // Before waiting for another stop: a callback must never wait for its own thread's join.
  if (is_own_thread()) return Z2_EZOVEV_REENTRANT_CALL;
  if (lifecycle_state == LifecycleState::Stopping) {
    lifecycle_changed.wait(lock, [this] { return lifecycle_state != LifecycleState::Stopping; });
    return Z2_EZOVEV_OK;
  }
  end_run(lock);
  return Z2_EZOVEV_OK;
}

bool Client::is_own_thread() const noexcept {
  const std::thread::id self = std::this_thread::get_id();
  if (event_thread_id.load() == self) return true;
  for (const auto& endpoint : endpoint_states) {
    if (endpoint->network_thread_id.load() == self || endpoint->dispatch_thread_id.load() == self) {
      return true;
    }
  }
  return false;
}

// Runs with the run flag cleared and no lock held. Every waiter tests the flag under the lock
// that its wake-up is sent under, so none of these wake-ups can be lost.
void Client::cleanup_threads() noexcept {
  for (const auto& endpoint : endpoint_states) endpoint->interrupt();
  {
    const std::lock_guard lock(sleep_mutex);
    sleep_wakeup.notify_all();
  }
  for (const auto& endpoint : endpoint_states) {
    join(endpoint->network_thread, endpoint->network_thread_id);
    join(endpoint->dispatch_thread, endpoint->dispatch_thread_id);
  }
  for (const auto& endpoint : endpoint_states) {
    post_stopped(endpoint->client_id);
  }
  {
    const std::lock_guard lock(event_mutex);
    event_loop_active = false;
    event_ready.notify_all();
  }
  join(event_thread, event_thread_id);
}

}  // namespace zeva2
