// SPDX-License-Identifier: Apache-2.0
#pragma once

// Standard error, shared by the event thread and the status line: on a terminal the status
// line is redrawn in place and event lines are printed above it.

#include <cstdio>
#include <mutex>
#include <string>

namespace z2tools {

class Console {
 public:
  explicit Console(std::FILE* out);

  // One complete line (no trailing newline in `text`).
  void line(const std::string& text);
  // Replaces the status line on a terminal; elsewhere prints it as an ordinary line.
  void status(const std::string& text);
  // Leaves the status line on screen and moves below it.
  void end_status();
  // Columns a status line may take without wrapping: the terminal's width less one; 0 when
  // standard error is not a terminal, where status lines are plain lines of any length.
  std::size_t status_width() const;
  // Standard error is a terminal, where the status line is redrawn in place.
  bool terminal() const { return terminal_; }

 private:
  std::FILE* out_;
  bool terminal_;
  std::mutex mutex_;
  std::string status_;  // shown at the bottom of a terminal; empty when none
};

}  // namespace z2tools
