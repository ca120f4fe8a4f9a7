// SPDX-License-Identifier: Apache-2.0
#pragma once

// The samples of one scrape: every endpoint's statistics and state (the library's metric
// table, as any application gets it), z2-recv's own count and its process, built from
// z2_ezovev_get_stats (which takes no lock and never blocks) and the tool's atomics, on
// whichever thread the HTTP server scrapes from.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

#include "recv/metrics.hpp"

namespace z2tools {

class StatsCollector final : public prometheus::Collectable {
 public:
  explicit StatsCollector(MetricsSource source);
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const MetricsSource source_;
  const std::vector<zeva2_roz_ovudid::metrics::Endpoint> endpoints_;
};

}  // namespace z2tools
