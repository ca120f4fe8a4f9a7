// SPDX-License-Identifier: Apache-2.0
// The yardstick for the simulated-network figures: a plain blocking TCP receiver of the same
// frames, with nothing between recv() and the frame cutter. It reads z2-serve's synthetic
// stream for a while and prints one line of NAME=VALUE figures: bytes, messages, seconds (from
// the connect), the receive buffer the kernel reports, and the exact latency percentiles from the
// send times in the payloads (same host, one monotonic clock).
//   plain_receiver HOST PORT SECONDS [SO_RCVBUF]     without SO_RCVBUF the kernel autotunes
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/little_endian.hpp"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: plain_receiver HOST PORT SECONDS [SO_RCVBUF]\n");
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    std::fprintf(stderr, "plain_receiver: %s is not a dotted IPv4 address\n", argv[1]);
    return 2;
  }
  const auto run_ns = static_cast<std::uint64_t>(std::atof(argv[3]) * 1e9);
  const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (argc == 5) {
    const int asked = std::atoi(argv[4]);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::uint64_t start = z2tools::monotonic_ns();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("plain_receiver: connect");
    return 1;
  }
  // Read as the library does: large reads, frames cut out of the buffer.
  std::vector<std::uint8_t> buffer(262144);
  std::size_t filled = 0;
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  std::vector<std::uint64_t> latency;
  latency.reserve(1 << 22);
  std::uint64_t now = start;
  while (now - start < run_ns) {
    const ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
    if (n <= 0) break;
    now = z2tools::monotonic_ns();
    bytes += static_cast<std::uint64_t>(n);
    filled += static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (filled - at >= 4) {
      const std::uint32_t length = z2tools::get_le32(buffer.data() + at);
      if (filled - at < 4 + length) break;
      if (length >= 16) {
        const std::uint64_t sent = z2tools::get_le64(buffer.data() + at + 12);
        if (sent <= now && latency.size() < latency.capacity()) latency.push_back(now - sent);
      }
      ++messages;
      at += 4 + length;
    }
    std::memmove(buffer.data(), buffer.data() + at, filled - at);
    filled -= at;
  }
  int granted = 0;
  socklen_t size = sizeof granted;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size);
  ::close(fd);
  std::sort(latency.begin(), latency.end());
  const auto percentile = [&](std::size_t per100) {
    return latency.empty() ? 0.0
                           : static_cast<double>(latency[latency.size() * per100 / 100]) / 1e3;
  };
  std::printf("bytes=%llu messages=%llu seconds=%.3f rcvbuf=%d p50_us=%.1f p99_us=%.1f\n",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(messages),
              static_cast<double>(now - start) / 1e9, granted, percentile(50), percentile(99));
  return 0;
}
