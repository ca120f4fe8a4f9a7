// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace zeva2 {

// MINSTD: x <- x * 48271 mod (2^31 - 1). The state stays in 1 to 2^31 - 2.
inline std::uint64_t next_jitter(std::uint64_t& state) noexcept {
  state = (state * 48271u) % 2147483647u;
  return state;
}

// A state for next_jitter() from a monotonic clock reading.
inline std::uint64_t jitter_seed(std::uint64_t monotonic_ns) noexcept {
  const std::uint64_t seed = (monotonic_ns & 0xffffffffu) % 2147483647u;
  return seed == 0 ? 1 : seed;
}

// The sleep before the next attempt: base plus a jitter of up to a quarter of it (0 or 1 ms for
// small bases), capped at max_delay. Draws exactly once.
inline std::uint32_t backoff_sleep_ms(std::uint64_t& state, std::uint32_t base,
                                      std::uint32_t max_delay) noexcept {
  const std::uint64_t draw = next_jitter(state);
  const std::uint64_t range = base <= 7 ? 2 : base / 4 + 1;
  const std::uint64_t sleep = base + draw % range;
  return sleep > max_delay ? max_delay : static_cast<std::uint32_t>(sleep);
}

// The base that follows `delay` after a failure.
inline std::uint32_t doubled_delay(std::uint32_t delay, std::uint32_t max_delay) noexcept {
  return delay < max_delay / 2 ? delay * 2 : max_delay;
}

}  // namespace zeva2
