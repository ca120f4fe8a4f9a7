// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connection/connection_state.hpp"
#include "messages/frame_receiver.hpp"
#include "messages/message_counters.hpp"
#include "messages/message_ring.hpp"
#include "runtime/cache_line.hpp"
#include "runtime/client_link.hpp"
#include "runtime/endpoint_threads.hpp"
#include "runtime/status.hpp"
#include "runtime/tuning.hpp"
#include "zeva2_roz_ovudid.h"

namespace zeva2 {

class Transport;

// What an endpoint record holds, copied out of the caller's configuration.
struct EndpointCopy {
  std::uint32_t client_id = 0;
  std::string host;
  std::uint16_t port = 0;
  SecretBytes token;
  std::unique_ptr<const TlsContext> tls;  // null: plain TCP
};

// One configured server, made of parts that each have one writer (the rules are written at the
// top of runtime/client.hpp): the connection part, the ring, the receive part, the delivery
// part and the thread handles. Allocated 64-byte aligned so that each part written by one thread
// owns its cache lines. Its member functions are defined in the folder of the thread that runs
// them.
class alignas(kCacheLine) EndpointState {
 public:
  // Throws std::bad_alloc when the ring or the receive buffer cannot be allocated.
  EndpointState(const ClientLink& client, EndpointCopy&& copy, const Tuning& tuning,
                std::uint32_t queue_capacity);
  ~EndpointState();
  EndpointState(const EndpointState&) = delete;
  EndpointState& operator=(const EndpointState&) = delete;

  // Thread bodies; neither lets an exception escape but a forced unwind (runtime/forced_unwind.hpp).
  void network_main();   // connection/worker_cycle.cpp
  void dispatch_main();  // messages/callback_delivery.cpp

  // Network thread only (connection/).
  void configure_socket(int socket) noexcept;
  // messages/frame_receiver.cpp
  ReceiveResult receive_loop(Transport& transport);

  // z2_ezovev_read for this endpoint, the checks on handle, mode and client_id done
  // (messages/polling_read.cpp).
  Status read_message(std::uint8_t* buffer, std::uint32_t buffer_size, std::uint32_t* out_length,
                      std::uint32_t timeout_ms);
  void copy_stats(z2_ezovev_stats& stats) const noexcept;  // messages/statistics.cpp

  // Lifecycle (runtime/): start empties the ring with readers shut out; the stop sequence
  // wakes every ring sleeper and shuts the registered socket down.
  void reset_ring() noexcept;
  void interrupt();

  const ClientLink owner;
  const std::uint32_t client_id;
  const Tuning tuning;

  ConnectionState connection;  // network thread
  MessageRing ring;            // producer: network thread; consumer: delivery thread or readers
  ReceiveState receive;        // network thread
  DeliveryState delivery;      // the consumer
  EndpointThreads threads;     // start and stop

 private:
  void network_main_impl();
  // Closes the socket and records -4 after the worker cycle failed with an exception.
  void mark_worker_failed() noexcept;
  static void check_layout();
};

}  // namespace zeva2
