// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cassert>

#include "api/last_error.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/event_channel.hpp"
#include "runtime/run_flag.hpp"

namespace zeva2 {

// What an endpoint's threads may use of their client, and nothing more: the callbacks, the run
// flag with its sleep, the event channel and the last error. The endpoint's `owner`. The client
// destroys these parts before its endpoints, so an endpoint must not use them once the client's
// teardown has begun; Debug builds trip an assertion if it does.
class ClientLink {
 public:
  ClientLink(const Callbacks& callbacks, RunFlag& run, EventChannel& events,
             LastError& errors) noexcept
      : callbacks_(callbacks), run_(run), events_(events), errors_(errors) {}
  ClientLink(const ClientLink& other) noexcept
      : ClientLink(other.callbacks_, other.run_, other.events_, other.errors_) {}
  ClientLink& operator=(const ClientLink&) = delete;

  const Callbacks& callbacks() const noexcept { return check(callbacks_); }
  RunFlag& run() const noexcept { return check(run_); }
  EventChannel& events() const noexcept { return check(events_); }
  LastError& errors() const noexcept { return check(errors_); }

  // The client's destructor, once every thread has ended and before its parts go.
  void begin_teardown() const noexcept {
#ifndef NDEBUG
    torn_down_.store(true, std::memory_order_relaxed);
#endif
  }

 private:
  template <typename Part>
  Part& check(Part& part) const noexcept {
    assert(!torn_down_.load(std::memory_order_relaxed) &&
           "an endpoint used its client after the client's teardown began");
    return part;
  }

  const Callbacks& callbacks_;
  RunFlag& run_;
  EventChannel& events_;
  LastError& errors_;
#ifndef NDEBUG
  mutable std::atomic<bool> torn_down_{false};
#endif
};

}  // namespace zeva2
