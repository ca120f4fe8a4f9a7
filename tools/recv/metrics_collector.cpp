// SPDX-License-Identifier: Apache-2.0
#include "recv/metrics_collector.hpp"

#include <algorithm>

namespace z2tools {

namespace {

using prometheus::MetricType;

struct Field {
  const char* name;
  const char* help;
  MetricType type;
  double (*value)(const z2_ezovev_stats&);
};

double d(std::uint64_t v) {
  return static_cast<double>(v);
}

// Every field of z2_ezovev_stats but the record's own (struct_size, reserved) and client_id,
// which is in the label. Units are Prometheus base units: seconds, bytes.
constexpr Field kFields[] = {
    {"z2_bytes_received_total", "Bytes of all successful receives, frame headers included.",
     MetricType::Counter, [](const z2_ezovev_stats& s) { return d(s.bytes_received); }},
    {"z2_messages_received_total", "Frames completed: stored plus dropped under the drop policy.",
     MetricType::Counter, [](const z2_ezovev_stats& s) { return d(s.messages_received); }},
    {"z2_messages_enqueued_total", "Messages stored into the queue.", MetricType::Counter,
     [](const z2_ezovev_stats& s) { return d(s.messages_enqueued); }},
    {"z2_messages_delivered_total", "Messages passed to the callback (even if it threw) or read.",
     MetricType::Counter, [](const z2_ezovev_stats& s) { return d(s.messages_delivered); }},
    {"z2_messages_dropped_total",
     "Messages dropped by the queue-full policy, plus leftovers discarded at a start.",
     MetricType::Counter, [](const z2_ezovev_stats& s) { return d(s.messages_dropped); }},
    {"z2_queue_full_events_total", "Frames that found the queue full, once per frame.",
     MetricType::Counter, [](const z2_ezovev_stats& s) { return d(s.queue_full_events); }},
    {"z2_queue_blocked_seconds_total", "Time spent waiting for queue space (block policy).",
     MetricType::Counter, [](const z2_ezovev_stats& s) { return d(s.queue_blocked_ns) / 1e9; }},
    {"z2_connect_attempts_total", "Connection attempts, the first included.", MetricType::Counter,
     [](const z2_ezovev_stats& s) { return d(s.connect_attempts); }},
    {"z2_reconnect_attempts_total", "Connection attempts after the first.", MetricType::Counter,
     [](const z2_ezovev_stats& s) { return d(s.reconnect_attempts); }},
    {"z2_receive_errors_total", "Connections ended by a failed receive or wait.",
     MetricType::Counter, [](const z2_ezovev_stats& s) { return d(s.receive_errors); }},
    {"z2_protocol_errors_total", "Frames rejected for a length above 1000 bytes.",
     MetricType::Counter, [](const z2_ezovev_stats& s) { return d(s.protocol_errors); }},
    {"z2_callback_exceptions_total", "Callbacks that threw, and delivery loops that failed.",
     MetricType::Counter, [](const z2_ezovev_stats& s) { return d(s.callback_exceptions); }},
    {"z2_connected", "1 while the connection is up, else 0.", MetricType::Gauge,
     [](const z2_ezovev_stats& s) { return d(s.connected); }},
    {"z2_receive_buffer_bytes", "SO_RCVBUF read back on the last socket; 0 before the first.",
     MetricType::Gauge,
     [](const z2_ezovev_stats& s) { return d(s.effective_receive_buffer_bytes); }},
    {"z2_queue_depth", "Messages queued at the time of the scrape.", MetricType::Gauge,
     [](const z2_ezovev_stats& s) { return d(s.queue_depth); }},
    {"z2_queue_capacity", "Messages the queue holds.", MetricType::Gauge,
     [](const z2_ezovev_stats& s) { return d(s.queue_capacity); }},
    {"z2_last_receive_timestamp_seconds",
     "Wall-clock time of the last data received, in Unix seconds; 0 if none.", MetricType::Gauge,
     [](const z2_ezovev_stats& s) { return static_cast<double>(s.last_receive_unix_ns) / 1e9; }},
    {"z2_last_socket_error",
     "Latest failure: errno, negative resolver code or negative result code; 0 after each "
     "successful connect.",
     MetricType::Gauge,
     [](const z2_ezovev_stats& s) { return static_cast<double>(s.last_socket_error); }},
};

prometheus::MetricFamily family(const char* name, const char* help, MetricType type) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

prometheus::ClientMetric sample(const std::string* endpoint, MetricType type, double value) {
  prometheus::ClientMetric m;
  if (endpoint != nullptr) m.label.push_back({"endpoint", *endpoint});
  (type == MetricType::Counter ? m.counter.value : m.gauge.value) = value;
  return m;
}

}  // namespace

std::vector<prometheus::MetricFamily> StatsCollector::Collect() const {
  struct Read {
    const MetricsEndpoint* endpoint;
    z2_ezovev_stats stats;
  };
  std::vector<Read> reads;
  for (const MetricsEndpoint& e : source_.endpoints) {
    Read r{&e, {}};
    z2_ezovev_stats_init(&r.stats);
    // Fails only for an unknown id, which the tool never configures; such an endpoint is left
    // out rather than shown as zeros.
    if (z2_ezovev_get_stats(source_.client, e.client_id, &r.stats) == Z2_EZOVEV_OK) {
      reads.push_back(r);
    }
  }

  std::vector<prometheus::MetricFamily> families;
  for (const Field& field : kFields) {
    families.push_back(family(field.name, field.help, field.type));
    for (const Read& r : reads) {
      families.back().metric.push_back(
          sample(&r.endpoint->label, field.type, field.value(r.stats)));
    }
  }
  families.push_back(family("z2_connection_state",
                            "Last connection state reported: 0 none yet, 1 connecting, "
                            "2 connected, 3 disconnected, 4 stopped.",
                            MetricType::Gauge));
  for (const Read& r : reads) {
    const std::uint32_t state = r.endpoint->state->load(std::memory_order_relaxed);
    families.back().metric.push_back(sample(&r.endpoint->label, MetricType::Gauge, d(state)));
  }

  // The count is taken back by one when a message past --count arrives before the stop; the
  // limit keeps the counter from ever going down.
  std::uint64_t handled = source_.handled->load(std::memory_order_relaxed);
  if (source_.handled_limit != 0) handled = std::min(handled, source_.handled_limit);
  families.push_back(family("z2_recv_messages_handled_total",
                            "Messages z2-recv printed, recorded and checked.",
                            MetricType::Counter));
  families.back().metric.push_back(sample(nullptr, MetricType::Counter, d(handled)));
  return families;
}

}  // namespace z2tools
