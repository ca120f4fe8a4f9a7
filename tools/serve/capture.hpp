// SPDX-License-Identifier: Apache-2.0
#pragma once

// The server-to-client bytes of one TCP connection in a packet capture (pcap or pcapng). That
// direction alone is what a client receives: the client's token flows the other way, so it is
// never part of the stream.

#include <cstdint>
#include <optional>
#include <string>

#include "serve/tcp_reassembly.hpp"

namespace z2tools {

struct Ipv4Endpoint {
  std::uint32_t address = 0;  // host byte order
  std::uint16_t port = 0;
};

std::string endpoint_text(const Ipv4Endpoint& endpoint);

struct CapturedStream {
  Ipv4Endpoint client;
  Ipv4Endpoint server;
  TcpReassembly::Stream stream;
  std::uint64_t short_packets = 0;  // cut by the capture's snapshot length
  bool ended = false;               // a FIN or RST of the connection was captured
  std::string read_error;           // why reading stopped before the end, if it did
};

// The first connection whose SYN was answered, or the first with `connection` at either end:
// the server's address picks its first connection, a client's address and port picks that one.
// Throws FileError.
CapturedStream read_captured_stream(const std::string& path,
                                    const std::optional<Ipv4Endpoint>& connection);

}  // namespace z2tools
