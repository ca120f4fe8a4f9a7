// SPDX-License-Identifier: Apache-2.0
// z2-recv: receives from one to three servers through the library and reports what arrived.

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/cli.hpp"
#include "common/clock.hpp"
#include "recv/receiver.hpp"
#include "recv/recv_options.hpp"
#include "recv/run_loop.hpp"
#include "recv/status_line.hpp"
#include "recv/summary.hpp"

namespace z2tools {
namespace {

int run(const RecvOptions& options) {
  std::unique_ptr<Receiver> receiver;
  try {
    // A receiver that cannot be built from the options exits with the same code as a bad command
    // line, before any thread of the library has started.
    receiver = std::make_unique<Receiver>(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "z2-recv: %s\n", error.what());
    return kUsageExit;
  }
  // Before start, so that the library's threads inherit the mask.
  const StopSignals signals;
  // A value here means that the start failed and is the exit code to return. No report is printed
  // then.
  if (const auto failed = receiver->start()) return *failed;

  StatusLine status(options.endpoints.size(), monotonic_ns());
  std::vector<PeriodicTask> tasks;
  // The interval is converted to nanoseconds, the unit of monotonic_ns. The task refers to the
  // receiver and the status line, so both must outlive the loop below.
  tasks.push_back({options.status_interval_ms * 1'000'000u, [&](std::uint64_t now) {
                     Console& console = receiver->console();
                     console.status(
                         status.render(receiver->collect(), now, console.status_width()));
                   }});
  const RunEnd end{options.duration_ms, options.count, [&] { return receiver->count_reached(); }};
  // The loop runs to its end first, and its result is handed to stop as the reason. The report is
  // collected only afterwards, so it includes what arrived up to the stop.
  receiver->stop(run_until_done(signals, end, tasks));

  const RunReport report = receiver->report();
  if (options.json) {
    print_json(stdout, report);
  } else {
    print_table(stdout, report);
  }
  // The exit code comes last, once the report has been printed.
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
  // Help is tested first and wins when both options are given. A parse error above wins over
  // either.
  if (options.common.help) {
    print_recv_help(stdout);
    return 0;
  }
  if (options.common.version) {
    print_version(stdout, "z2-recv");
    return 0;
  }
  try {
    return run(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "z2-recv: %s\n", error.what());
    // A failure during the run gives 1, distinct from kUsageExit for a bad command line.
    return 1;
  }
}
