// SPDX-License-Identifier: Apache-2.0
// The storm itself: every endpoint connected and stable, the server gone for two seconds, and
// then the rate at which the endpoints come back against what the backoff rules predict.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "backoff_model.hpp"
#include "fleet.hpp"
#include "report.hpp"

namespace z2storm {

namespace {

// Measures how endpoints return after a server outage and prints the result beside two rows
// computed from the backoff model. report_storm connects the fleet, lets the connections become
// stable, stops the server, restarts it on the same ports and waits until every endpoint is back.
// It then reduces the fleet's events to one end time and one return time per endpoint. The
// measured end times also feed back_at, so all three rows describe the same outage. print_row and
// peak_per_window turn each list of arrivals, in microseconds after the restart, into a table
// line.
struct Arrivals {
  std::vector<std::int64_t> at_ms;  // after the server came back, one per endpoint
  std::size_t attempts = 0;         // made while the server was away or after
};

struct Row {
  std::string name;
  Arrivals arrivals;
};

// Counts arrivals in fixed windows aligned to time 0, not in a sliding one, so a burst across a
// boundary is split between two windows. Windows without an arrival never enter the map, and
// windows_used therefore counts only occupied ones.
std::size_t peak_per_window(const std::vector<std::int64_t>& at_us, std::int64_t window_us,
                            std::size_t* windows_used) {
  std::map<std::int64_t, std::size_t> count;
  // Rounds down for negative times too, which occur when an endpoint connects before the ports
  // line is read. With a window of 10000, -1 and -10000 fall in window -1 and -10001 in window -2;
  // plain division would put -1 in window 0 together with +1.
  for (const std::int64_t t : at_us) ++count[t >= 0 ? t / window_us : -1 - (-t - 1) / window_us];
  std::size_t peak = 0;
  for (const auto& [window, n] : count) peak = std::max(peak, n);
  *windows_used = count.size();
  return peak;
}

void print_row(const Row& row, const std::vector<std::int64_t>& at_us, std::int64_t down_ms) {
  std::vector<std::int64_t> sorted = at_us;
  std::sort(sorted.begin(), sorted.end());
  // Takes the element at the rank rounded down, in milliseconds: for 600 values the median is
  // index 299, from 0.5 * 599 = 299.5. The list must not be empty.
  const auto pick = [&](double q) {
    return static_cast<double>(
               sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]) /
           1000.0;
  };
  std::size_t windows = 0;
  const std::size_t peak = peak_per_window(at_us, 10'000, &windows);
  // The fifth figure adds the outage to the last arrival, which moves its origin from the restart
  // to the stop. The model rows leave attempts at 0 and so show a dash.
  std::printf("| %s | %.0f | %.0f | %.0f | %.0f | %.0f | %zu | %zu | %s |\n", row.name.c_str(),
              pick(0.0), pick(0.5), pick(0.9), pick(1.0), pick(1.0) + static_cast<double>(down_ms),
              peak, windows,
              row.arrivals.attempts == 0 ? "–" : std::to_string(row.arrivals.attempts).c_str());
}

}  // namespace

void report_storm(const std::string& serve, const std::string& self, bool quick, int stop_signal) {
  constexpr std::size_t kClients = 300;
  const std::size_t processes = 4;
  constexpr std::int64_t kDownMs = 2000;
  // Port 0 lets the system choose free ports, which are then read back from the server.
  const std::vector<std::string> serve_options{"--port", "0", "--port",  "0",
                                               "--port", "0", "--count", "1"};
  auto server = std::make_unique<Server>(serve, serve_options);
  // A copy, because the first Server is destroyed before the restart needs its ports.
  const std::vector<std::uint16_t> ports = server->ports;
  Fleet fleet(self, ports, kClients, processes, 0, false);
  const std::size_t total = fleet.endpoints();
  if (!fleet.collect_until([&] { return fleet.connected() == total; }, 60000)) {
    die("only " + std::to_string(fleet.connected()) + " of " + std::to_string(total) +
        " endpoints connected");
  }
  // Connections count as stable after stable_connection_ms (5 s by default): only then does the
  // backoff start over from the initial delay, as the model assumes.
  const std::int64_t settle = now_ns() + 5'600'000'000;
  fleet.collect_until([&] { return now_ns() >= settle; }, 10000);

  // Taken before the signal, so that every disconnect it causes is stamped at or after this time
  // and the filter on the events below keeps it.
  const std::int64_t down = now_ns();
  server->process.signal(stop_signal);
  server->process.wait();
  server.reset();
  // The outage is counted from the signal, so the time the server took to exit is part of the two
  // seconds.
  fleet.collect_until([&] { return now_ns() >= down + kDownMs * 1'000'000; }, 10000);
  std::vector<std::string> again;
  for (const std::uint16_t p : ports) {
    again.push_back("--port");
    again.push_back(std::to_string(p));
  }
  again.push_back("--count");
  again.push_back("1");
  server = std::make_unique<Server>(serve, again);
  // Listening began before the ports line; the line's arrival is the moment taken.
  const std::int64_t up = now_ns();
  if (!fleet.collect_until([&] { return fleet.connected_since(down) == total; },
                           quick ? 20000 : 30000)) {
    die("only " + std::to_string(fleet.connected_since(down)) + " of " + std::to_string(total) +
        " endpoints came back");
  }
  fleet.stop();

  // Per endpoint: when its connection ended and when it was back.
  std::vector<std::int64_t> ended(total, 0);
  std::vector<std::int64_t> back(total, 0);
  Row measured{"measured (default backoff and jitter)", {}};
  for (const StateEvent& e : fleet.events()) {
    // Skips the initial connects. After that only the first end and the first return of an
    // endpoint count, with 0 meaning not seen yet, so a later drop changes neither.
    if (e.ns < down) continue;
    if (e.kind == 'D' && ended[e.endpoint] == 0) ended[e.endpoint] = e.ns;
    if (e.kind == 'C' && back[e.endpoint] == 0) back[e.endpoint] = e.ns;
    // Counts attempts up to the first return, including the one that succeeded, as its event comes
    // before the connected one.
    if (e.kind == 'a' && back[e.endpoint] == 0) ++measured.arrivals.attempts;
  }
  Row plain{"backoff formula without jitter", {}};
  Row jittered{"backoff formula with jitter (simulated)", {}};
  std::vector<std::int64_t> measured_us;
  std::vector<std::int64_t> plain_us;
  std::vector<std::int64_t> jittered_us;
  std::uint64_t seed = static_cast<std::uint64_t>(now_ns());
  for (std::size_t i = 0; i < total; ++i) {
    measured_us.push_back((back[i] - up) / 1000);
    plain_us.push_back((back_at(ended[i], up, {}, nullptr) - up) / 1000);
    // Each endpoint's generator is seeded from the clock, so give each a different seed.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Uses the high bits, as the low bits of such a generator have short periods. The state ends
    // up between 1 and 2147483646: shifted values of 0 and 2147483647 both leave remainder 0 and
    // become 1.
    std::uint64_t state = (seed >> 33) % 2147483647u;
    if (state == 0) state = 1;
    jittered_us.push_back((back_at(ended[i], up, {}, &state) - up) / 1000);
  }
  std::int64_t first_end = ended[0];
  std::int64_t last_end = ended[0];
  for (const std::int64_t t : ended) {
    first_end = std::min(first_end, t);
    last_end = std::max(last_end, t);
  }

  std::printf(
      "%zu clients with 1 to 3 endpoints each (%zu endpoints, %zu processes) against one "
      "z2-serve with three listeners (`--count 1`, so every connection completed a frame); "
      "the server is stopped (%s) once every connection is stable, and started again "
      "on the same ports %lld ms later. Every endpoint saw its connection end within "
      "%.1f ms. Times in ms after the server was back (its ports line read); "
      "\"all back\" counts from the stop.\n\n",
      kClients, total, processes,
      stop_signal == SIGKILL ? "SIGKILL: the kernel closes every connection as the process dies"
                             : "SIGTERM: z2-serve closes its listeners, then each connection",
      static_cast<long long>(kDownMs), static_cast<double>(last_end - first_end) / 1e6);
  std::printf(
      "| arrivals | first back | median | p90 | last back | all back after the stop | "
      "peak connects per 10 ms | 10 ms windows with a connect | attempts |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  print_row(measured, measured_us, (up - down) / 1'000'000);
  print_row(plain, plain_us, (up - down) / 1'000'000);
  print_row(jittered, jittered_us, (up - down) / 1'000'000);
  std::printf("\nMeasured arrivals per 100 ms after the server was back:");
  std::map<std::int64_t, std::size_t> bins;
  // An arrival at 250000 microseconds goes to bin 2, printed as 200–300 ms. Empty bins are not
  // listed.
  for (const std::int64_t t : measured_us) ++bins[t / 100'000];
  for (const auto& [bin, n] : bins) {
    std::printf(" %lld–%lld ms: %zu;", static_cast<long long>(bin * 100),
                static_cast<long long>(bin * 100 + 100), n);
  }
  std::printf("\n\n");
}

}  // namespace z2storm
