// SPDX-License-Identifier: Apache-2.0
#pragma once

// The samples of one scrape, built from z2_ezovev_get_stats (which takes no lock and never
// blocks) and the tool's atomics, on whichever thread the HTTP server scrapes from.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

#include "recv/metrics.hpp"

namespace z2tools {

class StatsCollector final : public prometheus::Collectable {
 public:
  explicit StatsCollector(MetricsSource source) : source_(std::move(source)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const MetricsSource source_;
};

}  // namespace z2tools
