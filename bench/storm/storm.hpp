// SPDX-License-Identifier: Apache-2.0
#pragma once

// The reconnect-storm benchmark: client processes that hold many endpoints against one
// z2-serve, and the program that starts them, takes the server away and brings it back.

#include <cstdint>
#include <string>
#include <vector>

namespace z2storm {

std::int64_t now_ns();
[[noreturn]] void die(const std::string& what);

// One process's share of the clients. Client g of the whole run (g from `first_client`) has
// `endpoints_each` endpoints, or (g mod 3) + 1 when that is 0; its endpoints take the ports in
// turn. Every state change is written to standard output as "<letter> <ns> <client_id>" (C
// connected, D disconnected, a attempt); the process stops its clients and exits at the end of
// standard input.
struct ClientsPlan {
  std::vector<std::uint16_t> ports;
  std::size_t clients = 0;
  std::size_t first_client = 0;
  std::size_t first_endpoint = 0;
  std::size_t endpoints_each = 0;
  bool polling = false;  // no message callback, so no delivery threads
};

std::size_t endpoints_of(const ClientsPlan& plan, std::size_t client);
int run_clients(const ClientsPlan& plan);

}  // namespace z2storm
