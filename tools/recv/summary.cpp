// SPDX-License-Identifier: Apache-2.0
#include "recv/summary.hpp"

#include <time.h>

#include <algorithm>
#include <functional>

#include "common/log_line.hpp"
#include "recv/number_text.hpp"

namespace z2tools {

namespace {

// Turns the RunReport of a run into text, either an aligned table with a column per endpoint or
// one JSON object. The table is driven by Row lists: stats_rows and check_rows pair a label with a
// closure, and print_table calls that closure for each endpoint to fill the line. The JSON path
// reads the same structs directly and keeps raw units for the statistics, where the table converts
// some of them. Nothing is kept between calls: both printers read the report, write to the given
// stream and flush it before returning.
std::string wall_time_text(std::int64_t unix_ns) {
  // Zero would otherwise print as the epoch in local time, which looks like a real receive time.
  if (unix_ns == 0) return "-";
  const time_t seconds = static_cast<time_t>(unix_ns / 1'000'000'000);
  tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  // Whole milliseconds modulo 1000 leave the fraction of the second: 1'500'000'000 ns is 1500 ms,
  // so the text ends in ".500". Smaller units are cut off, not rounded.
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>((unix_ns / 1'000'000) % 1000));
  return text;
}

// The count becomes a double before the division, so a decimal survives: 1234 ns gives "1.2". The
// result is a bare number, which lets print_json insert it without quotes.
std::string micros(std::uint64_t ns) {
  return format("%.1f", static_cast<double>(ns) / 1e3);
}

// One line of the table. The label is a borrowed pointer and must outlive the row, as the string
// literals below do.
struct Row {
  const char* label;
  std::function<std::string(const EndpointReport&)> value;
};

template <typename T>
std::string num(T value) {
  return std::to_string(value);
}

// The order here is the order of the printed lines. Blocked time is divided as an integer, so
// 2'500'000 ns shows as 2 ms; the JSON keeps the nanoseconds.
std::vector<Row> stats_rows() {
  return {
      {"connections made", [](const EndpointReport& e) { return num(e.connections); }},
      {"connected at stop",
       [](const EndpointReport& e) { return std::string(e.connected_at_stop ? "yes" : "no"); }},
      {"bytes received", [](const EndpointReport& e) { return num(e.stats.bytes_received); }},
      {"messages received", [](const EndpointReport& e) { return num(e.stats.messages_received); }},
      {"messages enqueued", [](const EndpointReport& e) { return num(e.stats.messages_enqueued); }},
      {"messages delivered",
       [](const EndpointReport& e) { return num(e.stats.messages_delivered); }},
      {"messages dropped", [](const EndpointReport& e) { return num(e.stats.messages_dropped); }},
      {"queue full events", [](const EndpointReport& e) { return num(e.stats.queue_full_events); }},
      {"queue blocked ms",
       [](const EndpointReport& e) { return num(e.stats.queue_blocked_ns / 1'000'000); }},
      {"connect attempts", [](const EndpointReport& e) { return num(e.stats.connect_attempts); }},
      {"reconnect attempts",
       [](const EndpointReport& e) { return num(e.stats.reconnect_attempts); }},
      {"receive errors", [](const EndpointReport& e) { return num(e.stats.receive_errors); }},
      {"protocol errors", [](const EndpointReport& e) { return num(e.stats.protocol_errors); }},
      {"callback exceptions",
       [](const EndpointReport& e) { return num(e.stats.callback_exceptions); }},
      {"queue depth", [](const EndpointReport& e) { return num(e.stats.queue_depth); }},
      {"queue capacity", [](const EndpointReport& e) { return num(e.stats.queue_capacity); }},
      {"receive buffer bytes",
       [](const EndpointReport& e) { return num(e.stats.effective_receive_buffer_bytes); }},
      {"last receive",
       [](const EndpointReport& e) { return wall_time_text(e.stats.last_receive_unix_ns); }},
      {"last socket error", [](const EndpointReport& e) { return num(e.stats.last_socket_error); }},
  };
}

// These closures dereference e.check without testing it, so they may be called only for endpoints
// whose check is set; print_table decides that before it asks for the rows.
std::vector<Row> check_rows() {
  // A foreign stream's findings would be nonsense, so they read "-".
  const auto found = [](std::uint64_t CheckResult::*member) {
    // The member pointer is captured by value because the closure is called long after found has
    // returned.
    return [member](const EndpointReport& e) {
      return e.check->foreign ? std::string("-") : num((*e.check).*member);
    };
  };
  const auto latency = [](double fraction) {
    return [fraction](const EndpointReport& e) {
      const LatencyHistogram& h = e.check->latency;
      // With no samples there is no percentile to show. This tests the count, not the foreign
      // flag.
      if (h.count() == 0) return std::string("-");
      // A fraction of 1.0 is the marker for the maximum row and goes to max() instead of
      // percentile().
      return micros(fraction >= 1.0 ? h.max() : h.percentile(fraction));
    };
  };
  return {
      {"checked", found(&CheckResult::checked)},
      {"not checkable", [](const EndpointReport& e) { return num(e.check->unchecked); }},
      {"lost", found(&CheckResult::lost)},
      {"duplicated", found(&CheckResult::duplicated)},
      {"reordered", found(&CheckResult::reordered)},
      {"corrupt", found(&CheckResult::corrupt)},
      {"streams", found(&CheckResult::streams)},
      {"clock skewed", found(&CheckResult::clock_skewed)},
      {"latency p50 us", latency(0.50)},
      {"latency p90 us", latency(0.90)},
      {"latency p99 us", latency(0.99)},
      {"latency p99.9 us", latency(0.999)},
      {"latency max us", latency(1.0)},
  };
}

}  // namespace

// The result points to a string literal, so the caller must not free it. A value outside the four
// known states gives "-".
const char* state_name(std::uint32_t state) {
  switch (state) {
    case Z2_EZOVEV_STATE_CONNECTING:
      return "connecting";
    case Z2_EZOVEV_STATE_CONNECTED:
      return "connected";
    case Z2_EZOVEV_STATE_DISCONNECTED:
      return "disconnected";
    case Z2_EZOVEV_STATE_STOPPED:
      return "stopped";
    default:
      return "-";
  }
}

void print_table(std::FILE* out, const RunReport& report) {
  std::vector<std::string> headers;
  std::size_t width = 12;
  for (const EndpointReport& e : report.endpoints) {
    headers.push_back(e.host + ":" + std::to_string(e.port));
    width = std::max(width, headers.back().size() + 2);
  }
  // Writes one line per row and one cell per endpoint, in the same endpoint order as the two
  // header lines, which is what keeps values under their headers.
  const auto print_rows = [&](const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      std::fprintf(out, "%-22s", row.label);
      for (const EndpointReport& e : report.endpoints) {
        std::fprintf(out, "%*s", static_cast<int>(width), row.value(e).c_str());
      }
      std::fputc('\n', out);
    }
  };
  std::fprintf(out, "%-22s", "client id");
  for (const EndpointReport& e : report.endpoints) {
    std::fprintf(out, "%*u", static_cast<int>(width), e.client_id);
  }
  std::fprintf(out, "\n%-22s", "endpoint");
  for (const std::string& h : headers) std::fprintf(out, "%*s", static_cast<int>(width), h.c_str());
  std::fputc('\n', out);
  print_rows(stats_rows());
  // The first endpoint stands for all of them: check must be set on every endpoint or on none,
  // since the rows and the loop below dereference each one.
  if (!report.endpoints.empty() && report.endpoints.front().check != nullptr) {
    std::fprintf(out, "check\n");
    print_rows(check_rows());
    // The table shows "-" for most findings of a foreign stream, so the reason is spelled out
    // below it for each client concerned.
    for (const EndpointReport& e : report.endpoints) {
      if (e.check->foreign) {
        std::fprintf(out, "client %u: %s\n", e.client_id, check_failure_text(*e.check).c_str());
      }
    }
  }
  // The divisor is at least a millisecond, so a run of zero duration does not divide by zero: 50
  // messages in 0 s are shown as a rate of 50000 per second.
  std::fprintf(
      out, "%.1f s, %llu messages handled (%s msg/s)\n", report.duration_s,
      static_cast<unsigned long long>(report.messages_handled),
      count_text(static_cast<double>(report.messages_handled) / std::max(report.duration_s, 1e-3))
          .c_str());
  if (!report.last_error.empty()) std::fprintf(out, "last error: %s\n", report.last_error.c_str());
  std::fflush(out);
}

