// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace zeva2 {

// The tuning values of a configuration, copied into the client and into every endpoint so that
// an endpoint's threads read only their own object. Fixed after creation.
struct Tuning {
  std::uint32_t queue_full_policy;
  std::uint32_t receive_chunk_bytes;
  std::uint32_t socket_receive_buffer_bytes;  // validated positive
  std::uint32_t connect_timeout_ms;
  std::uint32_t token_send_timeout_ms;
  std::uint32_t poll_interval_ms;
  std::uint32_t reconnect_initial_delay_ms;
  std::uint32_t reconnect_max_delay_ms;
  std::uint32_t stable_connection_ms;
  std::uint32_t keepalive_idle_ms;
  std::uint32_t keepalive_interval_ms;
  std::uint32_t keepalive_probe_count;
};

}  // namespace zeva2
