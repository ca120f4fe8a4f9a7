// SPDX-License-Identifier: Apache-2.0
#pragma once

// The byte order of the wire: a frame's length prefix is little-endian, and so are the fields
// that tests, benchmarks and the fuzz target put into payloads. The one codec for all of them.

#include <cstddef>
#include <cstdint>

namespace zeva2 {

inline constexpr std::size_t kFrameHeaderBytes = 4;

template <typename Unsigned>
constexpr Unsigned load_le(const unsigned char* in) noexcept {
  Unsigned value = 0;
  for (std::size_t i = sizeof(Unsigned); i-- > 0;) {
    value = static_cast<Unsigned>(value << 8 | in[i]);
  }
  return value;
}

template <typename Unsigned>
constexpr void store_le(unsigned char* out, Unsigned value) noexcept {
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    out[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

constexpr std::uint32_t load_le32(const unsigned char* in) noexcept {
  return load_le<std::uint32_t>(in);
}
constexpr std::uint64_t load_le64(const unsigned char* in) noexcept {
  return load_le<std::uint64_t>(in);
}
constexpr void store_le32(unsigned char* out, std::uint32_t value) noexcept {
  store_le(out, value);
}
constexpr void store_le64(unsigned char* out, std::uint64_t value) noexcept {
  store_le(out, value);
}

}  // namespace zeva2
