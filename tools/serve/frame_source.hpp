// SPDX-License-Identifier: Apache-2.0
#pragma once

// What one connection sends: the synthetic stream or the frames of a recording.

#include <cstdint>
#include <vector>

#include "common/cli.hpp"
#include "common/wire.hpp"

namespace z2tools {

class FrameSource {
 public:
  // Synthetic frames, sequence numbers from 0, sizes drawn from `size` with `seed`.
  FrameSource(Range size, std::uint64_t seed);
  // The frames of `file`, which must outlive the source; `loop` starts over at the end.
  FrameSource(const FrameFile& file, bool loop);

  // Appends the next frame to `out`; false (nothing appended) once the source is used up.
  bool append_next(std::vector<std::uint8_t>& out);

 private:
  std::uint32_t draw_size();

  const FrameFile* file_ = nullptr;
  bool loop_ = false;
  std::size_t next_frame_ = 0;

  Range size_{0, 0};
  std::uint64_t rng_ = 0;
  std::uint64_t sequence_ = 0;
};

}  // namespace z2tools
