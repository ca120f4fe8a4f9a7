// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace zeva2 {

enum class ReceiveOutcome : std::uint32_t {
  Stopped = 0,        // the run flag was found cleared; code 3
  PeerClosed = 1,     // a read returned 0 bytes; code 0
  ReceiveFailed = 2,  // a read or readiness wait failed; code errno
  ProtocolError = 3,  // a header announced more than Z2_EZOVEV_MAX_PAYLOAD bytes; code -7
  QueueFull = 4,      // the ring was full under the disconnect policy; code -8
};

// How EndpointState::receive_loop ended one connection.
struct ReceiveResult {
  ReceiveOutcome outcome;
  std::int32_t error_code;
  bool frame_completed;  // any frame was taken off this connection
};

}  // namespace zeva2
