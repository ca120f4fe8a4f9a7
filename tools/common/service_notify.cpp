// SPDX-License-Identifier: Apache-2.0
#include "common/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace z2tools {

// Turns the environment into a ready datagram socket, a destination address and a watchdog
// interval, all fixed from then on. A missing or empty variable leaves the object silently
// disabled, while an unusable one also fills problem_. Both cases keep fd_ at -1, which is what
// send() and the destructor test.
ServiceNotifier::ServiceNotifier() {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr || socket_name[0] == '\0') return;
  address_ = socket_name;
  if (address_[0] == '@') address_[0] = '\0';
  if (address_[0] != '/' && address_[0] != '\0') {
    problem_ = "NOTIFY_SOCKET '" + std::string(socket_name) + "' is neither a path nor @name";
    return;
  }
  // A name that fills sun_path exactly is accepted, since send() passes the length explicitly and
  // needs no closing NUL.
  if (address_.size() > sizeof(sockaddr_un{}.sun_path)) {
    problem_ = "NOTIFY_SOCKET '" + std::string(socket_name) + "' is too long";
    return;
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    problem_ = std::string("cannot create the notification socket: ") + std::strerror(errno);
    return;
  }
  // The watchdog is ours only when WATCHDOG_PID is unset or names this process.
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  if (usec != nullptr && (pid == nullptr || std::strtoll(pid, nullptr, 10) == ::getpid())) {
    const unsigned long long value = std::strtoull(usec, nullptr, 10);
    // Microseconds to nanoseconds, then halved: 30000000 becomes 15000000000, a message every 15 s
    // for a 30 s time-out.
    watchdog_interval_ns_ = static_cast<std::uint64_t>(value) * 1000u / 2u;
  }
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

// Addresses each datagram anew instead of connecting the socket. Returns 0 when disabled, so
// callers need not ask enabled() first.
int ServiceNotifier::send(std::string_view message) const {
  if (fd_ < 0) return 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, address_.data(), address_.size());
  // An abstract name is exactly its bytes; a path may end at its NUL.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  const ssize_t sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0) return errno;
  return 0;
}

}  // namespace z2tools
