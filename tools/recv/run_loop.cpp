// SPDX-License-Identifier: Apache-2.0
#include "recv/run_loop.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "common/clock.hpp"

namespace z2tools {

StopSignals::StopSignals(bool take_hangup) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  if (take_hangup) sigaddset(&set_, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int StopSignals::wait(std::uint64_t timeout_ns) const {
  const timespec timeout{static_cast<time_t>(timeout_ns / 1'000'000'000u),
                         static_cast<long>(timeout_ns % 1'000'000'000u)};
  const int signal_number = ::sigtimedwait(&set_, nullptr, &timeout);
  // A timeout and an interrupted wait both give -1 and become 0, after which the loop simply takes
  // another turn.
  return signal_number > 0 ? signal_number : 0;
}

std::string run_until_done(const StopSignals& signals, const RunEnd& end,
                           std::vector<PeriodicTask>& tasks) {
  constexpr std::uint64_t kTickNs = 20'000'000;  // how soon a reached count is noticed
  const std::uint64_t start = monotonic_ns();
  const std::uint64_t deadline =
      end.duration_ms != 0 ? start + end.duration_ms * 1'000'000u : UINT64_MAX;
  std::vector<std::uint64_t> due;
  for (const PeriodicTask& task : tasks) due.push_back(start + task.interval_ns);
  for (;;) {
    std::uint64_t now = monotonic_ns();
    if (end.count_reached && end.count_reached()) {
      return "received " + std::to_string(end.count) + " messages";
    }
    if (now >= deadline) {
      char text[64];
      std::snprintf(text, sizeof text, "ran for %.3g s",
                    static_cast<double>(end.duration_ms) / 1000.0);
      return text;
    }
    std::uint64_t wake = std::min(deadline, now + kTickNs);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (tasks[i].interval_ns == 0) continue;
      if (now >= due[i]) {
        tasks[i].run(now);
        // A slow task skips the turns it missed rather than running them back to back.
        now = monotonic_ns();
        due[i] = std::max(due[i] + tasks[i].interval_ns, now + 1);
      }
      wake = std::min(wake, due[i]);
    }
    const int signal_number = signals.wait(wake > now ? wake - now : 0);
    if (signal_number == SIGINT) return "interrupted (SIGINT)";
    if (signal_number == SIGTERM) return "terminated (SIGTERM)";
    if (signal_number == SIGHUP && end.hangup) end.hangup();
  }
}

}  // namespace z2tools
