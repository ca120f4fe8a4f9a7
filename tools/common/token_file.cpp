// SPDX-License-Identifier: Apache-2.0
#include "common/token_file.hpp"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace z2tools {

namespace {

// Loads a token into storage that leaves no stale copies behind, and checks it for a trailing
// newline. read_token_file() moves bytes from a stack chunk into a SecretBytes and wipes the chunk
// after each turn. SecretBytes wipes its old storage before a vector operation could free it,
// which is why growth and move assignment are written out by hand.
void wipe(void* data, std::size_t n) {
  if (n != 0) ::explicit_bzero(data, n);
}

}  // namespace

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}

// Vector assignment would free the old storage unwiped, so it is cleared first; the self test
// keeps that from destroying the value being moved.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

// The data must not point into this object, because growth wipes the old bytes before the insert
// reads them.
void SecretBytes::append(const std::uint8_t* data, std::size_t n) {
  if (bytes_.size() + n > bytes_.capacity()) {
    std::vector<std::uint8_t> larger;
    // At least doubles: with 4096 bytes full, adding 1 reserves 8192. The insert below then fits
    // and cannot reallocate by itself.
    larger.reserve(std::max(bytes_.size() + n, 2 * bytes_.capacity()));
    larger.assign(bytes_.begin(), bytes_.end());
    clear();
    bytes_ = std::move(larger);
  }
  bytes_.insert(bytes_.end(), data, data + n);
}

void SecretBytes::clear() noexcept {
  wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

SecretBytes read_token_file(const std::string& path) {
  const bool standard_input = path == "-";
  const std::string name = standard_input ? "standard input" : "'" + path + "'";
  const auto fail = [&](const std::string& why) {
    return std::runtime_error("cannot read token file " + name + ": " + why);
  };
  // Standard input gets a deleter that does nothing, so it stays open when this function returns
  // or throws.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      standard_input ? stdin : std::fopen(path.c_str(), "rb"),
      standard_input ? +[](std::FILE*) { return 0; } : &std::fclose);
  if (!file) throw fail(std::strerror(errno));
  // Unbuffered, so that no stdio buffer keeps a copy of the token after it is wiped.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  SecretBytes token;
  std::uint8_t chunk[4096];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    token.append(chunk, n);
    wipe(chunk, n);
    // Tested after the append, so a token of exactly kMaxTokenBytes passes; on a throw the
    // destructor wipes what was gathered.
    if (token.size() > kMaxTokenBytes) {
      throw fail("longer than " + std::to_string(kMaxTokenBytes) + " bytes");
    }
    if (n < sizeof chunk) break;
  }
  // A directory opens fine and fails on the first read.
  if (std::ferror(file.get())) throw fail(std::strerror(errno));
  return token;
}

std::optional<std::string> token_newline_warning(const std::string& path,
                                                 const SecretBytes& token) {
  // The empty test must come first, or size() - 1 would wrap around.
  if (token.empty() || token[token.size() - 1] != '\n') return std::nullopt;
  const std::string name =
      path == "-" ? "the token on standard input" : "token file '" + path + "'";
  return name +
         " ends in a newline, which is sent as part of the token; write it with printf '%s' "
         "rather than echo if that is not intended";
}

}  // namespace z2tools
