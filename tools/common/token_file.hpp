// SPDX-License-Identifier: Apache-2.0
#pragma once

// Tokens are secrets: these helpers never put token bytes into a message, and every buffer
// that held them is wiped before it is freed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace z2tools {

inline constexpr std::size_t kMaxTokenBytes = 1048576;

// Bytes that are wiped when cleared, reassigned or destroyed.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  // Grows without leaving a copy behind in the freed storage.
  void append(const std::uint8_t* data, std::size_t n);
  void clear() noexcept;

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The exact bytes of the file at `path`, or of standard input for "-". Throws
// std::runtime_error("cannot read token file ...") naming the path and the reason, never the
// contents.
SecretBytes read_token_file(const std::string& path);

// A warning for a token that ends in a newline (as `echo` writes it), which is then sent as
// part of the token; nullopt otherwise. Names the file, never the bytes.
std::optional<std::string> token_newline_warning(const std::string& path, const SecretBytes& token);

}  // namespace z2tools
