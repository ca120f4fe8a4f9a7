#pragma once

// Tokens are secrets: these helpers never put token bytes into a message, and never release
// memory that still holds them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace z2tools {

inline constexpr std::size_t kMaxTokenBytes = 1048576;

// Token bytes, overwritten before their memory is released; move-only.
class TokenBytes {
 public:
  TokenBytes() = default;
  TokenBytes(TokenBytes&& other) noexcept;
  TokenBytes& operator=(TokenBytes&& other) noexcept;
  TokenBytes(const TokenBytes&) = delete;
  TokenBytes& operator=(const TokenBytes&) = delete;
  ~TokenBytes();

  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  // Grows into a new block and clears the old one, so no reallocation leaves a copy behind.
  void append(const std::uint8_t* data, std::size_t n);

 private:
  void clear() noexcept;

  std::vector<std::uint8_t> bytes_;
};

// The file's exact bytes. Throws std::runtime_error("cannot read token file ...") naming the
// path and the reason, never the contents.
TokenBytes read_token_file(const std::string& path);

}  // namespace z2tools
