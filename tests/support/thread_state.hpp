// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace zeva2::test {

inline pid_t current_tid() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The scheduler state letter of thread `tid` of this process ('S' while blocked in a wait).
inline char thread_state(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '?';
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return '?';
  text[n] = '\0';
  const char* close_paren = std::strrchr(text, ')');  // the name may contain spaces
  return close_paren != nullptr && close_paren[1] == ' ' ? close_paren[2] : '?';
}

}  // namespace zeva2::test
