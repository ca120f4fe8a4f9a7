#include "common/token_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace z2tools {

std::vector<std::uint8_t> read_token_file(const std::string& path) {
  const auto fail = [&](const std::string& why) {
    return std::runtime_error("cannot read token file '" + path + "': " + why);
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) throw fail(std::strerror(errno));
  std::vector<std::uint8_t> token;
  std::uint8_t chunk[65536];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    token.insert(token.end(), chunk, chunk + n);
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
