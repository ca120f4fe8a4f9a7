// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

namespace zeva2 {

// Fields that different threads write are kept this far apart, so that a write by one thread
// never invalidates a line that another thread reads on every message.
inline constexpr std::size_t kCacheLine = 64;

}  // namespace zeva2
