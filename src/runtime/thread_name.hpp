// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace zeva2 {

// The name a library thread gives itself, as top -H, perf and gdb show it: the role and the
// endpoint's position (1-based), never its client_id, so that it always fits the kernel's 15
// bytes. Built before the thread starts, so that naming allocates nothing.
class ThreadName {
 public:
  explicit ThreadName(std::string_view role, std::size_t position = 0) noexcept {
    std::size_t used = 0;
    for (const char c : role) {
      if (used + 1 >= text_.size()) break;
      text_[used++] = c;
    }
    if (position != 0 && used + 3 <= text_.size()) {
      text_[used++] = '/';
      text_[used++] = static_cast<char>('0' + position % 10);
    }
    text_[used] = '\0';
  }

  // On the thread itself (glibc does it with prctl: no file, no allocation). A refusal only
  // leaves the inherited name.
  void apply_to_this_thread() const noexcept {
    ::pthread_setname_np(::pthread_self(), text_.data());
  }

  const char* c_str() const noexcept { return text_.data(); }

 private:
  std::array<char, 16> text_{};
};

}  // namespace zeva2
