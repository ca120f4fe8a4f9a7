// SPDX-License-Identifier: Apache-2.0
// z2-recv: receives from one to three servers through the library and reports what arrived.

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/cli.hpp"
#include "common/clock.hpp"
#include "common/log_line.hpp"
#include "common/service_notify.hpp"
#include "recv/console.hpp"
#include "recv/receiver.hpp"
#include "recv/recv_options.hpp"
#include "recv/run_loop.hpp"
#include "recv/status_line.hpp"
#include "recv/summary.hpp"

namespace z2tools {
namespace {

constexpr std::uint64_t kDigestCheckNs = 1'000'000'000;

int run(const RecvOptions& options, Console& console, Logger& log) {
  std::unique_ptr<Receiver> receiver;
  try {
    receiver = std::make_unique<Receiver>(options, console, log);
  } catch (const std::exception& error) {
    log.write(LogLevel::Error, "start", error.what());
    return kUsageExit;
  }
  // Before start, so that the library's threads inherit the mask. SIGHUP reopens the record
  // files; without them it ends the run as it ends any program.
  const StopSignals signals(options.record_file.has_value());
  const ServiceNotifier notifier;
  if (!notifier.problem().empty()) log.write(LogLevel::Warning, "notify", notifier.problem());
  if (const auto failed = receiver->start()) return *failed;

  // Ready once the client runs, the record files exist and the metrics port listens.
  bool notify_failed = false;  // said once, not at every watchdog turn
  const auto notify = [&](const char* message) {
    const int error = notifier.send(message);
    if (error != 0 && !notify_failed) {
      notify_failed = true;
      log.write(LogLevel::Warning, "notify",
                std::string("cannot notify the service manager: ") + std::strerror(error));
    }
  };
  notify("READY=1\nSTATUS=receiving");

  StatusLine status(options.endpoints.size(), monotonic_ns());
  std::vector<PeriodicTask> tasks;
  tasks.push_back({options.status_interval_ms * 1'000'000u, [&](std::uint64_t now) {
                     receiver->status(status.render(receiver->collect(), now,
                                                    receiver->console().status_width()));
                   }});
  tasks.push_back({kDigestCheckNs, [&](std::uint64_t now) { receiver->log_due_digests(now); }});
  // The watchdog hears from the main loop, which stops answering when the run is stuck.
  tasks.push_back({notifier.watchdog_interval_ns(), [&](std::uint64_t) { notify("WATCHDOG=1"); }});
  RunEnd end{options.duration_ms, options.count, [&] { return receiver->count_reached(); }, {}};
  end.hangup = [&] { receiver->reopen_records(); };
  const std::string reason = run_until_done(signals, end, tasks);
  notify("STOPPING=1");
  receiver->stop(reason);

  const RunReport report = receiver->report();
  if (options.json) {
    print_json(stdout, report);
  } else {
    print_table(stdout, report);
  }
  return receiver->finish();
}

}  // namespace
}  // namespace z2tools

int main(int argc, char** argv) {
  using namespace z2tools;
  RecvOptions options;
  try {
    options = parse_recv_options(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "z2-recv: %s\n", error.what());
    return kUsageExit;
  }
  if (options.common.help) {
    print_recv_help(stdout);
    return 0;
  }
  if (options.common.version) {
    print_version(stdout, "z2-recv");
    return 0;
  }
  Console console(stderr);
  Logger log(options.log, [&console](const std::string& line) { console.line(line); });
  try {
    return run(options, console, log);
  } catch (const std::exception& error) {
    log.write(LogLevel::Error, "failed", error.what());
    return 1;
  }
}
