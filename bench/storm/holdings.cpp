// SPDX-License-Identifier: Apache-2.0
#include <unistd.h>

#include <cstdio>

#include "fleet.hpp"
#include "report.hpp"

namespace z2storm {

// Measures what one client process costs while its connections sit idle. For both delivery modes
// and three endpoint counts it starts a server and a one-process fleet, waits until all endpoints
// are connected, lets them settle, and reads the /proc figures at both ends of an idle period. CPU
// time and context switches are running totals, so their differences are used; threads, memory and
// descriptors come from the second reading.
void report_holdings(const std::string& serve, const std::string& self, bool quick) {
  const int settle_ms = quick ? 1000 : 2000;
  const int idle_ms = quick ? 2000 : 5000;
  std::printf(
      "One process of clients with two endpoints each, all connected to one z2-serve "
      "(three listeners, `--count 1`: one frame per connection, then silence); default "
      "settings. Figures from /proc after %d ms connected, CPU and wake-ups (voluntary "
      "context switches of all threads) over the next %d ms of idling.\n\n",
      settle_ms, idle_ms);
  std::printf(
      "| delivery | endpoints | clients | threads | resident MiB | virtual MiB | "
      "descriptors | idle CPU, %% of a core | wake-ups per s | per endpoint |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const bool polling : {false, true}) {
    for (const std::size_t endpoints : {100u, 300u, 1000u}) {
      Server server(serve, {"--port", "0", "--port", "0", "--port", "0", "--count", "1"});
      // Two endpoints per client, so 100 endpoints mean 50 clients, all in one process.
      Fleet fleet(self, server.ports, endpoints / 2, 1, 2, polling);
      if (!fleet.collect_until([&] { return fleet.connected() == endpoints; }, 60000)) {
        die("only " + std::to_string(fleet.connected()) + " endpoints connected");
      }
      const std::int64_t settled = now_ns() + std::int64_t{settle_ms} * 1'000'000;
      // Used as a sleep that keeps draining the child's pipe. The timeout is a second longer than
      // the condition needs, so normally the condition ends it.
      fleet.collect_until([&] { return now_ns() >= settled; }, settle_ms + 1000);
      const pid_t pid = fleet.processes()[0]->pid();
      const ProcessFigures before = read_figures(pid);
      const std::int64_t t0 = now_ns();
      const std::int64_t idle_end = t0 + std::int64_t{idle_ms} * 1'000'000;
      fleet.collect_until([&] { return now_ns() >= idle_end; }, idle_ms + 1000);
      const ProcessFigures after = read_figures(pid);
      // The measured time is used rather than idle_ms, since the wait can overrun its target
      // slightly.
      const double seconds = static_cast<double>(now_ns() - t0) / 1e9;
      // Ticks become seconds, then a share of one core: 10 ticks at 100 per second over 5 s is 2
      // %. Several busy threads can exceed 100 %.
      const double cpu =
          static_cast<double>(after.cpu_ticks - before.cpu_ticks) / tick / seconds * 100.0;
      const double wakeups =
          static_cast<double>(after.voluntary_switches - before.voluntary_switches) / seconds;
      std::printf("| %s | %zu | %zu | %ld | %.1f | %.0f | %ld | %.1f | %.0f | %.1f |\n",
                  polling ? "polling" : "callback", endpoints, endpoints / 2, after.threads,
                  after.resident_mib, after.virtual_mib, after.descriptors, cpu, wakeups,
                  wakeups / static_cast<double>(endpoints));
      // Lets the clients leave through end of input; the Child destructor would kill any still
      // running.
      fleet.stop();
    }
  }
  std::printf("\n");
}

}  // namespace z2storm
