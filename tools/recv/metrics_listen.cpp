// SPDX-License-Identifier: Apache-2.0
#include "recv/metrics_listen.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/cli.hpp"

namespace z2tools {

namespace {

constexpr int kBacklog = 128;

std::uint16_t port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

void set_port(sockaddr* address, std::uint16_t port) {
  if (address->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
  }
}

}  // namespace

Listening listen_metrics(const MetricsAddress& address) {
  const std::string where = "--metrics: cannot listen on " + address.display() + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(address.host.c_str(), "0", &hints, &found);
  if (resolved != 0) {
    throw UsageError(where +
                     (resolved == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(resolved)));
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);

  Listening listening;
  listening.port = address.port;
  const auto fail = [&](int error) {
    for (const int fd : listening.sockets) ::close(fd);
    throw UsageError(where + std::strerror(error));
  };
  // A name listed twice for one address (in /etc/hosts, say) is bound once; every port here
  // is still 0.
  std::vector<addrinfo*> unique;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    bool seen = false;
    for (const addrinfo* b : unique) {
      seen = seen || (b->ai_addrlen == a->ai_addrlen &&
                      std::memcmp(b->ai_addr, a->ai_addr, a->ai_addrlen) == 0);
    }
    if (!seen) unique.push_back(a);
  }
  for (addrinfo* a : unique) {
    // Every address on the one port: the first bound picks it when 0 was asked for.
    set_port(a->ai_addr, listening.port);
    const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(errno);
    listening.sockets.push_back(fd);
    const int on = 1;
    // A restart need not wait for the last run's connections to leave TIME_WAIT; a port with a
    // listener stays taken all the same.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // "::" then means IPv6 only, so that a name with both kinds binds both.
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) fail(errno);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) fail(errno);
    listening.port = port_of(bound);
  }
  if (listening.sockets.empty()) fail(EADDRNOTAVAIL);
  return listening;
}

}  // namespace z2tools
