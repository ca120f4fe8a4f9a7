#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messages/message_ring.hpp"
#include "runtime/secret_bytes.hpp"
#include "runtime/tuning.hpp"
#include "zeva2_roz_ovudid.h"

namespace zeva2 {

class Client;
struct ReceiveResult;

// What an endpoint record holds, copied out of the caller's configuration.
struct EndpointCopy {
  std::uint32_t client_id = 0;
  std::string host;
  std::uint16_t port = 0;
  SecretBytes token;
};

// One configured server: its connection, its message ring and its counters. Allocated 64-byte
// aligned so that each group written by one thread owns its cache lines.
class alignas(kCacheLine) EndpointState {
 public:
  // Throws std::bad_alloc when the ring or the receive buffer cannot be allocated.
  EndpointState(Client& client, EndpointCopy&& copy, const Tuning& tuning,
                std::uint32_t queue_capacity);
  ~EndpointState();
  EndpointState(const EndpointState&) = delete;
  EndpointState& operator=(const EndpointState&) = delete;

  // Thread bodies; neither lets an exception escape.
  void network_main() noexcept;
  void dispatch_main() noexcept;

  // Ring operations with the counters they keep.
  MessageSlot* reserve_slot() noexcept { return ring.reserve_slot(); }
  // Completes the reserved slot; it becomes visible with the next publish_staged(), at the
  // latest after kPublishBatch messages.
  void stage_slot(std::uint32_t length) {
    if (ring.stage(length) == kPublishBatch) publish_staged();
  }
  // Shows the staged messages to the consumer: one index store, the two counters, and a wake-up
  // only if the consumer sleeps. The producer calls it before it reads or waits again.
  void publish_staged() {
    const std::uint64_t published = ring.publish_staged();
    if (published == 0) return;
    bump(messages_received, published);
    bump(messages_enqueued, published);
    ring.wake_consumer();
  }
  static constexpr std::uint64_t kPublishBatch = 64;

  // Adds to a counter that only one thread writes at a time: a plain load and store, cheaper
  // than a locked read-modify-write, and still a whole value for concurrent readers.
  static void bump(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
  std::uint64_t depth() const noexcept { return ring.depth(); }
  // Called by start only, with readers shut out.
  void reset_ring() noexcept;

  // z2_ezovev_read for this endpoint (the checks on handle, mode and client_id are done).
  z2_ezovev_result read_message(std::uint8_t* buffer, std::uint32_t buffer_size,
                                std::uint32_t* out_length, std::uint32_t timeout_ms);
  void copy_stats(z2_ezovev_stats& stats) const noexcept;

  // Connection steps, each run on the network thread only.
  void configure_socket(int socket) noexcept;
  void close_active_socket();
  void release_socket(int socket);
  ReceiveResult receive_loop(int socket);
  // Stop sequence: wakes every ring sleeper and shuts the registered socket down.
  void interrupt();

  Client& owner;
  const std::uint32_t client_id;
  const std::string host;
  const std::uint16_t port;
  const SecretBytes token;  // cleared before its memory is released
  const Tuning tuning;

  MessageRing ring;

  alignas(kCacheLine) std::vector<unsigned char> receive_buffer;

  // Written by the network thread only (reset_ring also adds to messages_dropped, while the
  // thread is not running); read anywhere. Plain counters: relaxed fetch-adds.
  alignas(kCacheLine) std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> messages_received{0};
  std::atomic<std::uint64_t> messages_enqueued{0};
  std::atomic<std::uint64_t> messages_dropped{0};
  std::atomic<std::uint64_t> queue_full_events{0};
  std::atomic<std::uint64_t> queue_blocked_ns{0};
  std::atomic<std::uint64_t> receive_errors{0};
  std::atomic<std::uint64_t> protocol_errors{0};
  alignas(kCacheLine) std::atomic<std::int64_t> last_receive_unix_ns{0};  // network thread

  // Written by the consumer (delivery thread or reader); the event thread adds exceptions too.
  alignas(kCacheLine) std::atomic<std::uint64_t> messages_delivered{0};
  std::atomic<std::uint64_t> callback_exceptions{0};

  // Written by the network thread only, with relaxed stores; read anywhere.
  alignas(kCacheLine) std::atomic<std::uint64_t> connect_attempts{0};
  std::atomic<std::uint64_t> reconnect_attempts{0};
  std::atomic<std::uint32_t> connected{0};
  std::atomic<std::uint32_t> effective_receive_buffer_bytes{0};
  std::atomic<std::int32_t> last_socket_error{0};

  // Guards active_socket: the network thread stores, clears and closes its descriptor under it,
  // and the stop sequence shuts it down under it, so a closed (perhaps reused) descriptor is
  // never shut down.
  alignas(kCacheLine) std::mutex socket_mutex;
  int active_socket = -1;
  // Held for a whole z2_ezovev_read call so that readers of one endpoint act as one consumer;
  // start takes it to reset the ring.
  std::mutex reader_mutex;
  // Started and joined under the client's lifecycle rules; the ids let a stop recognise its own
  // threads without touching a handle that another stop may be joining.
  std::thread network_thread;
  std::thread dispatch_thread;
  std::atomic<std::thread::id> network_thread_id{};
  std::atomic<std::thread::id> dispatch_thread_id{};
  std::uint64_t jitter_state;  // network thread only; MINSTD state, 1 to 2^31 - 2

 private:
  void network_main_impl();
  // Closes the socket and records -4 after the worker cycle failed with an exception.
  void mark_worker_failed() noexcept;
  static void check_layout();
};

}  // namespace zeva2
