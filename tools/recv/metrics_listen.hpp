// SPDX-License-Identifier: Apache-2.0
#pragma once

// The listening sockets of --metrics: one for each address its host has.

#include <cstdint>
#include <vector>

#include "recv/metrics.hpp"

namespace z2tools {

struct Listening {
  std::vector<int> sockets;  // bound and listening, the caller's to close
  std::uint16_t port = 0;    // the one bound, when `address` asked for 0
};

// Resolves `address.host` (a name, an IPv4 or an IPv6 address) and listens on every address it
// has, all on one port; throws UsageError that names the address and the reason.
Listening listen_metrics(const MetricsAddress& address);

}  // namespace z2tools
