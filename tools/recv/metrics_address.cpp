// SPDX-License-Identifier: Apache-2.0
#include "common/cli.hpp"
#include "recv/metrics.hpp"

namespace z2tools {

MetricsAddress parse_metrics_address(const std::string& text) {
  MetricsAddress address;
  std::string port = text;
  const auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    address.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Checked here because the HTTP library would read a comma, a suffix or a bracket as
    // more listeners or other protocols.
    if (!is_ipv4_literal(address.host)) {
      throw UsageError("--metrics: '" + address.host + "' is not a dotted IPv4 address");
    }
  }
  address.port = static_cast<std::uint16_t>(parse_unsigned("--metrics", port, 0, 65535));
  return address;
}

}  // namespace z2tools
