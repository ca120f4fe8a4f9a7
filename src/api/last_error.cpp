// SPDX-License-Identifier: Apache-2.0
#include "api/last_error.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zeva2 {

// Keeps one error text under a mutex: storing moves the new text in, while copying out truncates
// to the buffer and returns the size that the whole text needs.
void LastError::set_last_error(std::string&& text) noexcept {
  try {
    const std::lock_guard lock(last_error_mutex);
    last_error = std::move(text);
  } catch (...) {
    // A mutex that cannot be locked keeps the previous text; nothing can be reported.
  }
}

std::uint32_t LastError::copy_last_error(char* buffer, std::uint32_t buffer_size) noexcept {
  const bool writable = buffer != nullptr && buffer_size != 0;
  try {
    const std::lock_guard lock(last_error_mutex);
    const std::size_t length = last_error.size();
    if (writable) {
      // The subtraction cannot wrap, since writable rules out size 0. For 8 characters and a
      // 5-byte buffer, 4 are copied and 9 is returned.
      const std::size_t copied = std::min<std::size_t>(length, buffer_size - 1u);
      std::memcpy(buffer, last_error.data(), copied);
      buffer[copied] = '\0';
    }
    return length >= 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(length + 1);
  } catch (...) {
    if (writable) buffer[0] = '\0';
    return 1;
  }
}

}  // namespace zeva2