// Builds the whole object in memory and writes it with one call, ending in a newline so that a run
// takes one line of output. Host and error text pass through json_quoted; the numbers are inserted
// as they are.
void print_json(std::FILE* out, const RunReport& report) {
  std::string text = "{\"duration_s\":" + format("%.3f", report.duration_s) +
                     ",\"messages_handled\":" + num(report.messages_handled) +
                     ",\"last_error\":" + json_quoted(report.last_error) + ",\"endpoints\":[";
  bool first = true;
  for (const EndpointReport& e : report.endpoints) {
    const z2_ezovev_stats& s = e.stats;
    // The comma goes before each object except the first, so the array has no trailing comma and
    // an empty endpoint list gives "[]".
    text += first ? "{" : ",{";
    first = false;
    text += "\"client_id\":" + num(e.client_id) + ",\"host\":" + json_quoted(e.host) +
            ",\"port\":" + num(e.port) + ",\"connections\":" + num(e.connections) +
            ",\"connected_at_stop\":" + (e.connected_at_stop ? "true" : "false") + ",\"stats\":{" +
            "\"connected\":" + num(s.connected) +
            ",\"effective_receive_buffer_bytes\":" + num(s.effective_receive_buffer_bytes) +
            ",\"bytes_received\":" + num(s.bytes_received) +
            ",\"messages_received\":" + num(s.messages_received) +
            ",\"messages_enqueued\":" + num(s.messages_enqueued) +
            ",\"messages_delivered\":" + num(s.messages_delivered) +
            ",\"messages_dropped\":" + num(s.messages_dropped) +
            ",\"queue_full_events\":" + num(s.queue_full_events) +
            ",\"queue_blocked_ns\":" + num(s.queue_blocked_ns) +
            ",\"connect_attempts\":" + num(s.connect_attempts) +
            ",\"reconnect_attempts\":" + num(s.reconnect_attempts) +
            ",\"receive_errors\":" + num(s.receive_errors) +
            ",\"protocol_errors\":" + num(s.protocol_errors) +
            ",\"callback_exceptions\":" + num(s.callback_exceptions) +
            ",\"queue_depth\":" + num(s.queue_depth) +
            ",\"queue_capacity\":" + num(s.queue_capacity) +
            ",\"last_receive_unix_ns\":" + num(s.last_receive_unix_ns) +
            ",\"last_socket_error\":" + num(s.last_socket_error) + "}";
    // Tested per endpoint, unlike in the table: without a check the key is left out. Counts of a
    // foreign stream are written as numbers here, so a reader has to look at "foreign" before
    // using them.
    if (e.check != nullptr) {
      const CheckResult& c = *e.check;
      text += ",\"check\":{\"checked\":" + num(c.checked) + ",\"unchecked\":" + num(c.unchecked) +
              ",\"lost\":" + num(c.lost) + ",\"duplicated\":" + num(c.duplicated) +
              ",\"reordered\":" + num(c.reordered) + ",\"corrupt\":" + num(c.corrupt) +
              ",\"streams\":" + num(c.streams) + ",\"clock_skewed\":" + num(c.clock_skewed) +
              ",\"foreign\":" + (c.foreign ? "true" : "false") +
              ",\"first_sequence\":" + num(c.first_sequence) +
              ",\"latency_us\":{\"p50\":" + micros(c.latency.percentile(0.5)) +
              ",\"p90\":" + micros(c.latency.percentile(0.9)) +
              ",\"p99\":" + micros(c.latency.percentile(0.99)) +
              ",\"p999\":" + micros(c.latency.percentile(0.999)) +
              ",\"max\":" + micros(c.latency.max()) + "}}";
    }
    text += "}";
  }
  text += "]}\n";
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

}  // namespace z2tools
