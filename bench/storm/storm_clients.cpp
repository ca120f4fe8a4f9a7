// SPDX-License-Identifier: Apache-2.0
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "storm.hpp"
#include "zeva2_roz_ovudid.h"

namespace z2storm {

namespace {

// Runs the work of one client process: it builds the planned clients, starts them, and reports
// their connection changes on stdout as lines of a letter, a monotonic time in nanoseconds and an
// endpoint id. run_clients creates every client before it starts the first, then blocks on stdin
// until end of input tells it to destroy them. The state callbacks come from one event thread per
// client, so g_output is held around each write.
std::mutex g_output;

void on_message(void*, std::uint32_t, const std::uint8_t*, std::uint32_t) {}

// Event threads of every client write here; one write() per line keeps lines whole.
void on_state(void*, std::uint32_t client_id, std::uint32_t state, std::int32_t) {
  char letter = 0;
  if (state == Z2_EZOVEV_STATE_CONNECTED) letter = 'C';
  if (state == Z2_EZOVEV_STATE_DISCONNECTED) letter = 'D';
  if (state == Z2_EZOVEV_STATE_CONNECTING) letter = 'a';
  // Any other state, such as STOPPED while the clients are destroyed, prints nothing.
  if (letter == 0) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%c %lld %u\n", letter,
                              static_cast<long long>(now_ns()), client_id);
  const std::lock_guard<std::mutex> lock(g_output);
  // _exit ends the process without running static destructors, which other client threads could
  // still depend on.
  if (::write(STDOUT_FILENO, line, static_cast<std::size_t>(n)) != n) _exit(1);
}

}  // namespace

std::size_t endpoints_of(const ClientsPlan& plan, std::size_t client) {
  // With endpoints_each at 0 the count follows the client number: clients 0, 1, 2 and 3 get 1, 2,
  // 3 and 1 endpoints.
  return plan.endpoints_each != 0 ? plan.endpoints_each : client % 3 + 1;
}

int run_clients(const ClientsPlan& plan) {
  std::vector<z2_ezovev*> clients;
  std::uint32_t next_id = static_cast<std::uint32_t>(plan.first_endpoint);
  for (std::size_t i = 0; i < plan.clients; ++i) {
    const std::size_t count = endpoints_of(plan, plan.first_client + i);
    std::vector<z2_ezovev_endpoint_config> endpoints(count);
    for (std::size_t j = 0; j < count; ++j) {
      z2_ezovev_endpoint_config_init(&endpoints[j]);
      // Ids run on across clients, because an output line names only the endpoint.
      endpoints[j].client_id = next_id++;
      endpoints[j].host = "127.0.0.1";
      endpoints[j].port = plan.ports[j % plan.ports.size()];
    }
    z2_ezovev_config config;
    z2_ezovev_config_init(&config);
    config.endpoints = endpoints.data();
    config.endpoint_count = static_cast<std::uint32_t>(count);
    config.message_callback = plan.polling ? nullptr : on_message;
    config.state_callback = on_state;
    z2_ezovev* client = nullptr;
    // Create copies the configuration, so the endpoints array may go out of scope after this
    // iteration.
    if (z2_ezovev_create(&config, &client) != Z2_EZOVEV_OK) die("z2_ezovev_create failed");
    clients.push_back(client);
  }
  for (z2_ezovev* client : clients) {
    if (z2_ezovev_start(client) != Z2_EZOVEV_OK) die("z2_ezovev_start failed");
  }
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  for (z2_ezovev* client : clients) z2_ezovev_destroy(client);
  return 0;
}

}  // namespace z2storm
