// SPDX-License-Identifier: Apache-2.0
#pragma once

// Checks one endpoint's synthetic stream (see common/wire.hpp): every server connection numbers
// its frames from 0, so a 0 after later numbers starts a new stream. A first message that does
// not start at 0 cannot be z2-serve's, and the endpoint is then left unchecked rather than
// counted as an absurd number of losses.

#include <array>
#include <cstdint>
#include <set>
#include <string>

namespace z2tools {

// Log-linear histogram of nanosecond values: 64 steps per power of two, under 2% error.
class LatencyHistogram {
 public:
  void add(std::uint64_t ns);
  std::uint64_t count() const { return count_; }
  // The value below which `fraction` (0 to 1) of the samples lie; 0 when empty.
  std::uint64_t percentile(double fraction) const;
  std::uint64_t max() const { return max_; }

 private:
  static constexpr int kSubBits = 6;
  static constexpr std::size_t kBuckets = (64 - kSubBits + 1) << kSubBits;
  static std::size_t bucket_of(std::uint64_t ns);
  static std::uint64_t upper_of(std::size_t bucket);

  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

struct CheckResult {
  std::uint64_t checked = 0;       // payloads that carried the header
  std::uint64_t unchecked = 0;     // too short to carry it, or in a foreign stream
  std::uint64_t lost = 0;          // numbers skipped and never seen later
  std::uint64_t duplicated = 0;    // numbers seen twice
  std::uint64_t reordered = 0;     // numbers that arrived after a later one
  std::uint64_t corrupt = 0;       // filler that does not match the number
  std::uint64_t streams = 0;       // server connections seen
  std::uint64_t clock_skewed = 0;  // send times ahead of the receiver's clock
  LatencyHistogram latency;
  // Set when the first payload was not the start of a synthetic stream; `first_sequence` is
  // what it carried there. Nothing is checked from then on.
  bool foreign = false;
  std::uint64_t first_sequence = 0;

  bool clean() const {
    return !foreign && lost == 0 && duplicated == 0 && reordered == 0 && corrupt == 0;
  }
};

// One line on what a failed check found, e.g. "2 lost, 0 duplicated, 1 reordered, 0 corrupt",
// or why it could not check at all.
std::string check_failure_text(const CheckResult& result);

// Used by one thread at a time: the endpoint's delivery thread or reader thread.
class SequenceCheck {
 public:
  void add(const std::uint8_t* payload, std::uint32_t length, std::uint64_t received_ns);
  const CheckResult& result() const { return result_; }

 private:
  // Gaps longer than this are counted as lost without remembering each number, so that a
  // wild jump cannot use up memory.
  static constexpr std::uint64_t kTrackedGap = 65536;
  static constexpr std::size_t kTrackedMissing = 1 << 20;

  CheckResult result_;
  std::uint64_t next_ = 0;  // one past the highest number seen in this stream
  bool in_stream_ = false;
  std::set<std::uint64_t> missing_;
};

}  // namespace z2tools
