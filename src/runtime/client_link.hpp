// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "api/last_error.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/event_channel.hpp"
#include "runtime/run_flag.hpp"

namespace zeva2 {

// What an endpoint's threads may use of their client, and nothing more: the callbacks, the run
// flag with its sleep, the event channel and the last error. The endpoint's `owner`; the client
// outlives its endpoints.
struct ClientLink {
  const Callbacks& callbacks;
  RunFlag& run;
  EventChannel& events;
  LastError& errors;
};

}  // namespace zeva2
