// SPDX-License-Identifier: Apache-2.0
#pragma once

// An outage writes a few lines per failed attempt, every few seconds, for as long as it lasts.
// The digest lets the first attempts of a run of failures through line by line and then holds
// back the lines of each further attempt, counting them instead: the log gets one
// "still failing" line per interval and one line when a connection is up again and stays up.
// It decides about lines only; the state callbacks and the statistics see every attempt.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace z2tools {

class FailureDigest {
 public:
  struct Settings {
    std::uint32_t shown = 3;                     // failed attempts in a row shown in full
    std::uint64_t interval_ns = 60'000'000'000;  // between "still failing" lines; 0: never digest
    std::uint64_t stable_ns = 5'000'000'000;     // a connection this long ends the run of failures
  };

  // What the caller writes for one event: the event's own line or not, and a line before it.
  struct Decision {
    bool show = true;
    std::optional<std::string> note;
  };

  explicit FailureDigest(const Settings& settings) : settings_(settings) {}

  // A state change (Z2_EZOVEV_STATE_*); `reason` is its code as words. Every
  // DISCONNECTED ends an attempt (the client's own stop posts none), so a connection that ends
  // before it was stable, even cleanly, is a failure.
  Decision state(std::uint32_t state, const std::string& reason, std::uint64_t now_ns);
  // A log line of the library about this endpoint.
  bool log(std::uint64_t now_ns);
  // A line that is due without an event: a "still failing" line once an interval is over
  // with attempts held back, or the end of the digest once a connection has been up for
  // stable_ns. Called now and then, and by state().
  std::optional<std::string> due(std::uint64_t now_ns);
  // The attempts held back so far as a last line, as the run ends.
  std::optional<std::string> flush(std::uint64_t now_ns);

  bool holding() const;

 private:
  std::optional<std::string> summary(std::uint64_t now_ns);

  const Settings settings_;
  mutable std::mutex mutex_;    // the event thread calls state() and log(), the main thread due()
  std::uint64_t failures_ = 0;  // in a row, since the last stable connection
  bool holding_ = false;
  std::uint64_t held_ = 0;             // attempts held back since window_start_ns_
  std::uint64_t window_start_ns_ = 0;  // of the current "still failing" interval
  std::optional<std::uint64_t> connected_since_ns_;
  std::string last_reason_;
};

}  // namespace z2tools
