// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace zeva2 {

// Keep-alive times are whole seconds: any part of a second counts as one, and at least 1.
inline int keepalive_seconds(std::uint32_t ms) noexcept {
  const std::uint32_t sum = ms + 999u;
  return sum <= 1999u ? 1 : static_cast<int>(sum / 1000u);
}

}  // namespace zeva2
