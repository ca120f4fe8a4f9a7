// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small socket and descriptor helpers for tests on 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace zeva2::test {

// 127.0.0.1:`port` in the system layout.
inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// How many descriptors the process holds open right now.
inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

inline bool fd_is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

}  // namespace zeva2::test
