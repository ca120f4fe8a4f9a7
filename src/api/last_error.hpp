// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/text.hpp"

namespace zeva2 {

// The client's one last-error text: any client thread, and start, replace it; any thread copies
// it out. last_error_mutex is a leaf: nothing else is locked while it is held.
class LastError {
 public:
  // Takes over `text`; if the mutex cannot be locked the previous text stays.
  void set_last_error(std::string&& text) noexcept;
  // Builds the text from `pieces` (runtime/text.hpp) and stores it.
  template <OnTextFailure on_failure, typename... Pieces>
  void report(const Pieces&... pieces) noexcept(on_failure == OnTextFailure::Drop) {
    emit_text<on_failure>([this](std::string&& text) noexcept { set_last_error(std::move(text)); },
                          pieces...);
  }
  // z2_ezovev_copy_last_error for a client that exists.
  std::uint32_t copy_last_error(char* buffer, std::uint32_t buffer_size) noexcept;

 private:
  std::mutex last_error_mutex;
  std::string last_error;
};

}  // namespace zeva2
