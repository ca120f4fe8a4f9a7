// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <new>
#include <type_traits>

#include "runtime/status.hpp"
#include "zeva2_roz_ovudid.h"

namespace zeva2 {

// The one conversion of an internal Status to the code the C caller sees. Stop, destroy and read
// use it unguarded: a failing mutex or condition variable there ends the process.
constexpr z2_ezovev_result to_result(Status status) noexcept {
  return static_cast<z2_ezovev_result>(status);
}

// Runs `body` and turns its Status, or an escaping exception, into the result code the C caller
// sees: an allocation failure is Z2_EZOVEV_OUT_OF_MEMORY, anything else Z2_EZOVEV_SYSTEM_ERROR.
template <typename Body>
z2_ezovev_result guarded(Body&& body) noexcept {
  static_assert(std::is_same_v<decltype(body()), Status>);
  try {
    return to_result(body());
  } catch (const std::bad_alloc&) {
    return to_result(Status::OutOfMemory);
  } catch (...) {
    return to_result(Status::SystemError);
  }
}

}  // namespace zeva2
