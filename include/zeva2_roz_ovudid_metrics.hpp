// SPDX-License-Identifier: Apache-2.0
// A client's statistics as Prometheus metrics, for an application's own HTTP endpoint. C++17,
// header-only, over the C interface and the wrapper; nothing here is exported by the library.
//
//   namespace metrics = zeva2_roz_ovudid::metrics;
//   zeva2_roz_ovudid::Config config;
//   config.endpoint(1, "127.0.0.1", 9000, token);
//   const std::vector<metrics::Endpoint> endpoints = metrics::endpoints(config);
//   metrics::StateTracker states(endpoints);
//   config.on_state(states.handler());
//   zeva2_roz_ovudid::Client client(config);
//   ...
//   // at scrape time, on any thread; serve it with metrics::kContentType
//   const std::string body = metrics::render(client, endpoints, states);
//
// The C interface gives neither an endpoint's address nor its state, hence the endpoint list,
// taken from the Config, and the tracker that the state callback feeds. A scrape reads
// z2_ezovev_get_stats, which takes no lock and never blocks: scraping never slows the message path.
// Every series carries the labels endpoint="HOST:PORT" and client_id="N"; names start with a
// prefix, "z2_" unless given (letters, digits, '_' and ':' only).
#ifndef ZEVA2_ROZ_OVUDID_METRICS_HPP
#define ZEVA2_ROZ_OVUDID_METRICS_HPP

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "zeva2_roz_ovudid.h"
#include "zeva2_roz_ovudid.hpp"

namespace zeva2_roz_ovudid::metrics {

inline constexpr std::string_view kDefaultPrefix = "z2_";
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { counter, gauge };

// One field of z2_ezovev_stats as a metric: its name after the prefix, in base units (seconds,
// bytes), counters ending in _total.
struct Field {
  const char* name;
  const char* help;
  Type type;
  double (*value)(const z2_ezovev_stats&);
};

namespace detail {
inline double number(std::uint64_t v) {
  return static_cast<double>(v);
}
}  // namespace detail

// Every field of the record but its own (struct_size, reserved) and client_id, a label. The
// one table of names, help and types: the text renderer, the prometheus-cpp collector and
// z2-recv all read it.
inline constexpr Field kFields[] = {
    {"bytes_received_total", "Bytes of all successful receives, frame headers included.",
     Type::counter, [](const z2_ezovev_stats& s) { return detail::number(s.bytes_received); }},
    {"messages_received_total", "Frames completed: stored plus dropped under the drop policy.",
     Type::counter, [](const z2_ezovev_stats& s) { return detail::number(s.messages_received); }},
    {"messages_enqueued_total", "Messages stored into the queue.", Type::counter,
     [](const z2_ezovev_stats& s) { return detail::number(s.messages_enqueued); }},
    {"messages_delivered_total", "Messages passed to the callback (even if it threw) or read.",
     Type::counter, [](const z2_ezovev_stats& s) { return detail::number(s.messages_delivered); }},
    {"messages_dropped_total",
     "Messages dropped by the queue-full policy, plus leftovers discarded at a start.",
     Type::counter, [](const z2_ezovev_stats& s) { return detail::number(s.messages_dropped); }},
    {"queue_full_events_total", "Frames that found the queue full, once per frame.", Type::counter,
     [](const z2_ezovev_stats& s) { return detail::number(s.queue_full_events); }},
    {"queue_blocked_seconds_total", "Time spent waiting for queue space (block policy).",
     Type::counter,
     [](const z2_ezovev_stats& s) { return detail::number(s.queue_blocked_ns) / 1e9; }},
    {"connect_attempts_total", "Connection attempts, the first included.", Type::counter,
     [](const z2_ezovev_stats& s) { return detail::number(s.connect_attempts); }},
    {"reconnect_attempts_total", "Connection attempts after the first.", Type::counter,
     [](const z2_ezovev_stats& s) { return detail::number(s.reconnect_attempts); }},
    {"receive_errors_total", "Connections ended by a failed receive or wait.", Type::counter,
     [](const z2_ezovev_stats& s) { return detail::number(s.receive_errors); }},
    {"protocol_errors_total", "Frames rejected for a length above 1000 bytes.", Type::counter,
     [](const z2_ezovev_stats& s) { return detail::number(s.protocol_errors); }},
    {"callback_exceptions_total", "Callbacks that threw, and delivery loops that failed.",
     Type::counter, [](const z2_ezovev_stats& s) { return detail::number(s.callback_exceptions); }},
    // Kept for dashboards made before connection_state: the two differ only while state events
    // are lost to a full event queue, and connection_state is the one to use.
    {"connected",
     "Deprecated: use connection_state{state=\"connected\"}, which follows the state events. "
     "1 while the connection is up, else 0.",
     Type::gauge, [](const z2_ezovev_stats& s) { return detail::number(s.connected); }},
    {"receive_buffer_bytes", "SO_RCVBUF read back on the last socket; 0 before the first.",
     Type::gauge,
     [](const z2_ezovev_stats& s) { return detail::number(s.effective_receive_buffer_bytes); }},
    {"queue_depth_messages", "Messages queued at the time of the scrape.", Type::gauge,
     [](const z2_ezovev_stats& s) { return detail::number(s.queue_depth); }},
    {"queue_capacity_messages", "Messages the queue holds.", Type::gauge,
     [](const z2_ezovev_stats& s) { return detail::number(s.queue_capacity); }},
    {"last_receive_timestamp_seconds",
     "Wall-clock time of the last data received, in Unix seconds; 0 if none.", Type::gauge,
     [](const z2_ezovev_stats& s) { return static_cast<double>(s.last_receive_unix_ns) / 1e9; }},
    // The record's one last_socket_error holds two kinds of value; apart, each means one thing.
    {"last_socket_errno",
     "errno of the latest socket failure (110 for the library's own time-outs); 0 after each "
     "successful connect, and while the latest failure is a negative code.",
     Type::gauge,
     [](const z2_ezovev_stats& s) {
       return s.last_socket_error >= 0 ? static_cast<double>(s.last_socket_error) : 0.0;
     }},
    {"last_failure_code",
     "Latest failure when it is a negative code: a resolver (EAI_*) code, or a result code "
     "(-4 for a failed network thread); the two kinds overlap in value (-4 is also EAI_FAIL). "
     "0 otherwise.",
     Type::gauge,
     [](const z2_ezovev_stats& s) {
       return s.last_socket_error < 0 ? static_cast<double>(s.last_socket_error) : 0.0;
     }},
};

// The connection state as one 0/1 series per state, labelled state="NAME"; all read 0 before
// the first state event.
inline constexpr const char* kStateFamily = "connection_state";
inline constexpr const char* kStateHelp =
    "1 for the endpoint's last reported connection state, 0 for the others; all 0 before the "
    "first.";
inline constexpr const char* kStateNames[] = {"connecting", "connected", "disconnected", "stopped"};
static_assert(Z2_EZOVEV_STATE_CONNECTING == 1 && Z2_EZOVEV_STATE_CONNECTED == 2 &&
                  Z2_EZOVEV_STATE_DISCONNECTED == 3 && Z2_EZOVEV_STATE_STOPPED == 4,
              "kStateNames is indexed by state - 1");

// An endpoint as configured; the labels of its series.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::uint32_t client_id = 0;
};

