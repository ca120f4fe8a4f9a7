// SPDX-License-Identifier: Apache-2.0
// --metrics in a z2-recv built without prometheus-cpp: the option is known, and says why it
// cannot serve.

#include "common/cli.hpp"
#include "recv/metrics.hpp"

namespace z2tools {

struct MetricsServer::Impl {};

MetricsServer::MetricsServer(const MetricsAddress&, MetricsSource) {
  throw UsageError("--metrics: this z2-recv was built without prometheus-cpp");
}

MetricsServer::~MetricsServer() = default;

std::string MetricsServer::url() const {
  return {};
}

}  // namespace z2tools
