// SPDX-License-Identifier: Apache-2.0
#include <cstring>
#include <memory>
#include <new>

#include "api/boundary.hpp"
#include "api/handle.hpp"
#include "api/validation.hpp"

namespace zeva2 {

namespace {

Tuning tuning_of(const z2_ezovev_config& c) noexcept {
  return Tuning{c.queue_full_policy,
                c.receive_chunk_bytes,
                static_cast<std::uint32_t>(c.socket_receive_buffer_bytes),
                c.connect_timeout_ms,
                c.token_send_timeout_ms,
                c.poll_interval_ms,
                c.reconnect_initial_delay_ms,
                c.reconnect_max_delay_ms,
                c.stable_connection_ms,
                c.keepalive_idle_ms,
                c.keepalive_interval_ms,
                c.keepalive_probe_count};
}

EndpointCopy copy_of(const z2_ezovev_endpoint_config& e) {
  EndpointCopy copy;
  copy.client_id = e.client_id;
  copy.host = e.host;
  copy.port = e.port;
  // Owned from the moment it exists: every failure after this releases it cleared.
  if (e.token_length > 0) copy.token = SecretBytes(e.token, e.token_length);
  return copy;
}

// Everything built here is owned by a smart pointer from the moment it exists, so a failure at
// any step releases what came before in reverse order.
std::unique_ptr<z2_ezovev> build(const z2_ezovev_config& config) {
  auto handle = std::make_unique<z2_ezovev>();
  auto client = std::make_unique<Client>(tuning_of(config), config.queue_capacity_messages,
                                         Callbacks{config.message_callback, config.log_callback,
                                                   config.state_callback, config.user_data},
                                         config.endpoint_count);
  for (std::uint32_t i = 0; i < config.endpoint_count; ++i) {
    client->add_endpoint(copy_of(endpoint_at(config, i)));
  }
  handle->client = std::move(client);
  return handle;
}

}  // namespace

}  // namespace zeva2

extern "C" z2_ezovev_result z2_ezovev_create(const z2_ezovev_config* config,
                                             z2_ezovev** out) noexcept {
  if (out == nullptr) return Z2_EZOVEV_INVALID_ARGUMENT;
  *out = nullptr;
  if (!zeva2::config_is_valid(config)) return Z2_EZOVEV_INVALID_ARGUMENT;
  return zeva2::guarded([&] {
    *out = zeva2::build(*config).release();
    return zeva2::Status::Ok;
  });
}