// The endpoints of `config` so far, in the order added (never their tokens): add every
// endpoint first, then take the list for the tracker, render() and the collector.
inline std::vector<Endpoint> endpoints(const Config& config) {
  std::vector<Endpoint> out;
  for (Config::EndpointAddress& e : config.endpoint_addresses()) {
    out.push_back({std::move(e.host), e.port, e.client_id});
  }
  return out;
}

// The last connection state of each endpoint, fed by the client's state callback and read by
// scrapes, on any threads. Lock-free; never allocates after construction. Neither copied nor
// moved: handlers hold its address.
class StateTracker {
 public:
  // Tracks the endpoints' client ids; events of other ids are ignored.
  explicit StateTracker(const std::vector<Endpoint>& endpoints)
      : count_(endpoints.size()), slots_(new Slot[endpoints.size()]) {
    for (std::size_t i = 0; i < count_; ++i) slots_[i].client_id = endpoints[i].client_id;
  }
  StateTracker(const StateTracker&) = delete;
  StateTracker& operator=(const StateTracker&) = delete;

  // Notes that `client_id` entered `state` (Z2_EZOVEV_STATE_*).
  void record(std::uint32_t client_id, std::uint32_t state) noexcept {
    if (Slot* slot = find(client_id)) slot->state.store(state, std::memory_order_relaxed);
  }
  // The last state recorded for `client_id`; 0 before any, and for an id not tracked.
  std::uint32_t state(std::uint32_t client_id) const noexcept {
    const Slot* slot = find(client_id);
    return slot != nullptr ? slot->state.load(std::memory_order_relaxed) : 0;
  }
  std::uint32_t operator()(std::uint32_t client_id) const noexcept { return state(client_id); }

  // A handler for Config::on_state: records the state, then calls `next` if it has one. The
  // tracker must outlive the client.
  StateHandler handler(StateHandler next = {}) {
    return [this, next = std::move(next)](std::uint32_t client_id, std::uint32_t state,
                                          std::int32_t code) {
      record(client_id, state);
      if (next) next(client_id, state, code);
    };
  }

