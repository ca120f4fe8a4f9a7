// SPDX-License-Identifier: Apache-2.0
#include "serve/tcp_reassembly.hpp"

#include <algorithm>

namespace z2tools {

void TcpReassembly::add(std::uint32_t sequence, const std::uint8_t* data, std::size_t length) {
  if (length == 0) return;
  // A sequence number names the 64-bit offset nearest the stream's furthest point so far, which
  // holds while no segment lands two gigabytes away from it.
  const auto distance =
      static_cast<std::int32_t>(sequence - first_ - static_cast<std::uint32_t>(reference_));
  std::int64_t offset = static_cast<std::int64_t>(reference_) + distance;
  std::size_t skip = 0;
  if (offset < 0) {
    if (static_cast<std::uint64_t>(-offset) >= length) return;
    skip = static_cast<std::size_t>(-offset);
    offset = 0;
  }
  const auto start = static_cast<std::uint64_t>(offset);
  segments_.push_back({start, std::vector<std::uint8_t>(data + skip, data + length)});
  reference_ = std::max(reference_, start + (length - skip));
}

TcpReassembly::Stream TcpReassembly::assemble() const {
  std::vector<const Segment*> order;
  order.reserve(segments_.size());
  for (const Segment& s : segments_) order.push_back(&s);
  // Stable, so that of two copies of a byte the one seen first is kept.
  std::stable_sort(order.begin(), order.end(),
                   [](const Segment* a, const Segment* b) { return a->offset < b->offset; });
  Stream stream;
  std::uint64_t next = 0;
  for (const Segment* s : order) {
    if (s->offset > next) {
      stream.gap = Gap{next, s->offset};
      break;
    }
    const std::uint64_t end = s->offset + s->data.size();
    if (end <= next) continue;
    stream.bytes.insert(stream.bytes.end(),
                        s->data.begin() + static_cast<std::ptrdiff_t>(next - s->offset),
                        s->data.end());
    next = end;
  }
  return stream;
}

}  // namespace z2tools
