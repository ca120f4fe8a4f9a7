// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/err.h>

#include <cstddef>

namespace zeva2 {

// Keeps OpenSSL's error queue of the calling thread as it found it: whatever the library's calls
// add is dropped when the scope ends. For functions that run on the application's threads.
class OpenSslErrorScope {
 public:
  OpenSslErrorScope() noexcept : caller_had_errors_(ERR_peek_error() != 0) { ERR_set_mark(); }
  ~OpenSslErrorScope() { ERR_pop_to_mark(); }
  OpenSslErrorScope(const OpenSslErrorScope&) = delete;
  OpenSslErrorScope& operator=(const OpenSslErrorScope&) = delete;

  // True when an allocation failed since the scope began. OpenSSL records an allocation failure
  // first and the callers' reasons after it, so with the caller's own errors in the queue (which
  // may only be peeked at, never taken) only the latest entry can be looked at.
  bool allocation_failed() const noexcept;

 private:
  bool caller_had_errors_;
};

// True when `error` (a packed OpenSSL error code) reports a failed allocation.
bool is_allocation_failure(unsigned long error) noexcept;

// Writes OpenSSL's reason for `error` ("certificate verify failed") into `out`, cut to size - 1
// bytes and NUL-terminated; a code without a text is written as its hexadecimal value.
void copy_reason(unsigned long error, char* out, std::size_t size) noexcept;

// Appends `text` to the NUL-terminated text in `out`, cut to fit `size`.
void append_text(char* out, std::size_t size, const char* text) noexcept;

}  // namespace zeva2
