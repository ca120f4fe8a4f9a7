// SPDX-License-Identifier: Apache-2.0
#pragma once

// The main thread's loop: it waits for the end of the run (a count of messages, a duration, or
// SIGINT/SIGTERM) and runs the periodic tasks, such as the status line, in the meantime.

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace z2tools {

// Blocks SIGINT and SIGTERM (and SIGHUP, when it is taken) in the calling thread, and so in
// every thread it starts later (the library's included), so that these signals are only ever
// taken by the run loop's wait.
class StopSignals {
 public:
  explicit StopSignals(bool take_hangup = false);
  // The signal that arrived within `timeout_ns`, or 0.
  int wait(std::uint64_t timeout_ns) const;

 private:
  sigset_t set_;
};

struct PeriodicTask {
  std::uint64_t interval_ns;                      // 0: never runs
  std::function<void(std::uint64_t now_ns)> run;  // on the main thread, between waits
};

struct RunEnd {
  std::uint64_t duration_ms = 0;        // 0: no limit
  std::uint64_t count = 0;              // 0: no limit; reported in the reason
  std::function<bool()> count_reached;  // polled every few milliseconds
  std::function<void()> hangup;         // on SIGHUP, when StopSignals takes it
};

// Returns why the run ended, e.g. "received 100 messages" or "interrupted (SIGINT)".
std::string run_until_done(const StopSignals& signals, const RunEnd& end,
                           std::vector<PeriodicTask>& tasks);

}  // namespace z2tools
