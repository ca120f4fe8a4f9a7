// SPDX-License-Identifier: Apache-2.0
#pragma once

// The server-to-client wire format (a 4-byte little-endian length, then up to 1000 payload
// bytes), files of such frames, and the payload layout of the synthetic stream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/little_endian.hpp"
#include "zeva2_roz_ovudid.h"

namespace z2tools {

inline constexpr std::uint32_t kMaxPayload = Z2_EZOVEV_MAX_PAYLOAD;
inline constexpr std::size_t kFrameHeaderBytes = 4;

void append_frame(std::vector<std::uint8_t>& out, const std::uint8_t* payload,
                  std::uint32_t length);

// Synthetic payloads: u64 sequence number, u64 monotonic send time in nanoseconds, then filler
// derived from the sequence number so that a corrupted payload is noticed.
inline constexpr std::uint32_t kSyntheticHeaderBytes = 16;

inline std::uint8_t filler_byte(std::uint64_t sequence, std::size_t index) {
  return static_cast<std::uint8_t>(sequence * 31u + index * 7u + 1u);
}
// `length` must be at least kSyntheticHeaderBytes.
void write_synthetic(std::uint8_t* payload, std::uint32_t length, std::uint64_t sequence,
                     std::uint64_t send_ns);

struct SyntheticPayload {
  std::uint64_t sequence;
  std::uint64_t send_ns;
  bool filler_intact;
};
// nullopt when the payload is too short to carry the header.
std::optional<SyntheticPayload> read_synthetic(const std::uint8_t* payload, std::uint32_t length);

// A whole file of frames, checked: every length at most 1000 and no partial frame at the end.
struct FrameFile {
  struct Frame {
    std::size_t offset;  // of the payload within bytes
    std::uint32_t length;
  };
  std::vector<std::uint8_t> bytes;
  std::vector<Frame> frames;
};

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FileError with a one-line reason.
FrameFile load_frame_file(const std::string& path);

// Cuts `file.bytes` into `file.frames` and returns where an incomplete last frame begins (the
// size when there is none). Throws FileError, naming the bytes as `name`, for a length over 1000.
std::size_t split_frames(FrameFile& file, const std::string& name);

}  // namespace z2tools
