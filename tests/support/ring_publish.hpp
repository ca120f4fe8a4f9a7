// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "messages/message_ring.hpp"

namespace zeva2::test {

// Stages the reserved slot and publishes it at once, as the frame parser does for the last
// frame of a read.
inline void publish_one(MessageRing& ring, std::uint32_t length) {
  ring.stage(length);
  ring.publish_staged();
}

}  // namespace zeva2::test
