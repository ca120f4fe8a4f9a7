// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace zeva2 {

// How one step of a connection attempt (resolve, connect, token send) ended. A Failed step
// carries the code that the DISCONNECTED event and last_socket_error report: an errno value,
// 110 for the library's own deadlines, or the resolver's code.
enum class StepStatus : std::uint32_t { Done = 0, Failed = 1, Stopped = 2 };

struct StepResult {
  StepStatus status;
  std::int32_t code;  // Failed: the cause; otherwise 0

  static constexpr StepResult done() noexcept { return {StepStatus::Done, 0}; }
  static constexpr StepResult failed(std::int32_t cause) noexcept {
    return {StepStatus::Failed, cause};
  }
  static constexpr StepResult stopped() noexcept { return {StepStatus::Stopped, 0}; }
};

}  // namespace zeva2
