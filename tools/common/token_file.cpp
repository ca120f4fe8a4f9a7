#include "common/token_file.hpp"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace z2tools {

TokenBytes::TokenBytes(TokenBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}

TokenBytes& TokenBytes::operator=(TokenBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

TokenBytes::~TokenBytes() {
  clear();
}

void TokenBytes::clear() noexcept {
  if (!bytes_.empty()) ::explicit_bzero(bytes_.data(), bytes_.size());
}

void TokenBytes::append(const std::uint8_t* data, std::size_t n) {
  if (n == 0) return;
  if (bytes_.size() + n > bytes_.capacity()) {
    std::vector<std::uint8_t> bigger;
    bigger.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + n));
    bigger.assign(bytes_.begin(), bytes_.end());
    clear();
    bytes_.swap(bigger);
  }
  bytes_.insert(bytes_.end(), data, data + n);
}

TokenBytes read_token_file(const std::string& path) {
  const auto fail = [&](const std::string& why) {
    return std::runtime_error("cannot read token file '" + path + "': " + why);
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) throw fail(std::strerror(errno));
  // Unbuffered: a stdio buffer would be one more copy of the token, freed at fclose uncleared.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  TokenBytes token;
  std::uint8_t chunk[65536];
  // Clears the chunk on every way out, the exceptions included.
  struct ClearOnExit {
    std::uint8_t* bytes;
    std::size_t size;
    ~ClearOnExit() { ::explicit_bzero(bytes, size); }
  } const chunk_guard{chunk, sizeof chunk};
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    token.append(chunk, n);
    if (token.size() > kMaxTokenBytes) {
      throw fail("longer than " + std::to_string(kMaxTokenBytes) + " bytes");
    }
    if (n < sizeof chunk) break;
  }
  // A directory opens fine and fails on the first read.
  if (std::ferror(file.get())) throw fail(std::strerror(errno));
  return token;
}

}  // namespace z2tools
