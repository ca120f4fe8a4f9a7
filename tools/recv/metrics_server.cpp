// SPDX-License-Identifier: Apache-2.0
// --metrics: the tool's own HTTP loop answering /metrics from prometheus-cpp's registry, types
// and text serializer.

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/cli.hpp"
#include "recv/metrics.hpp"
#include "recv/metrics_collector.hpp"
#include "recv/metrics_http.hpp"
#include "recv/metrics_listen.hpp"

namespace z2tools {

// Holds what a scrape reads together with the server that triggers it. It lives on the heap, so
// the pointer that the body callback captures stays valid for as long as the server runs.
struct MetricsServer::Impl {
  explicit Impl(MetricsSource source) : collector(std::move(source)) {}

  // On the HTTP thread, the only one that scrapes.
  std::string body() const {
    // The collector is not registered with the registry; its families are appended after the
    // registry's and both go out as one text.
    std::vector<prometheus::MetricFamily> families = registry.Collect();
    for (prometheus::MetricFamily& f : collector.Collect()) families.push_back(std::move(f));
    return prometheus::TextSerializer().Serialize(families);
  }

  prometheus::Registry registry;
  StatsCollector collector;
  std::string url;
  std::unique_ptr<HttpServer> http;  // last: stopped before what it scrapes goes
};

// The build gauge, the sockets and the URL are ready before the HTTP server is made, because its
// thread may call body() from then on.
MetricsServer::MetricsServer(const MetricsAddress& address, MetricsSource source)
    : impl_(std::make_unique<Impl>(std::move(source))) {
  prometheus::BuildGauge()
      .Name("z2_recv_build_info")
      .Help("Always 1; the labels name the z2-recv version and the library's ABI version.")
      .Register(impl_->registry)
      .Add({{"version", Z2_VERSION}, {"abi_version", std::to_string(z2_ezovev_get_abi_version())}})
      .Set(1);

  Listening listening = listen_metrics(address);
  // With port 0 asked for, the URL shows the port the system picked; otherwise the port is
  // unchanged.
  MetricsAddress bound = address;
  bound.port = listening.port;
  impl_->url = "http://" + bound.display() + "/metrics";
  HttpLimits limits;
  // Only this limit comes from the options; the others keep the defaults of HttpLimits.
  limits.waiting_connections = address.idle_connections;
  try {
    impl_->http = std::make_unique<HttpServer>(std::move(listening.sockets), limits,
                                               zeva2_roz_ovudid::metrics::kContentType,
                                               [impl = impl_.get()] { return impl->body(); });
  } catch (const std::system_error& error) {
    // Turned into the error type that listen_metrics also throws, so a caller sees one kind of
    // failure for both steps.
    throw UsageError("--metrics: cannot serve " + address.display() + ": " + error.what());
  }
}

MetricsServer::~MetricsServer() = default;

std::string MetricsServer::url() const {
  return impl_->url;
}

}  // namespace z2tools
