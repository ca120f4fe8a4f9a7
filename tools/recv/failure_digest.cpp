// SPDX-License-Identifier: Apache-2.0
#include "recv/failure_digest.hpp"

#include "zeva2_roz_ovudid.h"

namespace z2tools {

namespace {

// Decides which lines of a failing connection are written and words the ones that replace them.
// state() counts failures and starts the holding, due() ends it or emits a periodic summary, and
// flush() emits what is left. They share the counters under one mutex, so a caller must keep
// calling due(): a new connection alone does not end the holding.
std::string seconds_text(std::uint64_t ns) {
  return std::to_string((ns + 500'000'000) / 1'000'000'000) + " s";
}

std::string attempts_text(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " attempt" : " attempts");
}

}  // namespace

bool FailureDigest::holding() const {
  std::lock_guard lock(mutex_);
  return holding_;
}

// With shown = 3, three disconnects bring failures_ to 3; the fourth CONNECTING returns the note
// and is itself held, and its disconnect makes held_ 1.
FailureDigest::Decision FailureDigest::state(std::uint32_t state, const std::string& reason,
                                             std::uint64_t now_ns) {
  std::lock_guard lock(mutex_);
  Decision decision;
  if (settings_.interval_ns == 0) return decision;
  switch (state) {
    case Z2_EZOVEV_STATE_CONNECTING:
      // Held from the first attempt after the shown ones, so that every line of an attempt
      // (its states and the library's lines) is either shown or held.
      if (!holding_ && failures_ >= settings_.shown) {
        holding_ = true;
        window_start_ns_ = now_ns;
        decision.note = std::to_string(failures_) +
                        " attempts failed in a row; further failures are summarised every " +
                        seconds_text(settings_.interval_ns);
      }
      break;
    case Z2_EZOVEV_STATE_CONNECTED:
      connected_since_ns_ = now_ns;
      break;
    case Z2_EZOVEV_STATE_DISCONNECTED: {
      const bool was_stable =
          connected_since_ns_ && now_ns - *connected_since_ns_ >= settings_.stable_ns;
      connected_since_ns_.reset();
      // The end of a stable connection starts a new run, so the count becomes 1, not 0.
      if (was_stable) failures_ = 0;
      ++failures_;
      last_reason_ = reason;
      if (holding_) ++held_;
      break;
    }
    case Z2_EZOVEV_STATE_STOPPED:
      connected_since_ns_.reset();
      // Returns with show still true, so the stop is shown even while holding.
      return decision;
    default:
      break;
  }
  decision.show = !holding_;
  return decision;
}

// Lines dropped here are not counted; held_ counts attempts, in state().
bool FailureDigest::log(std::uint64_t /*now_ns*/) {
  std::lock_guard lock(mutex_);
  return !holding_;
}

// The caller holds mutex_. With nothing held the window is not restarted, so the next summary
// covers the whole time since the last one.
std::optional<std::string> FailureDigest::summary(std::uint64_t now_ns) {
  if (held_ == 0) return std::nullopt;
  std::string line = "still failing: " + attempts_text(held_) + " in the last " +
                     seconds_text(now_ns - window_start_ns_) + ", last: " + last_reason_;
  held_ = 0;
  window_start_ns_ = now_ns;
  return line;
}

std::optional<std::string> FailureDigest::due(std::uint64_t now_ns) {
  std::lock_guard lock(mutex_);
  if (!holding_) return std::nullopt;
  // Tested before the interval, so a stable connection ends the digest instead of producing
  // another summary. After 3 shown and 7 held failures with no summary between, the line says 10
  // failed attempts, 7 of them since the last summary.
  if (connected_since_ns_ && now_ns - *connected_since_ns_ >= settings_.stable_ns) {
    std::string line = "up again for " + seconds_text(now_ns - *connected_since_ns_) + " after " +
                       std::to_string(failures_) + " failed attempts in a row";
    if (held_ > 0) line += ", " + std::to_string(held_) + " of them since the last summary";
    line += "; every attempt is shown again";
    holding_ = false;
    held_ = 0;
    failures_ = 0;
    return line;
  }
  if (now_ns - window_start_ns_ < settings_.interval_ns) return std::nullopt;
  return summary(now_ns);
}

std::optional<std::string> FailureDigest::flush(std::uint64_t now_ns) {
  std::lock_guard lock(mutex_);
  if (!holding_) return std::nullopt;
  return summary(now_ns);
}

}  // namespace z2tools
