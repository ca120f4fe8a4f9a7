// SPDX-License-Identifier: Apache-2.0
#include "backoff_model.hpp"

#include <algorithm>

namespace z2storm {

namespace {

// Computes reconnect times arithmetically, without sleeping. Each sleep is the base plus optional
// jitter, capped at the maximum; a base of 100 gives 100 to 125 ms.
std::int64_t sleep_ms(std::int64_t base, const BackoffSettings& s, std::uint64_t* jitter) {
  if (jitter == nullptr) return std::min(base, s.max_ms);
  *jitter = *jitter * 48271u % 2147483647u;
  const std::int64_t range = base <= 7 ? 2 : base / 4 + 1;
  return std::min(base + static_cast<std::int64_t>(*jitter % static_cast<std::uint64_t>(range)),
                  s.max_ms);
}

// Comparing with half the maximum avoids overshoot: with 3000, 800 becomes 1600 and then 3000.
std::int64_t doubled(std::int64_t d, const BackoffSettings& s) {
  return d < s.max_ms / 2 ? 2 * d : s.max_ms;
}

}  // namespace

std::int64_t back_at(std::int64_t down_ns, std::int64_t up_ns, const BackoffSettings& settings,
                     std::uint64_t* jitter_state) {
  // The stable connection: base initial, and the current delay stays initial.
  std::int64_t current = settings.initial_ms;
  std::int64_t at = down_ns + sleep_ms(settings.initial_ms, settings, jitter_state) * 1'000'000;
  // Without jitter, down at 0 and up at 1000 ms, attempts fall at 100, 200, 400, 800 and 1600;
  // 1600 is returned.
  while (at < up_ns) {
    at += sleep_ms(current, settings, jitter_state) * 1'000'000;
    current = doubled(current, settings);
  }
  return at;
}

}  // namespace z2storm
