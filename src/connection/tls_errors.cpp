// SPDX-License-Identifier: Apache-2.0
#include "connection/tls_errors.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zeva2 {

// Turns the calling thread's OpenSSL error queue into a verdict on allocation failures and into
// reason texts cut to fixed buffers. Codes are passed by value, so a code read before
// allocation_failed() empties the queue can still be turned into text afterwards.
bool is_allocation_failure(unsigned long error) noexcept {
  return error != 0 && ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE;
}

bool OpenSslErrorScope::allocation_failed() const noexcept {
  if (caller_had_errors_) return is_allocation_failure(ERR_peek_last_error());
  bool found = false;
  // The queue held nothing but ours, so it may be emptied while it is read.
  for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
    found = found || is_allocation_failure(error);
  }
  return found;
}

void copy_reason(unsigned long error, char* out, std::size_t size) noexcept {
  if (size == 0) return;
  out[0] = '\0';
  const char* reason = error == 0 ? "unknown failure" : ERR_reason_error_string(error);
  if (reason != nullptr) {
    append_text(out, size, reason);
  } else {
    std::snprintf(out, size, "error %lx", error);
  }
}

void append_text(char* out, std::size_t size, const char* text) noexcept {
  if (size == 0) return;
  // Text without a terminator counts as size - 1 bytes, which leaves no room.
  const std::size_t used = ::strnlen(out, size - 1);
  const std::size_t room = size - 1 - used;
  // With size 8 and "abc" in `out`, room is 4, so appending "defgh" gives "abcdefg".
  const std::size_t take = std::min(room, std::strlen(text));
  std::memcpy(out + used, text, take);
  out[used + take] = '\0';
}

}  // namespace zeva2
