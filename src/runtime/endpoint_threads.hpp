// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <thread>

namespace zeva2 {

// An endpoint's thread handles: the lifecycle's part of the endpoint. Start launches and stop
// joins them, both with the client's lifecycle rules; the ids let a stop recognise its own
// threads without touching a handle that another stop may be joining.
struct EndpointThreads {
  std::thread network_thread;
  std::thread dispatch_thread;
  std::atomic<std::thread::id> network_thread_id{};
  std::atomic<std::thread::id> dispatch_thread_id{};
};

}  // namespace zeva2
