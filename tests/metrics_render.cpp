// SPDX-License-Identifier: Apache-2.0
// One scrape of the C++ metrics helper, for the test that holds every exporter to the same
// series: a callback-mode client of the given endpoints, scraped once each endpoint has
// delivered COUNT messages and reported itself connected.
//
//   metrics_render [--prometheus-cpp] COUNT HOST:PORT/ID...
//
// --prometheus-cpp scrapes through the prometheus-cpp collector and its text serializer
// instead. Exit status 0 with the text on standard output, 1 when the deadline passed first
// (the text is printed all the same), 2 for bad arguments.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zeva2_roz_ovudid.hpp"
#include "zeva2_roz_ovudid_metrics.hpp"

#ifdef Z2_HAVE_PROMETHEUS_CPP
#include <prometheus/text_serializer.h>

#include "zeva2_roz_ovudid_prometheus.hpp"
#endif

namespace {

namespace metrics = zeva2_roz_ovudid::metrics;

bool parse_endpoint(const std::string& text, metrics::Endpoint& out) {
  const auto colon = text.rfind(':');
  const auto slash = text.find('/', colon == std::string::npos ? 0 : colon);
  if (colon == std::string::npos || slash == std::string::npos) return false;
  out.host = text.substr(0, colon);
  out.port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1, slash - colon - 1)));
  out.client_id = static_cast<std::uint32_t>(std::stoul(text.substr(slash + 1)));
  return true;
}

bool settled(const zeva2_roz_ovudid::Client& client,
             const std::vector<metrics::Endpoint>& endpoints, const metrics::StateTracker& states,
             std::uint64_t count) {
  for (const metrics::Endpoint& e : endpoints) {
    zeva2_roz_ovudid::Stats stats;
    if (!client.stats(e.client_id, stats) || stats.messages_delivered < count ||
        states.state(e.client_id) != Z2_EZOVEV_STATE_CONNECTED) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool through_prometheus_cpp = false;
  if (argc > 1 && std::string_view(argv[1]) == "--prometheus-cpp") {
    through_prometheus_cpp = true;
    ++first;
  }
#ifndef Z2_HAVE_PROMETHEUS_CPP
  if (through_prometheus_cpp) {
    std::fprintf(stderr, "metrics_render: built without prometheus-cpp\n");
    return 2;
  }
#endif
  if (argc - first < 2) {
    std::fprintf(stderr, "usage: metrics_render [--prometheus-cpp] COUNT HOST:PORT/ID...\n");
    return 2;
  }
  const std::uint64_t count = std::strtoull(argv[first], nullptr, 10);
  std::vector<metrics::Endpoint> endpoints;
  for (int i = first + 1; i < argc; ++i) {
    metrics::Endpoint e;
    if (!parse_endpoint(argv[i], e)) {
      std::fprintf(stderr, "metrics_render: '%s' is not HOST:PORT/ID\n", argv[i]);
      return 2;
    }
    endpoints.push_back(e);
  }

  metrics::StateTracker states(endpoints);
  zeva2_roz_ovudid::Config config;
  for (const metrics::Endpoint& e : endpoints) config.endpoint(e.client_id, e.host, e.port);
  config.on_message([](std::uint32_t, const std::uint8_t*, std::uint32_t) {});
  config.on_state(states.handler());
  zeva2_roz_ovudid::Client client(config);
  if (!client.created() || !client.start()) {
    std::fprintf(stderr, "metrics_render: the client did not start\n");
    return 1;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool done = false;
  while (!(done = settled(client, endpoints, states, count)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::string text;
#ifdef Z2_HAVE_PROMETHEUS_CPP
  if (through_prometheus_cpp) {
    const metrics::Collector collector(client, endpoints, states);
    text = prometheus::TextSerializer().Serialize(collector.Collect());
  }
#endif
  if (!through_prometheus_cpp) text = metrics::render(client, endpoints, states);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!done) std::fprintf(stderr, "metrics_render: not settled within 30 s\n");
  return done ? 0 : 1;
}
