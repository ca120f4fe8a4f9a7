// SPDX-License-Identifier: Apache-2.0
// The names of the placed benchmark's rows (placed_rows.hpp says what each one runs): a kind,
// then a payload in bytes (throughput, polling, plain: 100 or 1000) or a rate in msgs/s (cpu,
// plain-cpu, latency, plain-latency: 1k, 10k, 100k, 1M or digits), after a dash.
#pragma once

#include <cstdint>
#include <string>

namespace z2bench {

inline constexpr std::uint32_t kPlacedPayload = 100;

// What a row's name asks for; `kind` empty when the name is not a row.
struct RowChoice {
  std::string kind;  // throughput, polling, plain, slow, cpu, plain-cpu, latency, plain-latency,
                     // handoff, busy
  std::uint32_t payload = kPlacedPayload;
  std::uint32_t rate = 0;
};

// "1k", "10k", "1M" or digits; 0 when it is none of them.
inline std::uint32_t parse_rate(const std::string& text) {
  if (text.empty()) return 0;
  std::uint64_t scale = 1;
  std::string digits = text;
  if (digits.back() == 'k') scale = 1000;
  if (digits.back() == 'M') scale = 1000000;
  if (scale != 1) digits.pop_back();
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
      digits.size() > 7) {
    return 0;
  }
  const std::uint64_t rate = std::stoull(digits) * scale;
  return rate > 0 && rate <= 10000000 ? static_cast<std::uint32_t>(rate) : 0;
}

inline RowChoice parse_row(const std::string& name) {
  RowChoice parsed;
  const auto with_suffix = [&](const std::string& kind, const std::string& tail) {
    if (tail.empty()) return true;
    if (kind == "cpu" || kind == "plain-cpu" || kind == "latency" || kind == "plain-latency") {
      parsed.rate = parse_rate(tail);
      return parsed.rate != 0;
    }
    if (tail == "100" || tail == "1000") {
      parsed.payload = static_cast<std::uint32_t>(std::stoul(tail));
      return true;
    }
    return false;
  };
  // Longest kinds first, so that "plain-cpu-1k" is not read as "plain" with a payload.
  for (const char* kind : {"plain-latency", "plain-cpu", "throughput", "polling", "latency",
                           "plain", "cpu", "slow", "handoff", "busy"}) {
    const std::string k = kind;
    if (name.compare(0, k.size(), k) != 0) continue;
    if (name.size() > k.size() && name[k.size()] != '-') continue;
    const std::string tail = name.size() > k.size() ? name.substr(k.size() + 1) : "";
    if (name.size() > k.size() && tail.empty()) break;  // a dash with nothing after it
    if (tail.empty() && (k == "latency" || k == "plain-latency" || k == "plain-cpu")) break;
    if ((k == "slow" || k == "handoff" || k == "busy") && !tail.empty()) break;
    if (!with_suffix(k, tail)) break;
    if (k == "cpu" && parsed.rate == 0) parsed.rate = 1000;
    parsed.kind = k;
    return parsed;
  }
  parsed.kind.clear();
  return parsed;
}

}  // namespace z2bench
