// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connection/step_result.hpp"

namespace zeva2 {

class EndpointState;
class Transport;

using AddressList = std::vector<sockaddr_in>;

// Turns host and port into IPv4 addresses in the resolver's order. A dotted address is parsed
// without asking the resolver. Done with at least one address, or Failed with the resolver's
// code (-2 when the name has no IPv4 address) and an empty list. Blocks in the resolver; a stop
// cannot cut that short. Throws std::bad_alloc.
StepResult resolve_addresses(const std::string& host, std::uint16_t port, AddressList& addresses);

struct ConnectResult {
  StepResult step;  // Failed: the error number of the last address tried
  int socket;       // Done: registered, tuned, non-blocking; otherwise -1
};

// Tries each address in turn, each with its own wait of connect_timeout_ms. After Failed or
// Stopped no socket of the call is left open or registered.
ConnectResult connect_addresses(EndpointState& endpoint, const AddressList& addresses);

// True when the socket's local and peer addresses are the same: a simultaneous open of the
// socket with itself, which the kernel completes when it picks the destination port as the
// local one. Such a connection is taken for a refused one.
bool is_connected_to_itself(int socket) noexcept;

// Sends the endpoint's token through `transport` (inside TLS for a TLS endpoint) within
// token_send_timeout_ms; does not close the socket. Failed with errno, 110 for the deadline, or
// the transport's own code; a stop before the last byte is Failed with 0, since the cycle
// reports it like any failed send.
StepResult send_token(EndpointState& endpoint, Transport& transport);

}  // namespace zeva2
