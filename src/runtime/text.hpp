#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace zeva2 {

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

}  // namespace detail

// Joins fixed pieces and decimal numbers into one line; the only way texts of log lines and of
// the last error are built, so every number is written the same way. May throw bad_alloc.
template <typename... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  (detail::append_piece(out, pieces), ...);
  return out;
}

}  // namespace zeva2
