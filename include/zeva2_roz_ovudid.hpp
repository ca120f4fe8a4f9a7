// SPDX-License-Identifier: Apache-2.0
// C++17 wrapper of zeva2_roz_ovudid.h: a move-only client that owns its handle, a configuration
// builder with std::chrono times, callbacks as any callable, and results as values.
//
//   zeva2_roz_ovudid::Config config;
//   config.endpoint(1, "127.0.0.1", 9000, token)
//       .on_message([&](std::uint32_t id, const std::uint8_t* data, std::uint32_t size) { ... });
//   zeva2_roz_ovudid::Client client(config);
//   if (!client.created()) { std::puts(client.created().text()); }
//   client.start();
//
// Nothing here throws on the message path: callbacks are stored once, when the client is made,
// and each message costs one indirect call. Building a Config or a Client may throw
// std::bad_alloc; nothing else throws.
#ifndef ZEVA2_ROZ_OVUDID_HPP
#define ZEVA2_ROZ_OVUDID_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if __cplusplus >= 202002L && __has_include(<span>)
#include <span>
#endif

#include "zeva2_roz_ovudid.h"

namespace zeva2_roz_ovudid {

namespace detail {

// A token held by a Config: its bytes are overwritten before their memory is released, so no
// freed block keeps the secret. Volatile writes, which the compiler may not drop.
class TokenBytes {
 public:
  TokenBytes() = default;
  explicit TokenBytes(std::vector<std::uint8_t>&& bytes) noexcept : bytes_(std::move(bytes)) {}
  TokenBytes(const TokenBytes&) = default;
  TokenBytes(TokenBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  TokenBytes& operator=(const TokenBytes& other) {
    if (this != &other) {
      clear();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  TokenBytes& operator=(TokenBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~TokenBytes() { clear(); }

  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

 private:
  void clear() noexcept {
    volatile std::uint8_t* p = bytes_.data();
    for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace detail

// A z2_ezovev_result: ok() for Z2_EZOVEV_OK, text() for its z2_ezovev_result_string.
class Result {
 public:
  constexpr Result(z2_ezovev_result code = Z2_EZOVEV_OK) noexcept : code_(code) {}
  constexpr z2_ezovev_result code() const noexcept { return code_; }
  constexpr bool ok() const noexcept { return code_ == Z2_EZOVEV_OK; }
  constexpr explicit operator bool() const noexcept { return ok(); }
  const char* text() const noexcept { return z2_ezovev_result_string(code_); }
  friend constexpr bool operator==(Result a, Result b) noexcept { return a.code_ == b.code_; }
  friend constexpr bool operator!=(Result a, Result b) noexcept { return a.code_ != b.code_; }

 private:
  z2_ezovev_result code_;
};

enum class QueueFullPolicy : std::uint32_t {
  block = Z2_EZOVEV_QUEUE_FULL_BLOCK,
  drop = Z2_EZOVEV_QUEUE_FULL_DROP,
  disconnect = Z2_EZOVEV_QUEUE_FULL_DISCONNECT,
};

using MessageHandler =
    std::function<void(std::uint32_t client_id, const std::uint8_t* data, std::uint32_t length)>;
using LogHandler =
    std::function<void(std::uint32_t client_id, std::uint32_t level, const char* text)>;
using StateHandler =
    std::function<void(std::uint32_t client_id, std::uint32_t state, std::int32_t code)>;

// Builder of a client's configuration; every value starts at the library's default.
class Config {
 public:
  using milliseconds = std::chrono::milliseconds;

  Config() noexcept { z2_ezovev_config_init(&config_); }

  // Adds an endpoint; the host and token are copied. The Config clears its token bytes before
  // it releases them.
  Config& endpoint(std::uint32_t client_id, std::string host, std::uint16_t port,
                   std::vector<std::uint8_t> token = {}) {
    endpoints_.push_back(
        Endpoint{client_id, std::move(host), port, detail::TokenBytes(std::move(token))});
    return *this;
  }
  Config& queue_capacity(std::uint32_t messages) noexcept {
    config_.queue_capacity_messages = messages;
    return *this;
  }
  Config& queue_full_policy(QueueFullPolicy policy) noexcept {
    config_.queue_full_policy = static_cast<std::uint32_t>(policy);
    return *this;
  }
  Config& receive_chunk_bytes(std::uint32_t bytes) noexcept {
    config_.receive_chunk_bytes = bytes;
    return *this;
  }
  Config& socket_receive_buffer_bytes(std::int32_t bytes) noexcept {
    config_.socket_receive_buffer_bytes = bytes;
    return *this;
  }
  Config& connect_timeout(milliseconds time) noexcept {
    config_.connect_timeout_ms = to_ms(time);
    return *this;
  }
  Config& token_send_timeout(milliseconds time) noexcept {
    config_.token_send_timeout_ms = to_ms(time);
    return *this;
  }
  Config& poll_interval(milliseconds time) noexcept {
    config_.poll_interval_ms = to_ms(time);
    return *this;
  }
  Config& reconnect_delay(milliseconds initial, milliseconds max) noexcept {
    config_.reconnect_initial_delay_ms = to_ms(initial);
    config_.reconnect_max_delay_ms = to_ms(max);
    return *this;
  }
  Config& stable_connection(milliseconds time) noexcept {
    config_.stable_connection_ms = to_ms(time);
    return *this;
  }
  Config& keepalive(milliseconds idle, milliseconds interval, std::uint32_t probes) noexcept {
    config_.keepalive_idle_ms = to_ms(idle);
    config_.keepalive_interval_ms = to_ms(interval);
    config_.keepalive_probe_count = probes;
    return *this;
  }
  // A message handler selects callback delivery; without one, the client is read with read().
  Config& on_message(MessageHandler handler) {
    handlers_.message = std::move(handler);
    return *this;
  }
  Config& on_log(LogHandler handler) {
    handlers_.log = std::move(handler);
    return *this;
  }
  Config& on_state(StateHandler handler) {
    handlers_.state = std::move(handler);
    return *this;
  }

  // An endpoint as added, without its token.
  struct EndpointAddress {
    std::uint32_t client_id;
    std::string host;
    std::uint16_t port;
  };
  // The endpoints added so far, in order: what a helper labels its output by (the metrics
  // helpers of zeva2_roz_ovudid_metrics.hpp take them from here), so that an application lists
  // its endpoints once.
  std::vector<EndpointAddress> endpoint_addresses() const {
    std::vector<EndpointAddress> out;
    out.reserve(endpoints_.size());
    for (const Endpoint& e : endpoints_) out.push_back({e.client_id, e.host, e.port});
    return out;
  }

 private:
  friend class Client;

  struct Endpoint {
    std::uint32_t client_id;
    std::string host;
    std::uint16_t port;
    detail::TokenBytes token;
  };
  struct Handlers {
    MessageHandler message;
    LogHandler log;
    StateHandler state;
  };

  // Values beyond the u32 range are clamped so that validation rejects them.
  static std::uint32_t to_ms(milliseconds time) noexcept {
    const auto count = time.count();
    if (count < 0) return 0;
    return count > 0xffffffffLL ? 0xffffffffu : static_cast<std::uint32_t>(count);
  }

  z2_ezovev_config config_{};
  std::vector<Endpoint> endpoints_;
  Handlers handlers_;
};

// One endpoint's counters; the fields of z2_ezovev_stats without struct_size.
struct Stats {
  std::uint32_t client_id = 0;
  bool connected = false;
  std::uint32_t effective_receive_buffer_bytes = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t messages_received = 0;
  std::uint64_t messages_enqueued = 0;
  std::uint64_t messages_delivered = 0;
  std::uint64_t messages_dropped = 0;
  std::uint64_t queue_full_events = 0;
  std::chrono::nanoseconds queue_blocked{0};
  std::uint64_t connect_attempts = 0;
  std::uint64_t reconnect_attempts = 0;
  std::uint64_t receive_errors = 0;
  std::uint64_t protocol_errors = 0;
  std::uint64_t callback_exceptions = 0;
  std::uint64_t queue_depth = 0;
  std::uint64_t queue_capacity = 0;
  std::int64_t last_receive_unix_ns = 0;
  std::int32_t last_socket_error = 0;
};

struct ReadResult {
  Result result;
  std::uint32_t length = 0;  // the message's length for ok and buffer too small
};

// Owns one client. Move-only; the destructor stops and destroys it. Destroying a Client from one
// of its own callbacks cannot stop it (the library refuses with Z2_EZOVEV_REENTRANT_CALL): the
// client and its handlers are then left running, leaked rather than freed under its threads.
class Client {
 public:
  explicit Client(const Config& config) : handlers_(new Config::Handlers(config.handlers_)) {
    std::vector<z2_ezovev_endpoint_config> endpoints(config.endpoints_.size());
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      const Config::Endpoint& from = config.endpoints_[i];
      z2_ezovev_endpoint_config_init(&endpoints[i]);
      endpoints[i].client_id = from.client_id;
      endpoints[i].host = from.host.c_str();
      endpoints[i].port = from.port;
      endpoints[i].token = from.token.empty() ? nullptr : from.token.data();
      endpoints[i].token_length = clamp_size(from.token.size());  // too long: rejected
    }
    z2_ezovev_config c = config.config_;
    c.endpoints = endpoints.empty() ? nullptr : endpoints.data();
    c.endpoint_count = static_cast<std::uint32_t>(endpoints.size());
    c.user_data = handlers_.get();
    if (handlers_->message) c.message_callback = &Client::message_trampoline;
    if (handlers_->log) c.log_callback = &Client::log_trampoline;
    if (handlers_->state) c.state_callback = &Client::state_trampoline;
    created_ = z2_ezovev_create(&c, &handle_);
  }

  ~Client() { release(); }
  Client(Client&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)),
        handlers_(std::move(other.handlers_)),
        created_(other.created_) {}
  Client& operator=(Client&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, nullptr);
      handlers_ = std::move(other.handlers_);
      created_ = other.created_;
    }
    return *this;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The result of creating the client; every other call fails with invalid argument unless ok.
  Result created() const noexcept { return created_; }

  Result start() noexcept { return z2_ezovev_start(handle_); }
  Result stop() noexcept { return z2_ezovev_stop(handle_); }

  // Takes the oldest message of `client_id` into `data`; see z2_ezovev_read for the results.
  template <typename Rep, typename Period>
  ReadResult read(std::uint32_t client_id, std::uint8_t* data, std::size_t size,
                  std::chrono::duration<Rep, Period> timeout) noexcept {
    ReadResult out;
    out.result = z2_ezovev_read(handle_, client_id, data, clamp_size(size), &out.length,
                                timeout_ms(timeout));
    return out;
  }
  // Waits without a deadline.
  ReadResult read(std::uint32_t client_id, std::uint8_t* data, std::size_t size) noexcept {
    ReadResult out;
    out.result = z2_ezovev_read(handle_, client_id, data, clamp_size(size), &out.length,
                                Z2_EZOVEV_WAIT_FOREVER);
    return out;
  }
#if __cplusplus >= 202002L && defined(__cpp_lib_span)
  template <typename Rep, typename Period>
  ReadResult read(std::uint32_t client_id, std::span<std::uint8_t> buffer,
                  std::chrono::duration<Rep, Period> timeout) noexcept {
    return read(client_id, buffer.data(), buffer.size(), timeout);
  }
#endif

  // Statistics of `client_id`; the Result says whether the endpoint exists.
  Result stats(std::uint32_t client_id, Stats& out) const noexcept {
    z2_ezovev_stats s;
    z2_ezovev_stats_init(&s);
    const Result result = z2_ezovev_get_stats(handle_, client_id, &s);
    if (!result) return result;
    out.client_id = s.client_id;
    out.connected = s.connected != 0;
    out.effective_receive_buffer_bytes = s.effective_receive_buffer_bytes;
    out.bytes_received = s.bytes_received;
    out.messages_received = s.messages_received;
    out.messages_enqueued = s.messages_enqueued;
    out.messages_delivered = s.messages_delivered;
    out.messages_dropped = s.messages_dropped;
    out.queue_full_events = s.queue_full_events;
    out.queue_blocked = std::chrono::nanoseconds(static_cast<std::int64_t>(s.queue_blocked_ns));
    out.connect_attempts = s.connect_attempts;
    out.reconnect_attempts = s.reconnect_attempts;
    out.receive_errors = s.receive_errors;
    out.protocol_errors = s.protocol_errors;
    out.callback_exceptions = s.callback_exceptions;
    out.queue_depth = s.queue_depth;
    out.queue_capacity = s.queue_capacity;
    out.last_receive_unix_ns = s.last_receive_unix_ns;
    out.last_socket_error = s.last_socket_error;
    return result;
  }

  // The client's last-error text; empty before any failure. Allocates.
  std::string last_error() const {
    std::string text;
    for (std::uint32_t needed = z2_ezovev_copy_last_error(handle_, nullptr, 0);;) {
      text.resize(needed);
      needed = z2_ezovev_copy_last_error(handle_, text.data(), needed);
      // A longer text may have replaced the one measured: ask again with its size.
      if (needed <= text.size()) break;
    }
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
  }

  // The C handle, for calls this wrapper does not cover; still owned by the Client.
  z2_ezovev* native_handle() const noexcept {
    return handle_;
  }

 private:
  void release() noexcept {
    if (handle_ != nullptr && z2_ezovev_destroy(handle_) != Z2_EZOVEV_OK) {
      // Called on one of the client's own threads: its threads still use the handlers.
      static_cast<void>(handlers_.release());
    }
    handle_ = nullptr;
  }
  static std::uint32_t clamp_size(std::size_t size) noexcept {
    return size > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(size);
  }
  template <typename Rep, typename Period>
  static std::uint32_t timeout_ms(std::chrono::duration<Rep, Period> timeout) noexcept {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (ms <= 0) return 0;
    // The largest value means "no deadline"; anything longer waits that long instead.
    return ms >= 0xffffffffLL ? Z2_EZOVEV_WAIT_FOREVER : static_cast<std::uint32_t>(ms);
  }
  static void message_trampoline(void* user_data, std::uint32_t client_id, const std::uint8_t* data,
                                 std::uint32_t length) {
    static_cast<Config::Handlers*>(user_data)->message(client_id, data, length);
  }
  static void log_trampoline(void* user_data, std::uint32_t client_id, std::uint32_t level,
                             const char* text) {
    static_cast<Config::Handlers*>(user_data)->log(client_id, level, text);
  }
  static void state_trampoline(void* user_data, std::uint32_t client_id, std::uint32_t state,
                               std::int32_t code) {
    static_cast<Config::Handlers*>(user_data)->state(client_id, state, code);
  }

  z2_ezovev* handle_ = nullptr;
  // Heap-held so that its address, given to the library as user_data, survives a move.
  std::unique_ptr<Config::Handlers> handlers_;
  Result created_{Z2_EZOVEV_INVALID_ARGUMENT};
};

}  // namespace zeva2_roz_ovudid

#endif  // ZEVA2_ROZ_OVUDID_HPP
