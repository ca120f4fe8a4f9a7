// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string.h>  // explicit_bzero

#include <cstddef>
#include <utility>
#include <vector>

namespace zeva2 {

// Bytes that must not outlive their owner in freed memory, such as a token: overwritten with
// explicit_bzero, which the compiler may not drop, before the block is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const unsigned char* data, std::size_t size) : bytes_(data, data + size) {}
  // A moved-from vector is empty, so the block has exactly one owner to clear it.
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  const unsigned char* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  const unsigned char* begin() const noexcept { return bytes_.data(); }
  const unsigned char* end() const noexcept { return bytes_.data() + bytes_.size(); }

 private:
  void clear() noexcept {
    if (!bytes_.empty()) ::explicit_bzero(bytes_.data(), bytes_.size());
  }

  std::vector<unsigned char> bytes_;
};

}  // namespace zeva2
