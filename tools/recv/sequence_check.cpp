// SPDX-License-Identifier: Apache-2.0
#include "recv/sequence_check.hpp"

#include <bit>
#include <cmath>

#include "common/wire.hpp"

namespace z2tools {

// Follows the frame numbers of an endpoint and gathers send-to-receive times in a histogram.
// SequenceCheck::add first sets aside payloads it cannot judge, then records the latency, then
// compares the number with next_: a jump ahead counts the gap as lost and remembers its numbers in
// missing_, and a late arrival found there turns a loss into a reordering. bucket_of and upper_of
// mirror each other and must change together: 1000 has exponent 9 and mantissa 61, so it lands in
// bucket 317, which ends at 1007.
std::size_t LatencyHistogram::bucket_of(std::uint64_t ns) {
  constexpr std::uint64_t kSub = std::uint64_t{1} << kSubBits;
  if (ns < kSub) return static_cast<std::size_t>(ns);
  const int exponent = 63 - std::countl_zero(ns);  // at least kSubBits
  const std::uint64_t mantissa = (ns >> (exponent - kSubBits)) & (kSub - 1);
  return (static_cast<std::size_t>(exponent - kSubBits + 1) << kSubBits) +
         static_cast<std::size_t>(mantissa);
}

std::uint64_t LatencyHistogram::upper_of(std::size_t bucket) {
  constexpr std::size_t kSub = std::size_t{1} << kSubBits;
  if (bucket < kSub) return bucket;
  const int exponent = static_cast<int>(bucket >> kSubBits) + kSubBits - 1;
  const std::uint64_t mantissa = bucket & (kSub - 1);
  const std::uint64_t low = (kSub + mantissa) << (exponent - kSubBits);
  return low + ((std::uint64_t{1} << (exponent - kSubBits)) - 1);
}

void LatencyHistogram::add(std::uint64_t ns) {
  ++buckets_[bucket_of(ns)];
  ++count_;
  if (ns > max_) max_ = ns;
}

std::uint64_t LatencyHistogram::percentile(double fraction) const {
  if (count_ == 0) return 0;
  const auto rank = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(count_)));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // Testing seen keeps a rank of 0 from stopping at an empty bucket. The cap at max_ makes a
    // lone sample of 1000 read 1000, not 1007.
    if (seen >= rank && seen > 0) return std::min(upper_of(i), max_);
  }
  return max_;
}

namespace {

// Counters saturate rather than wrap: a stream with absurd numbers must not read as a small one.
void add_saturating(std::uint64_t& counter, std::uint64_t n) {
  counter = n > UINT64_MAX - counter ? UINT64_MAX : counter + n;
}

}  // namespace

std::string check_failure_text(const CheckResult& r) {
  if (r.foreign) {
    return "not a z2-serve synthetic stream (its first message carries sequence number " +
           std::to_string(r.first_sequence) + ", not 0), so it was not checked";
  }
  return std::to_string(r.lost) + " lost, " + std::to_string(r.duplicated) + " duplicated, " +
         std::to_string(r.reordered) + " reordered, " + std::to_string(r.corrupt) + " corrupt";
}

void SequenceCheck::add(const std::uint8_t* payload, std::uint32_t length,
                        std::uint64_t received_ns) {
  const auto parsed = read_synthetic(payload, length);
  if (!parsed || result_.foreign) {
    add_saturating(result_.unchecked, 1);
    return;
  }
  if (!in_stream_ && parsed->sequence != 0) {
    result_.foreign = true;
    result_.first_sequence = parsed->sequence;
    add_saturating(result_.unchecked, 1);
    return;
  }
  ++result_.checked;
  if (!parsed->filler_intact) ++result_.corrupt;
  // The times are unsigned, so a send time ahead of the receive time would wrap to a huge latency.
  if (parsed->send_ns <= received_ns) {
    result_.latency.add(received_ns - parsed->send_ns);
  } else {
    ++result_.clock_skewed;
  }

  const std::uint64_t s = parsed->sequence;
  if (!in_stream_ || (s == 0 && next_ > 0 && missing_.count(0) == 0)) {
    // A new connection; whatever the old one still owed is lost with it, and it was counted
    // as lost when the gap opened.
    ++result_.streams;
    in_stream_ = true;
    next_ = 0;
    missing_.clear();
  }
  if (s == next_) {
    next_ = s == UINT64_MAX ? s : s + 1;
  } else if (s > next_) {
    // With next_ at 5, an 8 adds 3 to lost, remembers 5, 6 and 7, and moves next_ to 9.
    const std::uint64_t gap = s - next_;
    add_saturating(result_.lost, gap);
    // The gap is bounded first, so the sum cannot overflow.
    if (gap <= kTrackedGap && missing_.size() + gap <= kTrackedMissing) {
      for (std::uint64_t m = next_; m < s; ++m) missing_.insert(m);
    }
    next_ = s == UINT64_MAX ? s : s + 1;
  } else if (missing_.erase(s) == 1 && result_.lost > 0) {
    // Erasing the number means a second late copy of it counts as a duplicate.
    --result_.lost;
    ++result_.reordered;
  } else {
    ++result_.duplicated;
  }
}

}  // namespace z2tools
