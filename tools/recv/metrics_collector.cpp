// SPDX-License-Identifier: Apache-2.0
#include "recv/metrics_collector.hpp"

#include <algorithm>

#include "recv/metrics_process.hpp"
#include "zeva2_roz_ovudid_prometheus.hpp"

namespace z2tools {

namespace {

namespace metrics = zeva2_roz_ovudid::metrics;

// Keeps the order of source.endpoints and leaves out the state pointers, which Collect() looks up
// by client id instead.
std::vector<metrics::Endpoint> endpoints_of(const MetricsSource& source) {
  std::vector<metrics::Endpoint> endpoints;
  for (const MetricsEndpoint& e : source.endpoints) endpoints.push_back(e.endpoint);
  return endpoints;
}

}  // namespace

// endpoints_ is built from the member source_, because the parameter has been moved from by then.
// This works only while source_ is declared before endpoints_ in the class.
StatsCollector::StatsCollector(MetricsSource source)
    : source_(std::move(source)), endpoints_(endpoints_of(source_)) {}

std::vector<prometheus::MetricFamily> StatsCollector::Collect() const {
  const auto state_of = [this](std::uint32_t client_id) -> std::uint32_t {
    for (const MetricsEndpoint& e : source_.endpoints) {
      if (e.endpoint.client_id == client_id) return e.state->load(std::memory_order_relaxed);
    }
    // An id that matches no endpoint reads as 0, the same as an endpoint that has had no state
    // yet.
    return 0;
  };
  std::vector<metrics::Family> families = metrics::collect(source_.client, endpoints_, state_of);

  // The count is taken back by one when a message past --count arrives before the stop; the
  // limit keeps the counter from ever going down.
  std::uint64_t handled = source_.handled->load(std::memory_order_relaxed);
  // With --count 100, a scrape that falls between the add and the take-back loads 101 and reports
  // 100.
  if (source_.handled_limit != 0) handled = std::min(handled, source_.handled_limit);
  families.push_back({"z2_recv_messages_handled_total",
                      "Messages z2-recv printed, recorded and checked.",
                      metrics::Type::counter,
                      {{{}, static_cast<double>(handled)}}});

  // A process value that could not be read has no family here, so it is missing from the scrape
  // instead of showing as 0.
  for (metrics::Family& f : process_families()) families.push_back(std::move(f));
  return metrics::to_prometheus(std::move(families));
}

}  // namespace z2tools
