// SPDX-License-Identifier: Apache-2.0
// Starts a TLS client against 127.0.0.1:PORT, waits for its first messages, and returns from
// main while the client's network thread still reads: exit then runs OpenSSL's own cleanup
// beside it. Exit status 0 means that went well; tls_test runs it.
//   tls_exit_child PORT CA_FILE
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "zeva2_roz_ovudid.h"

namespace {

std::atomic<unsigned> received{0};
// Still reachable at exit, as a running client of an application's is: no leak to report.
z2_ezovev* running_client = nullptr;

void on_message(void*, std::uint32_t, const std::uint8_t*, std::uint32_t) {
  received.fetch_add(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[2]);
  const std::string ca{std::istreambuf_iterator<char>(in), {}};
  z2_ezovev_endpoint_config endpoint;
  z2_ezovev_endpoint_config_init(&endpoint);
  endpoint.host = "127.0.0.1";
  endpoint.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  endpoint.token = reinterpret_cast<const std::uint8_t*>("t");
  endpoint.token_length = 1;
  z2_ezovev_config config;
  z2_ezovev_config_init(&config);
  config.endpoints = &endpoint;
  config.endpoint_count = 1;
  config.message_callback = on_message;
  z2_ezovev_tls_config tls;
  z2_ezovev_tls_config_init(&tls);
  tls.ca_pem = reinterpret_cast<const std::uint8_t*>(ca.data());
  tls.ca_pem_length = static_cast<std::uint32_t>(ca.size());
  const z2_ezovev_tls_config* records[] = {&tls};
  if (z2_ezovev_create_tls(&config, records, &running_client, nullptr, 0) != Z2_EZOVEV_OK) {
    return 3;
  }
  if (z2_ezovev_start(running_client) != Z2_EZOVEV_OK) return 4;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (received.load() < 100) {
    if (std::chrono::steady_clock::now() > deadline) return 5;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The running client is deliberately never destroyed.
  return 0;
}
