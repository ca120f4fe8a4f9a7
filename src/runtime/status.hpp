// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "zeva2_roz_ovudid.h"

namespace zeva2 {

// The one result of internal operations that can fail (start, stop, a polling read). The values
// are the public result codes, so the C boundary converts by value and never by table
// (api/boundary.hpp). Connection steps report through StepResult, the receive loop through
// ReceiveResult and readiness waits through SocketWait.
enum class Status : std::int32_t {
  Ok = Z2_EZOVEV_OK,
  Timeout = Z2_EZOVEV_TIMEOUT,
  BufferTooSmall = Z2_EZOVEV_BUFFER_TOO_SMALL,
  Stopped = Z2_EZOVEV_STOPPED,
  InvalidArgument = Z2_EZOVEV_INVALID_ARGUMENT,
  InvalidState = Z2_EZOVEV_INVALID_STATE,
  OutOfMemory = Z2_EZOVEV_OUT_OF_MEMORY,
  SystemError = Z2_EZOVEV_SYSTEM_ERROR,
  ReentrantCall = Z2_EZOVEV_REENTRANT_CALL,
};

}  // namespace zeva2
