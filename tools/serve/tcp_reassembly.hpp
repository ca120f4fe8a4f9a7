// SPDX-License-Identifier: Apache-2.0
#pragma once

// The bytes one side of a TCP connection sent, put back in sequence order from the segments a
// capture saw: a retransmitted or overlapping byte counts once, and the stream ends at the
// first byte that no segment carried.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace z2tools {

class TcpReassembly {
 public:
  // `syn_sequence` is the sequence number of the sender's SYN; its first data byte is the next.
  explicit TcpReassembly(std::uint32_t syn_sequence) : first_(syn_sequence + 1u) {}

  // Bytes before the stream's start (a keep-alive probe, say) are ignored.
  void add(std::uint32_t sequence, const std::uint8_t* data, std::size_t length);

  struct Gap {
    std::uint64_t at;       // stream offset of the first missing byte
    std::uint64_t resumes;  // offset of the next byte a segment carried
  };
  struct Stream {
    std::vector<std::uint8_t> bytes;  // from offset 0 up to the gap, or everything
    std::optional<Gap> gap;
  };
  Stream assemble() const;

 private:
  struct Segment {
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };

  std::uint32_t first_;
  std::uint64_t reference_ = 0;  // the highest end offset so far: sequence numbers wrap
  std::vector<Segment> segments_;
};

}  // namespace z2tools
