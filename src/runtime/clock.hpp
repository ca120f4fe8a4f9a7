// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>

namespace zeva2 {

using MonotonicClock = std::chrono::steady_clock;
using Deadline = MonotonicClock::time_point;

// Nanoseconds on the monotonic clock since its epoch.
inline std::uint64_t monotonic_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicClock::now().time_since_epoch())
          .count());
}

// A deadline `timeout_ms` from now; 64-bit nanoseconds so that every u32 value fits.
inline Deadline deadline_after_ms(std::uint32_t timeout_ms) noexcept {
  return MonotonicClock::now() + std::chrono::milliseconds(timeout_ms);
}

// Whole milliseconds left until `deadline`, the fraction dropped, but 1 when under 2 ms remain
// so that a nearly expired wait still polls once instead of spinning on a zero timeout.
inline int poll_timeout_ms(Deadline deadline, Deadline now) noexcept {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  if (left < 2) return 1;
  return left > 2147483647 ? 2147483647 : static_cast<int>(left);
}

inline std::int64_t unix_time_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zeva2
