// SPDX-License-Identifier: Apache-2.0
#include "api/validation.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zeva2 {

namespace {

// Decides whether a caller's config can be used to build a client. The scalar fields are held
// against the limits below, and only then are the endpoint records walked, because that walk
// relies on a non-null array and a bounded count. The answer is a plain yes or no, so
// z2_ezovev_create reports the same code for each failure.
constexpr std::uint32_t kMaxEndpoints = 3;
constexpr std::uint32_t kMaxCapacity = 1048576;
constexpr std::uint32_t kMinChunk = 4096;
constexpr std::uint32_t kMaxChunk = 4194304;
constexpr std::uint32_t kMaxTime = 2147483647;
// One day in milliseconds, 24 * 3600 * 1000; it bounds only the keep-alive idle and interval
// times.
constexpr std::uint32_t kMaxKeepalive = 86400000;
constexpr std::uint32_t kMaxProbes = 255;
constexpr std::size_t kMaxHost = 255;
constexpr std::uint32_t kMaxToken = 1048576;

bool endpoints_are_valid(const z2_ezovev_config& c) noexcept {
  for (std::uint32_t i = 0; i < c.endpoint_count; ++i) {
    const z2_ezovev_endpoint_config& e = endpoint_at(c, i);
    if (e.struct_size < sizeof(z2_ezovev_endpoint_config)) return false;
    // strnlen reads at most 256 bytes, so a host without a terminator cannot run on further: 255
    // characters pass, 256 fail.
    if (e.host == nullptr || e.host[0] == '\0' || ::strnlen(e.host, kMaxHost + 1) > kMaxHost) {
      return false;
    }
    if (e.port == 0) return false;
    // A null token is fine as long as its length is 0.
    if (e.token_length > 0 && e.token == nullptr) return false;
    if (e.token_length > kMaxToken) return false;
    // Comparing with the earlier records only covers each pair once. Ids must differ because read
    // and get_stats select an endpoint by client_id alone.
    for (std::uint32_t j = 0; j < i; ++j) {
      if (endpoint_at(c, j).client_id == e.client_id) return false;
    }
  }
  return true;
}

}  // namespace

bool config_is_valid(const z2_ezovev_config* config) noexcept {
  if (config == nullptr) return false;
  if (config->struct_size < sizeof(z2_ezovev_config)) return false;
  const z2_ezovev_config& c = *config;
  const bool valid =
      c.abi_version == Z2_EZOVEV_ABI_VERSION &&
      (c.endpoints != nullptr && c.endpoint_count >= 1 && c.endpoint_count <= kMaxEndpoints) &&
      (c.queue_capacity_messages >= 1 && c.queue_capacity_messages <= kMaxCapacity) &&
      c.queue_full_policy <= Z2_EZOVEV_QUEUE_FULL_DISCONNECT &&
      (c.receive_chunk_bytes >= kMinChunk && c.receive_chunk_bytes <= kMaxChunk) &&
      c.socket_receive_buffer_bytes > 0 &&
      // Zero or inverted times.
      (c.connect_timeout_ms != 0 && c.token_send_timeout_ms != 0 && c.poll_interval_ms != 0 &&
       c.reconnect_initial_delay_ms != 0 &&
       c.reconnect_max_delay_ms >= c.reconnect_initial_delay_ms && c.keepalive_idle_ms != 0 &&
       c.keepalive_interval_ms != 0 && c.keepalive_probe_count != 0) &&
      // Times too large; stable_connection_ms is the one time that may be 0.
      (c.connect_timeout_ms <= kMaxTime && c.token_send_timeout_ms <= kMaxTime &&
       c.poll_interval_ms <= kMaxTime && c.reconnect_initial_delay_ms <= kMaxTime &&
       c.reconnect_max_delay_ms <= kMaxTime && c.keepalive_idle_ms <= kMaxKeepalive &&
       c.keepalive_interval_ms <= kMaxKeepalive && c.keepalive_probe_count <= kMaxProbes &&
       c.stable_connection_ms <= kMaxTime);
  // The short circuit matters: endpoints is not dereferenced unless the checks above passed.
  return valid && endpoints_are_valid(c);
}

}  // namespace zeva2
