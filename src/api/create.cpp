// SPDX-License-Identifier: Apache-2.0
#include <cstring>
#include <memory>
#include <new>

#include "api/boundary.hpp"
#include "api/handle.hpp"
#include "api/tls_records.hpp"
#include "api/validation.hpp"
#include "connection/tls_context.hpp"
#include "connection/tls_errors.hpp"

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

// Where a TLS context could not be built: the endpoint's index and OpenSSL's account of it.
struct BuildRefusal {
  std::uint32_t endpoint = 0;
  TlsRefusal tls;
};

// Everything built here is owned by a smart pointer from the moment it exists, so a failure at
// any step releases what came before in reverse order. `tls` is null, or holds one pointer per
// endpoint, null for a plain one. Null with `refusal` filled when a TLS context was refused.
std::unique_ptr<z2_ezovev> build(const z2_ezovev_config& config,
                                 const z2_ezovev_tls_config* const* tls, BuildRefusal& refusal) {
  auto handle = std::make_unique<z2_ezovev>();
  auto client = std::make_unique<Client>(tuning_of(config), config.queue_capacity_messages,
                                         Callbacks{config.message_callback, config.log_callback,
                                                   config.state_callback, config.user_data},
                                         config.endpoint_count);
  for (std::uint32_t i = 0; i < config.endpoint_count; ++i) {
    EndpointCopy copy = copy_of(endpoint_at(config, i));
    if (tls != nullptr && tls[i] != nullptr) {
      const TlsSettings settings = settings_of(*tls[i]);
      copy.tls = TlsContext::build(settings, copy.host, refusal.tls);
      // OpenSSL reports some failed allocations as a refused input ("ee key too small"). An
      // input that is at fault is refused again; one that builds the second time was fine.
      if (!copy.tls && refusal.tls.status == Status::InvalidArgument) {
        refusal.tls = TlsRefusal{};
        copy.tls = TlsContext::build(settings, copy.host, refusal.tls);
      }
      if (!copy.tls) {
        refusal.endpoint = i;
        return nullptr;
      }
    }
    client->add_endpoint(std::move(copy));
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
  zeva2::BuildRefusal unused;
  return zeva2::guarded([&] {
    *out = zeva2::build(*config, nullptr, unused).release();
    return zeva2::Status::Ok;
  });
}

extern "C" z2_ezovev_result z2_ezovev_create_tls(const z2_ezovev_config* config,
                                                 const z2_ezovev_tls_config* const* tls,
                                                 z2_ezovev** out, char* error,
                                                 uint32_t error_size) noexcept {
  zeva2::ErrorText text(error, error_size);
  if (out == nullptr) {
    text << "out: null";
    return Z2_EZOVEV_INVALID_ARGUMENT;
  }
  *out = nullptr;
  if (!zeva2::config_is_valid(config)) {
    text << "config: refused by the checks of z2_ezovev_create";
    return Z2_EZOVEV_INVALID_ARGUMENT;
  }
  for (std::uint32_t i = 0; tls != nullptr && i < config->endpoint_count; ++i) {
    if (tls[i] == nullptr) continue;
    const zeva2::TlsRecordFault fault = zeva2::check_tls_record(*tls[i]);
    if (fault.field != nullptr) {
      text << "endpoints[" << i << "].tls." << fault.field << ": " << fault.reason;
      return Z2_EZOVEV_INVALID_ARGUMENT;
    }
  }
  zeva2::BuildRefusal refusal;
  const z2_ezovev_result result = zeva2::guarded([&] {
    *out = zeva2::build(*config, tls, refusal).release();
    return *out != nullptr ? zeva2::Status::Ok : refusal.tls.status;
  });
  if (result == Z2_EZOVEV_OK) return result;
  if (refusal.tls.status == zeva2::Status::Ok) {
    text << (result == Z2_EZOVEV_OUT_OF_MEMORY ? "out of memory" : "system error");
  } else {
    text << "endpoints[" << refusal.endpoint << "].tls";
    if (refusal.tls.field[0] != '\0') text << "." << refusal.tls.field;
    text << ": " << refusal.tls.reason;
  }
  return result;
}
