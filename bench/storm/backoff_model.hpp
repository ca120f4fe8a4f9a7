// SPDX-License-Identifier: Apache-2.0
#pragma once

// When an endpoint comes back, by the library's backoff rules: after a stable connection the
// first two sleeps have the initial delay as their base, and every failed attempt doubles it up
// to the maximum. The jitter adds up to a quarter of the base; without a generator, none.

#include <cstdint>

namespace z2storm {

struct BackoffSettings {
  std::int64_t initial_ms = 100;
  std::int64_t max_ms = 3000;
};

// The first attempt at or after `up_ns` of an endpoint whose stable connection ended at
// `down_ns`, every earlier attempt failing at once. `jitter_state` (1 to 2147483646) is the
// endpoint's generator, advanced as the library advances it; null for no jitter.
std::int64_t back_at(std::int64_t down_ns, std::int64_t up_ns, const BackoffSettings& settings,
                     std::uint64_t* jitter_state);

}  // namespace z2storm
