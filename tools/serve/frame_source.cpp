// SPDX-License-Identifier: Apache-2.0
#include "serve/frame_source.hpp"

#include "common/clock.hpp"

namespace z2tools {

// Appends length-prefixed frames to a caller's buffer, either replayed from a file or made up with
// a random size, a running number and the send time. The constructor used decides which.
FrameSource::FrameSource(Range size, std::uint64_t seed)
    // splitmix64 of the seed, so that seed 0 is as good as any other
    : size_(size), rng_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {
  // Xorshift never leaves a state of 0.
  if (rng_ == 0) rng_ = 1;
}

// Only a pointer is kept, so the file must outlive this object.
FrameSource::FrameSource(const FrameFile& file, bool loop) : file_(&file), loop_(loop) {}

std::uint32_t FrameSource::draw_size() {
  if (size_.low == size_.high) return size_.low;
  // xorshift64: cheap, and deterministic for a given seed.
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  // Sizes 10 to 20 take the remainder by 11, so both ends can occur.
  return size_.low + static_cast<std::uint32_t>(rng_ % (size_.high - size_.low + 1u));
}

bool FrameSource::append_next(std::vector<std::uint8_t>& out) {
  if (file_ != nullptr) {
    if (next_frame_ == file_->frames.size()) {
      if (!loop_ || file_->frames.empty()) return false;
      next_frame_ = 0;
    }
    const FrameFile::Frame& frame = file_->frames[next_frame_++];
    append_frame(out, file_->bytes.data() + frame.offset, frame.length);
    return true;
  }
  const std::uint32_t length = draw_size();
  const std::size_t at = out.size();
  out.resize(at + kFrameHeaderBytes + length);
  put_le32(out.data() + at, length);
  write_synthetic(out.data() + at + kFrameHeaderBytes, length, sequence_++, monotonic_ns());
  return true;
}

}  // namespace z2tools
