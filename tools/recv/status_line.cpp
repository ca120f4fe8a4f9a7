// SPDX-License-Identifier: Apache-2.0
#include "recv/status_line.hpp"

#include <algorithm>

#include "recv/number_text.hpp"

namespace z2tools {

namespace {

// Builds a one-line progress text from the change in each endpoint's counters since the previous
// render. StatusLine keeps the last counters and time; render turns the differences into rates,
// tries three ever shorter forms until one fits the width, and then stores the new counters as the
// next baseline. Calling render therefore changes what the next call reports.
const char* short_state_name(std::uint32_t state) {
  switch (state) {
    case Z2_EZOVEV_STATE_CONNECTING:
      return "connecting";
    case Z2_EZOVEV_STATE_CONNECTED:
      return "up";
    case Z2_EZOVEV_STATE_DISCONNECTED:
      return "down";
    case Z2_EZOVEV_STATE_STOPPED:
      return "stopped";
    default:
      return "-";
  }
}

// Counters only grow, but a failed read leaves a record of zeros: never wrap below zero.
std::uint64_t growth(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : 0;
}

enum class Form { Full, Short, Shortest };

std::string segment(Form form, const EndpointReport& e, const z2_ezovev_stats& before,
                    double seconds) {
  const z2_ezovev_stats& s = e.stats;
  // Before a state has been seen it is 0, so the connected flag in the counters decides between up
  // and connecting.
  const std::uint32_t state = e.state != 0       ? e.state
                              : s.connected != 0 ? Z2_EZOVEV_STATE_CONNECTED
                                                 : Z2_EZOVEV_STATE_CONNECTING;
  const double messages =
      static_cast<double>(growth(s.messages_delivered, before.messages_delivered)) / seconds;
  // Decimal megabytes: 5,000,000 bytes in 2 seconds print as 2.50 in the full form and 2.5 in the
  // short one.
  const double megabytes =
      static_cast<double>(growth(s.bytes_received, before.bytes_received)) / seconds / 1e6;
  std::string text = " | " + std::to_string(e.client_id) + " " + short_state_name(state) + " ";
  switch (form) {
    case Form::Full:
      return text + count_text(messages) + " msg/s " + format("%.2f", megabytes) + " MB/s drop " +
             std::to_string(s.messages_dropped) + " q " + std::to_string(s.queue_depth);
    case Form::Short:
      return text + count_text(messages) + "/s " + format("%.1f", megabytes) + "MB/s d" +
             std::to_string(s.messages_dropped) + " q" + std::to_string(s.queue_depth);
    case Form::Shortest:
      return text + count_text(messages) + "/s";
  }
  return text;
}

}  // namespace

StatusLine::StatusLine(std::size_t endpoints, std::uint64_t start_ns)
    : previous_(endpoints), start_ns_(start_ns), previous_ns_(start_ns) {
  for (z2_ezovev_stats& s : previous_) z2_ezovev_stats_init(&s);
}

std::string StatusLine::render(const std::vector<EndpointReport>& now, std::uint64_t now_ns,
                               std::size_t width) {
  // The floor of one millisecond keeps two renders at the same instant from dividing by zero.
  const double seconds = std::max(1e-3, static_cast<double>(growth(now_ns, previous_ns_)) / 1e9);
  const std::string elapsed =
      format("%5.1fs", static_cast<double>(growth(now_ns, start_ns_)) / 1e9);
  std::string line;
  for (const Form form : {Form::Full, Form::Short, Form::Shortest}) {
    line = elapsed;
    // Both sizes bound the loop, so endpoints beyond the number given to the constructor are not
    // shown.
    for (std::size_t i = 0; i < now.size() && i < previous_.size(); ++i) {
      line += segment(form, now[i], previous_[i], seconds);
    }
    if (width == 0 || line.size() <= width) break;
  }
  if (width != 0 && line.size() > width) line.resize(width);
  // The baseline moves only after the last form is built, because each form needs the same earlier
  // counters.
  for (std::size_t i = 0; i < now.size() && i < previous_.size(); ++i) previous_[i] = now[i].stats;
  previous_ns_ = now_ns;
  return line;
}

}  // namespace z2tools
