// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "zeva2_roz_ovudid.h"

extern "C" {

// Answers C callers without needing a client: the ABI version, a text for a result code, and
// records filled with starting values. The initialisers clear the whole record before they stamp
// struct_size, so fields they do not set, pointers included, end up zero or null. A caller must
// set its own values after the init call, because a second call wipes them.
uint32_t z2_ezovev_get_abi_version(void) noexcept {
  return Z2_EZOVEV_ABI_VERSION;
}

// Each return is a string literal, so the caller must not free it. A value outside the listed
// codes gets the default text instead of null.
const char* z2_ezovev_result_string(z2_ezovev_result result) noexcept {
  switch (result) {
    case Z2_EZOVEV_OK:
      return "ok";
    case Z2_EZOVEV_TIMEOUT:
      return "timeout";
    case Z2_EZOVEV_BUFFER_TOO_SMALL:
      return "buffer too small";
    case Z2_EZOVEV_STOPPED:
      return "stopped";
    case Z2_EZOVEV_INVALID_ARGUMENT:
      return "invalid argument";
    case Z2_EZOVEV_INVALID_STATE:
      return "invalid state";
    case Z2_EZOVEV_OUT_OF_MEMORY:
      return "out of memory";
    case Z2_EZOVEV_SYSTEM_ERROR:
      return "system error";
    case Z2_EZOVEV_WRONG_DELIVERY_MODE:
      return "wrong delivery mode";
    case Z2_EZOVEV_REENTRANT_CALL:
      return "reentrant lifecycle call";
    case Z2_EZOVEV_PROTOCOL_ERROR:
      return "protocol error";
    case Z2_EZOVEV_QUEUE_FULL:
      return "queue full";
    case Z2_EZOVEV_TLS_FAILED:
      return "TLS failure";
    default:
      return "unknown result";
  }
}

void z2_ezovev_config_init(z2_ezovev_config* config) noexcept {
  if (config == nullptr) return;
  // Has to precede the assignments below, which it would erase. endpoint_count and the callbacks
  // stay zero for the caller to fill in.
  std::memset(config, 0, sizeof *config);
  config->struct_size = sizeof *config;
  config->abi_version = Z2_EZOVEV_ABI_VERSION;
  config->queue_capacity_messages = 16384;
  config->queue_full_policy = Z2_EZOVEV_QUEUE_FULL_DISCONNECT;
  config->receive_chunk_bytes = 262144;
  config->socket_receive_buffer_bytes = 16777216;
  config->connect_timeout_ms = 3000;
  config->token_send_timeout_ms = 1000;
  config->poll_interval_ms = 50;
  config->reconnect_initial_delay_ms = 100;
  config->reconnect_max_delay_ms = 3000;
  config->stable_connection_ms = 5000;
  config->keepalive_idle_ms = 30000;
  config->keepalive_interval_ms = 10000;
  config->keepalive_probe_count = 3;
}

void z2_ezovev_endpoint_config_init(z2_ezovev_endpoint_config* endpoint) noexcept {
  if (endpoint == nullptr) return;
  std::memset(endpoint, 0, sizeof *endpoint);
  endpoint->struct_size = sizeof *endpoint;
}

void z2_ezovev_tls_config_init(z2_ezovev_tls_config* tls) noexcept {
  if (tls == nullptr) return;
  std::memset(tls, 0, sizeof *tls);
  // The cleared record does not yet pass check_tls_record: with ca_pem_length 0 and flags 0 it has
  // no trust anchors.
  tls->struct_size = sizeof *tls;
}

void z2_ezovev_stats_init(z2_ezovev_stats* stats) noexcept {
  if (stats == nullptr) return;
  std::memset(stats, 0, sizeof *stats);
  stats->struct_size = sizeof *stats;
}

}  // extern "C"
