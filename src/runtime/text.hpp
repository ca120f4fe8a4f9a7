// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <charconv>
#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace zeva2 {

// What becomes of a text that cannot be built because memory ran out. Inside the network
// thread's cycle the failure ends the cycle like any other of its failures (Throw); a failure
// handler, or a step that never fails, goes on without the text (Drop).
enum class OnTextFailure { Throw, Drop };

namespace detail {

inline void append_piece(std::string& out, std::string_view piece) {
  out.append(piece);
}

template <std::integral T>
void append_piece(std::string& out, T value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

template <typename... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  (append_piece(out, pieces), ...);
  return out;
}

}  // namespace detail

// The only way texts of log lines and of the last error are built: fixed pieces and decimal
// numbers joined with nothing between them, handed to `sink` as one owned string. Texts may be
// of any length, so they live on the heap; `on_failure` says what a failed allocation does.
template <OnTextFailure on_failure, typename Sink, typename... Pieces>
void emit_text(Sink&& sink, const Pieces&... pieces) noexcept(on_failure == OnTextFailure::Drop) {
  if constexpr (on_failure == OnTextFailure::Drop) {
    std::string text;
    try {
      text = detail::concat(pieces...);
    } catch (const std::exception&) {
      return;
    }
    sink(std::move(text));
  } else {
    sink(detail::concat(pieces...));
  }
}

}  // namespace zeva2