 private:
  struct Slot {
    std::uint32_t client_id = 0;  // set at construction only
    std::atomic<std::uint32_t> state{0};
  };

  Slot* find(std::uint32_t client_id) const noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
      if (slots_[i].client_id == client_id) return &slots_[i];
    }
    return nullptr;
  }

  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
};

// One scrape's families, before any exposition format.
struct Label {
  std::string name;
  std::string value;
};
struct Sample {
  std::vector<Label> labels;
  double value = 0;
};
struct Family {
  std::string name;  // prefix included
  std::string help;
  Type type = Type::gauge;
  std::vector<Sample> samples;
};

// The families of `endpoints` as of now: every field of kFields, then the connection state.
// `state_of` is a StateTracker, or any callable that gives an endpoint's last state
// (Z2_EZOVEV_STATE_*, 0 for none) from its client id. An endpoint the client does not know is
// left out rather than shown as zeros. Any thread; allocates; never blocks.
template <typename StateOf>
std::vector<Family> collect(z2_ezovev* client, const std::vector<Endpoint>& endpoints,
                            const StateOf& state_of, std::string_view prefix = kDefaultPrefix) {
  struct Read {
    const Endpoint* endpoint;
    z2_ezovev_stats stats;
    std::vector<Label> labels;
  };
  std::vector<Read> reads;
  for (const Endpoint& e : endpoints) {
    Read r{&e, {}, {}};
    z2_ezovev_stats_init(&r.stats);
    if (z2_ezovev_get_stats(client, e.client_id, &r.stats) != Z2_EZOVEV_OK) continue;
    r.labels = {{"endpoint", e.host + ":" + std::to_string(e.port)},
                {"client_id", std::to_string(e.client_id)}};
    reads.push_back(std::move(r));
  }

  std::vector<Family> families;
  const auto begin = [&](const char* name, const char* help, Type type) -> Family& {
    families.push_back(Family{std::string(prefix) + name, help, type, {}});
    return families.back();
  };
  for (const Field& field : kFields) {
    Family& f = begin(field.name, field.help, field.type);
    for (const Read& r : reads) f.samples.push_back({r.labels, field.value(r.stats)});
  }
  Family& states = begin(kStateFamily, kStateHelp, Type::gauge);
  for (const Read& r : reads) {
    const std::uint32_t current = state_of(r.endpoint->client_id);
    for (std::uint32_t state = 1; state <= 4; ++state) {
      Sample s{r.labels, current == state ? 1.0 : 0.0};
      s.labels.push_back({"state", kStateNames[state - 1]});
      states.samples.push_back(std::move(s));
    }
  }
  return families;
}

template <typename StateOf>
std::vector<Family> collect(const Client& client, const std::vector<Endpoint>& endpoints,
                            const StateOf& state_of, std::string_view prefix = kDefaultPrefix) {
  return collect(client.native_handle(), endpoints, state_of, prefix);
}

namespace detail {

// Escapes as the text format wants: backslash and newline always, the quote in label values.
inline void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// The shortest text that reads back as the same double, in the C locale whatever the
// application's is.
inline void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ec == std::errc() ? r.ptr : text);
  }
}

}  // namespace detail

// Appends `families` in the Prometheus text exposition format (version 0.0.4).
inline void append_text(std::string& out, const std::vector<Family>& families) {
  for (const Family& f : families) {
    out += "# HELP " + f.name + " ";
    detail::append_escaped(out, f.help, false);
    out += "\n# TYPE " + f.name + (f.type == Type::counter ? " counter\n" : " gauge\n");
    for (const Sample& s : f.samples) {
      out += f.name;
      for (std::size_t i = 0; i < s.labels.size(); ++i) {
        out += i == 0 ? "{" : ",";
        out += s.labels[i].name + "=\"";
        detail::append_escaped(out, s.labels[i].value, true);
        out += '"';
      }
      if (!s.labels.empty()) out += '}';
      out += ' ';
      detail::append_number(out, s.value);
      out += '\n';
    }
  }
}

// A scrape's body: collect() in the text format. Any thread; allocates; never blocks.
template <typename StateOf>
std::string render(z2_ezovev* client, const std::vector<Endpoint>& endpoints,
                   const StateOf& state_of, std::string_view prefix = kDefaultPrefix) {
  std::string out;
  append_text(out, collect(client, endpoints, state_of, prefix));
  return out;
}

template <typename StateOf>
std::string render(const Client& client, const std::vector<Endpoint>& endpoints,
                   const StateOf& state_of, std::string_view prefix = kDefaultPrefix) {
  return render(client.native_handle(), endpoints, state_of, prefix);
}

}  // namespace zeva2_roz_ovudid::metrics

#endif  // ZEVA2_ROZ_OVUDID_METRICS_HPP
