// SPDX-License-Identifier: Apache-2.0
#include "recv/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace z2tools {

namespace {

// Returns to the first column and erases to the end of the line, which is how the status line is
// replaced. line() and status() share status_ under one mutex, so an event line can erase the
// status, print itself and draw the status again without another thread writing between.
constexpr const char* kClearLine = "\r\033[K";

}  // namespace

Console::Console(std::FILE* out) : out_(out), terminal_(::isatty(::fileno(out)) == 1) {}

void Console::line(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (terminal_ && !status_.empty()) {
    std::fprintf(out_, "%s%s\n%s", kClearLine, text.c_str(), status_.c_str());
  } else {
    std::fprintf(out_, "%s\n", text.c_str());
  }
  std::fflush(out_);
}

void Console::status(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (terminal_) {
    // A wrapped line could not be redrawn in place; the caller fits it, this only makes sure.
    status_ = text;
    const std::size_t width = status_width();
    if (status_.size() > width) status_.resize(width);
    std::fprintf(out_, "%s%s", kClearLine, status_.c_str());
  } else {
    std::fprintf(out_, "%s\n", text.c_str());
  }
  std::fflush(out_);
}

// Takes no lock, because status() calls it with mutex_ held. An 80-column terminal gives 79, which
// is also the fallback when the size is unknown or below 2.
std::size_t Console::status_width() const {
  if (!terminal_) return 0;
  winsize size{};
  if (::ioctl(::fileno(out_), TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return 79;
  return size.ws_col - 1u;
}

void Console::end_status() {
  std::lock_guard lock(mutex_);
  if (terminal_ && !status_.empty()) std::fputc('\n', out_);
  // Forgotten here so that a later line() does not draw the old status again.
  status_.clear();
  std::fflush(out_);
}

}  // namespace z2tools
