// SPDX-License-Identifier: Apache-2.0
// A client's statistics in a prometheus-cpp registry, for applications that already serve
// prometheus-cpp (Debian: prometheus-cpp-dev). The same families as
// zeva2_roz_ovudid_metrics.hpp, from its one table. C++17, header-only.
//
//   auto collector = std::make_shared<zeva2_roz_ovudid::metrics::Collector>(
//       client, endpoints, states);
//   exposer.RegisterCollectable(collector);
//
// The client and the tracker must outlive the collector's registration.
#ifndef ZEVA2_ROZ_OVUDID_PROMETHEUS_HPP
#define ZEVA2_ROZ_OVUDID_PROMETHEUS_HPP

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <string>
#include <utility>
#include <vector>

#include "zeva2_roz_ovudid_metrics.hpp"

namespace zeva2_roz_ovudid::metrics {

// `families` in prometheus-cpp's types, for its serializers.
inline std::vector<prometheus::MetricFamily> to_prometheus(std::vector<Family> families) {
  std::vector<prometheus::MetricFamily> out;
  out.reserve(families.size());
  for (Family& f : families) {
    prometheus::MetricFamily p;
    p.name = std::move(f.name);
    p.help = std::move(f.help);
    p.type =
        f.type == Type::counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
    for (Sample& s : f.samples) {
      prometheus::ClientMetric m;
      for (Label& l : s.labels) m.label.push_back({std::move(l.name), std::move(l.value)});
      (f.type == Type::counter ? m.counter.value : m.gauge.value) = s.value;
      p.metric.push_back(std::move(m));
    }
    out.push_back(std::move(p));
  }
  return out;
}

// collect() on every scrape, on the thread that serves it.
class Collector final : public prometheus::Collectable {
 public:
  Collector(z2_ezovev* client, std::vector<Endpoint> endpoints, const StateTracker& states,
            std::string prefix = std::string(kDefaultPrefix))
      : client_(client),
        endpoints_(std::move(endpoints)),
        states_(states),
        prefix_(std::move(prefix)) {}
  Collector(const Client& client, std::vector<Endpoint> endpoints, const StateTracker& states,
            std::string prefix = std::string(kDefaultPrefix))
      : Collector(client.native_handle(), std::move(endpoints), states, std::move(prefix)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    return to_prometheus(collect(client_, endpoints_, states_, prefix_));
  }

 private:
  z2_ezovev* const client_;
  const std::vector<Endpoint> endpoints_;
  const StateTracker& states_;
  const std::string prefix_;
};

}  // namespace zeva2_roz_ovudid::metrics

#endif  // ZEVA2_ROZ_OVUDID_PROMETHEUS_HPP
