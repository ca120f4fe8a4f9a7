// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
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

// The number of threads of this process, or 0 when unreadable. The kernel's own count, not a
// listing of /proc/self/task: a listing taken while threads exit can skip live ones.
inline std::size_t thread_count() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* field = std::strstr(text, "\nThreads:");
  return field != nullptr ? std::strtoul(field + 9, nullptr, 10) : 0;
}

}  // namespace zeva2::test
