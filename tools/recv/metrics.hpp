// SPDX-License-Identifier: Apache-2.0
#pragma once

// z2-recv --metrics: the statistics of every endpoint, its connection state, the tool's own
// counts, its build and its process over HTTP in the Prometheus text format at /metrics, read
// at scrape time on the HTTP server's one thread so that a scrape never touches the message
// path.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zeva2_roz_ovudid.h"
#include "zeva2_roz_ovudid_metrics.hpp"

namespace z2tools {

// Where --metrics listens: a host name, an IPv4 or an IPv6 address (127.0.0.1 unless named;
// every address a name has), and a port, 0 for a free one.
struct MetricsAddress {
  std::string host = "127.0.0.1";  // an IPv6 address without its brackets
  std::uint16_t port = 0;
  // Connections that may wait for their request at once (--metrics-connections); beyond them
  // the oldest waiting ones are closed, so that idle clients cannot take every descriptor.
  std::uint32_t idle_connections = 32;

  // "HOST:PORT", an IPv6 address in brackets.
  std::string display() const;
};

// "[HOST:]PORT", HOST a name, a dotted IPv4 address or a bracketed IPv6 one; throws
// UsageError.
MetricsAddress parse_metrics_address(const std::string& text);

struct MetricsEndpoint {
  zeva2_roz_ovudid::metrics::Endpoint endpoint;       // never the token
  const std::atomic<std::uint32_t>* state = nullptr;  // last Z2_EZOVEV_STATE_*, 0 before any
};

// What a scrape reads. Everything pointed to must outlive the MetricsServer.
struct MetricsSource {
  z2_ezovev* client = nullptr;
  std::vector<MetricsEndpoint> endpoints;
  const std::atomic<std::uint64_t>* handled = nullptr;  // messages printed, recorded, checked
  std::uint64_t handled_limit = 0;                      // --count, 0 for none
};

// Serves from construction to destruction.
class MetricsServer {
 public:
  // Listens at once; throws UsageError when the address cannot be bound, or when this z2-recv
  // was built without prometheus-cpp.
  MetricsServer(const MetricsAddress& address, MetricsSource source);
  // Stops the HTTP thread, after the scrape in progress if any, and closes every connection;
  // the client may be destroyed once it returns.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // "http://HOST:PORT/metrics" with HOST as given and the port actually bound.
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace z2tools
