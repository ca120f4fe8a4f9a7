// SPDX-License-Identifier: Apache-2.0
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "processes.hpp"
#include "report.hpp"
#include "storm.hpp"

namespace z2storm {

namespace {

// Measures how quickly a freshly started server answers a burst of loopback connections. The
// client issues its connects back to back, then polls the sockets until they have reported an
// event or 30 seconds have passed since the start. Times are kept relative to that start, and the
// report turns them into one Markdown row per backlog setting, with a new server for each row.
struct Burst {
  std::int64_t issued_ns = 0;           // time to make every connect() call
  std::vector<std::int64_t> served_ns;  // first byte on each connection, after the first call
};

// Opens `n` connections at once, without a library in the way, and waits for the first frame
// on each: the server has accepted it and started serving.
Burst burst(std::uint16_t port, std::size_t n) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> fds;
  Burst b;
  const std::int64_t start = now_ns();
  for (std::size_t i = 0; i < n; ++i) {
    // All n descriptors are open together until polling starts, so the process limit must leave
    // room for up to 1000 of them; running out ends the program here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket failed");
    // A non-blocking connect normally reports EINPROGRESS while the handshake continues, so that
    // is not a failure.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      die("connect failed");
    }
    fds.push_back({fd, POLLIN, 0});
  }
  b.issued_ns = now_ns() - start;
  std::size_t left = n;
  const std::int64_t deadline = start + 30'000'000'000;
  while (left > 0 && now_ns() < deadline) {
    // The 100 ms timeout brings control back to the deadline check even when no socket becomes
    // ready.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    // One timestamp serves all sockets found ready by the same poll, so they fall into the same
    // window later.
    const std::int64_t now = now_ns();
    for (pollfd& p : fds) {
      if (p.fd >= 0 && p.revents != 0) {
        b.served_ns.push_back(now - start);
        ::close(p.fd);
        p.fd = -1;  // poll skips it from now on
        --left;
      }
    }
  }
  // Sockets still open here missed the deadline; they have no entry in served_ns, which is how the
  // caller counts them.
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return b;
}

// Returns 0 when the setting cannot be read. Linux silently caps a listen backlog at this value,
// so a larger --backlog has no further effect.
long somaxconn() {
  std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r");
  long value = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld", &value) != 1) value = 0;
    std::fclose(f);
  }
  return value;
}

}  // namespace

void report_accept_rate(const std::string& serve, bool quick) {
  const std::size_t n = quick ? 500 : 1000;
  std::printf(
      "A plain client opens %zu non-blocking connections to one z2-serve (`--count 1`) "
      "as fast as it can, then waits for the first frame on each: that frame means the "
      "server accepted the connection and served it. The client polls only once every "
      "call is made, so the peak per 10 ms is a lower bound of the server's rate. "
      "net.core.somaxconn is %ld.\n\n",
      n, somaxconn());
  std::printf(
      "| --backlog | connections | connect() calls took | all served after | last served "
      "after the last call | peak served per 10 ms | unserved after 30 s |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const long backlog : {128L, 4096L}) {
    Server server(serve, {"--backlog", std::to_string(backlog), "--count", "1"});
    const Burst b = burst(server.ports[0], n);
    server.process.signal(SIGTERM);
    server.process.wait();
    // Windows are fixed 10 ms slots counted from the first connect: a time of 25 ms lands in slot
    // 2.
    std::map<std::int64_t, std::size_t> windows;
    for (const std::int64_t t : b.served_ns) ++windows[t / 10'000'000];
    std::size_t peak = 0;
    for (const auto& [w, count] : windows) peak = std::max(peak, count);
    // With nothing served, last is 0 and lies before issued_ns, so the difference printed below is
    // clamped to 0.
    const std::int64_t last =
        b.served_ns.empty() ? 0 : *std::max_element(b.served_ns.begin(), b.served_ns.end());
    std::printf("| %ld | %zu | %.1f ms | %.1f ms | %.1f ms | %zu | %zu |\n", backlog, n,
                static_cast<double>(b.issued_ns) / 1e6, static_cast<double>(last) / 1e6,
                static_cast<double>(std::max<std::int64_t>(last - b.issued_ns, 0)) / 1e6, peak,
                n - b.served_ns.size());
  }
  std::printf("\n");
}

}  // namespace z2storm
