#pragma once

// Tokens are secrets: these helpers never put token bytes into a message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace z2tools {

inline constexpr std::size_t kMaxTokenBytes = 1048576;

// The file's exact bytes. Throws std::runtime_error("cannot read token file ...") naming the
// path and the reason, never the contents.
std::vector<std::uint8_t> read_token_file(const std::string& path);

}  // namespace z2tools
