// SPDX-License-Identifier: Apache-2.0
#include <arpa/inet.h>

#include "common/cli.hpp"
#include "recv/metrics.hpp"

namespace z2tools {

namespace {

// Letters, digits, '-' and '.': a host name as resolvers take it. Anything else (a comma, a
// slash, a space) is a typing error rather than a name to look up.
bool is_host_name(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  for (const char c : text) {
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-' && c != '.') return false;
  }
  return true;
}

// Only a return of 1 means the whole text parsed; inet_pton gives 0 for malformed text. The parsed
// bytes are dropped.
bool is_ipv6_literal(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

std::string MetricsAddress::display() const {
  // A colon in the host can only come from an IPv6 address; the brackets keep it apart from the
  // port, so "::1" and 9100 give "[::1]:9100".
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

MetricsAddress parse_metrics_address(const std::string& text) {
  MetricsAddress address;
  // With no colon the whole text is the port, and the host keeps its default.
  std::string port = text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // "[::1]" has its bracket at 4 and size 5, so it is refused for lacking a port.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw UsageError("--metrics: '" + text + "' is not [IPV6]:PORT");
    }
    address.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (!is_ipv6_literal(address.host)) {
      throw UsageError("--metrics: '" + address.host + "' is not an IPv6 address");
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    address.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Tested before the host name check, which would refuse the colons with a vaguer message:
    // "::1:9100" splits at its last colon into "::1" and "9100".
    if (is_ipv6_literal(address.host)) {
      throw UsageError("--metrics: an IPv6 address goes in brackets: [" + address.host +
                       "]:" + port);
    }
    // An empty host, as in ":9100", is refused here too.
    if (!is_host_name(address.host)) {
      throw UsageError("--metrics: '" + address.host + "' is not a host name or address");
    }
  }
  address.port = static_cast<std::uint16_t>(parse_unsigned("--metrics", port, 0, 65535));
  return address;
}

}  // namespace z2tools
