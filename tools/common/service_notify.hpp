// SPDX-License-Identifier: Apache-2.0
#pragma once

// systemd's notification protocol, written directly: one datagram of "KEY=VALUE" lines to the
// AF_UNIX socket named by $NOTIFY_SOCKET (a path, or "@name" for an abstract one). Without the
// variable every call does nothing, so the tools behave the same outside a service.

#include <cstdint>
#include <string>
#include <string_view>

namespace z2tools {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
  ServiceNotifier();
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool enabled() const { return fd_ >= 0; }
  // How often to send WATCHDOG=1: half the manager's time-out, 0 when it keeps none for us.
  std::uint64_t watchdog_interval_ns() const { return watchdog_interval_ns_; }
  // A socket named but not usable ("NOTIFY_SOCKET ... too long"), empty when all is well.
  const std::string& problem() const { return problem_; }

  // Sends `message` ("READY=1", "WATCHDOG=1"...) as one datagram; 0, or the errno of the
  // failure. Safe from one thread at a time.
  int send(std::string_view message) const;

 private:
  int fd_ = -1;
  std::string address_;  // sun_path bytes, a leading NUL for an abstract name
  std::uint64_t watchdog_interval_ns_ = 0;
  std::string problem_;
};

}  // namespace z2tools
