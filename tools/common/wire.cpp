// SPDX-License-Identifier: Apache-2.0
#include "common/wire.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace z2tools {

void append_frame(std::vector<std::uint8_t>& out, const std::uint8_t* payload,
                  std::uint32_t length) {
  // The payload must not point into `out`, because the resize can move its storage. The offset
  // stays valid where a pointer would not.
  const std::size_t at = out.size();
  out.resize(at + kFrameHeaderBytes + length);
  put_le32(out.data() + at, length);
  // An empty payload may come with a null pointer, which memcpy must not be given.
  if (length != 0) std::memcpy(out.data() + at + kFrameHeaderBytes, payload, length);
}

void write_synthetic(std::uint8_t* payload, std::uint32_t length, std::uint64_t sequence,
                     std::uint64_t send_ns) {
  put_le64(payload, sequence);
  put_le64(payload + 8, send_ns);
  // The filler depends on the position in the whole payload, header included: for sequence 1, byte
  // 16 is 31 + 112 + 1 = 144.
  for (std::size_t i = kSyntheticHeaderBytes; i < length; ++i) {
    payload[i] = filler_byte(sequence, i);
  }
}

std::optional<SyntheticPayload> read_synthetic(const std::uint8_t* payload, std::uint32_t length) {
  if (length < kSyntheticHeaderBytes) return std::nullopt;
  SyntheticPayload out{get_le64(payload), get_le64(payload + 8), true};
  // The filler is recomputed from the sequence number just read, so a change in that number's
  // lowest byte shows up as well. A payload of exactly 16 bytes has no filler and counts as
  // intact.
  for (std::size_t i = kSyntheticHeaderBytes; i < length; ++i) {
    if (payload[i] != filler_byte(out.sequence, i)) {
      out.filler_intact = false;
      break;
    }
  }
  return out;
}

std::size_t split_frames(FrameFile& file, const std::string& name) {
  std::size_t at = 0;
  // `at` never passes the size, so the subtraction cannot wrap. For the bytes 3 0 0 0 a b c the
  // frame is offset 4, length 3, and `at` ends at 7.
  while (file.bytes.size() - at >= kFrameHeaderBytes) {
    const std::uint32_t length = get_le32(file.bytes.data() + at);
    // Tested before the check for a partial frame, so that an excessive length is an error and is
    // not taken for a frame that is still incomplete.
    if (length > kMaxPayload) {
      throw FileError(name + " has a frame of " + std::to_string(length) + " bytes (more than " +
                      std::to_string(kMaxPayload) + ") at byte " + std::to_string(at));
    }
    if (file.bytes.size() - at - kFrameHeaderBytes < length) break;
    file.frames.push_back({at + kFrameHeaderBytes, length});
    at += kFrameHeaderBytes + length;
  }
  return at;
}

FrameFile load_frame_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot read '" + path + "': " + std::strerror(errno));
  FrameFile file;
  file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw FileError("cannot read '" + path + "': read error");

  const std::size_t end = split_frames(file, "'" + path + "'");
  // With fewer than 4 bytes left the header itself is cut off. Otherwise the header was read and
  // its payload is short.
  if (end < file.bytes.size()) {
    const char* where =
        file.bytes.size() - end < kFrameHeaderBytes ? "a frame header" : "the frame";
    throw FileError("'" + path + "' ends inside " + where + " at byte " + std::to_string(end));
  }
  return file;
}

}  // namespace z2tools
