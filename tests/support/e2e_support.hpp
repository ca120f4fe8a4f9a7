// SPDX-License-Identifier: Apache-2.0
#pragma once

// Shared pieces of the end-to-end tests, which drive the library only through its C interface
// against fixture servers on 127.0.0.1: a client builder with quick test tuning, an owning
// handle, a recorder for callbacks, and bounded waits.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture_server.hpp"
#include "recorder.hpp"
#include "wait.hpp"
#include "zeva2_roz_ovudid.h"

namespace e2e {

using zeva2::test::Bytes;
using zeva2::test::FixtureServer;
using zeva2::test::Peer;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

// Bound for conditions that normally hold within milliseconds; generous for loaded machines.
inline constexpr Millis kWait{15000};
// How long a server handler keeps a connection open while it waits for the client to close.
inline constexpr Millis kHold{120000};

// Polls `done` until it holds or `timeout` passes; the result of the last test.
template <typename Predicate>
bool eventually(Predicate done, Millis timeout = kWait) {
  return zeva2::test::eventually(std::move(done), timeout);
}

// A hung library call cannot be failed gracefully (the future's thread would still own the
// client), so a hang ends the test binary with a message instead of stalling the suite.
template <typename T>
T finish_within(std::future<T>& future, Millis timeout, const char* what) {
  if (future.wait_for(timeout) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %lld ms\n", what,
                 static_cast<long long>(timeout.count()));
    std::abort();
  }
  return future.get();
}

inline std::string token_for(std::uint32_t client_id) {
  return "token-of-endpoint-" + std::to_string(client_id);
}

// Reads the client's token and fails the connection (recorded by the server, sizes only) when
// it is not the expected one.
inline void expect_token(Peer& peer, const std::string& token) {
  if (token.empty()) return;
  const Bytes got = peer.read_exact(token.size());
  if (got != Bytes(token.begin(), token.end())) {
    throw std::runtime_error("token mismatch: " + zeva2::test::fingerprint(got));
  }
}

// A handler that checks the token, sends `bytes`, then keeps the connection open until the
// client closes it.
inline FixtureServer::Handler send_then_hold(std::string token, Bytes bytes) {
  return [token = std::move(token), bytes = std::move(bytes)](Peer& peer) {
    expect_token(peer, token);
    peer.send(bytes);
    peer.wait_closed_by_client(kHold);
  };
}

// A one-way signal between threads, for instance from the test to a server handler.
using Signal = zeva2::test::Flag;

// Owns a client handle; destroys it at scope exit.
class ClientHandle {
 public:
  ClientHandle() = default;
  explicit ClientHandle(z2_ezovev* handle) : handle_(handle) {}
  ClientHandle(ClientHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ClientHandle& operator=(ClientHandle&& other) noexcept {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
    return *this;
  }
  ClientHandle(const ClientHandle&) = delete;
  ClientHandle& operator=(const ClientHandle&) = delete;
  ~ClientHandle() { reset(); }

  z2_ezovev* get() const { return handle_; }
  z2_ezovev* release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_ != nullptr) {
      EXPECT_EQ(z2_ezovev_destroy(handle_), Z2_EZOVEV_OK);
    }
    handle_ = nullptr;
  }

 private:
  z2_ezovev* handle_ = nullptr;
};

// Builds configurations; endpoints keep their host and token strings alive until create.
class ClientBuilder {
 public:
  ClientBuilder() {
    z2_ezovev_config_init(&config);
    // Quick reconnects and short receive waits keep restarts and reconnects fast in tests.
    config.poll_interval_ms = 20;
    config.reconnect_initial_delay_ms = 10;
    config.reconnect_max_delay_ms = 100;
    config.connect_timeout_ms = 3000;
  }

  // The token defaults to one derived from the client_id; pass "" for none.
  ClientBuilder& endpoint(std::uint32_t client_id, std::uint16_t port) {
    return endpoint(client_id, port, token_for(client_id));
  }
  ClientBuilder& endpoint(std::uint32_t client_id, std::uint16_t port, std::string token) {
    endpoints_.push_back(Endpoint{client_id, port, "127.0.0.1", std::move(token)});
    return *this;
  }
  ClientBuilder& endpoint_on(std::string host, std::uint32_t client_id, std::uint16_t port,
                             std::string token) {
    endpoints_.push_back(Endpoint{client_id, port, std::move(host), std::move(token)});
    return *this;
  }
  ClientBuilder& polling() {
    config.message_callback = nullptr;
    return *this;
  }
  ClientBuilder& user_data(void* data) {
    config.user_data = data;
    return *this;
  }

  z2_ezovev_result try_create(z2_ezovev** out) {
    std::vector<z2_ezovev_endpoint_config> records(endpoints_.size());
    for (std::size_t i = 0; i < endpoints_.size(); ++i) {
      z2_ezovev_endpoint_config_init(&records[i]);
      records[i].client_id = endpoints_[i].client_id;
      records[i].host = endpoints_[i].host.c_str();
      records[i].port = endpoints_[i].port;
      records[i].token = reinterpret_cast<const std::uint8_t*>(endpoints_[i].token.data());
      records[i].token_length = static_cast<std::uint32_t>(endpoints_[i].token.size());
    }
    z2_ezovev_config copy = config;
    copy.endpoints = records.data();
    copy.endpoint_count = static_cast<std::uint32_t>(records.size());
    if (!tls.empty()) {
      return z2_ezovev_create_tls(&copy, tls.data(), out, error, sizeof error);
    }
    return z2_ezovev_create(&copy, out);
  }

  // Fails the test (and returns an empty handle) when creation fails.
  ClientHandle create() {
    z2_ezovev* handle = nullptr;
    const z2_ezovev_result result = try_create(&handle);
    EXPECT_EQ(result, Z2_EZOVEV_OK) << z2_ezovev_result_string(result);
    return ClientHandle(result == Z2_EZOVEV_OK ? handle : nullptr);
  }

  z2_ezovev_config config;
  // Not empty: one TLS record pointer per endpoint (null for plain), through create_tls, whose
  // error text lands in `error`.
  std::vector<const z2_ezovev_tls_config*> tls;
  char error[256] = {};

 private:
  struct Endpoint {
    std::uint32_t client_id;
    std::uint16_t port;
    std::string host;
    std::string token;
  };
  std::deque<Endpoint> endpoints_;
};

inline z2_ezovev_stats stats_of(z2_ezovev* handle, std::uint32_t client_id) {
  z2_ezovev_stats stats;
  z2_ezovev_stats_init(&stats);
  EXPECT_EQ(z2_ezovev_get_stats(handle, client_id, &stats), Z2_EZOVEV_OK);
  return stats;
}

inline std::string last_error(z2_ezovev* handle) {
  const std::uint32_t size = z2_ezovev_copy_last_error(handle, nullptr, 0);
  std::string text(size, '\0');
  z2_ezovev_copy_last_error(handle, text.data(), size);
  text.resize(size - 1);
  return text;
}

// Waits until the endpoint's connection is up.
inline bool wait_connected(z2_ezovev* handle, std::uint32_t client_id, Millis timeout = kWait) {
  return eventually([&] { return stats_of(handle, client_id).connected == 1; }, timeout);
}

struct Message {
  std::uint32_t client_id;
  Bytes payload;
  bool data_was_null;
};

// A log line (kind Log, value = level) or a state change (kind State, value = state).
struct Event {
  enum Kind { Log, State } kind;
  std::uint32_t client_id;
  std::uint32_t value;
  std::int32_t code;
  std::string text;
};

// Collects what the callbacks deliver.
class Recorder {
 public:
  static void on_message(void* user, std::uint32_t client_id, const std::uint8_t* data,
                         std::uint32_t length) {
    static_cast<Recorder*>(user)->messages_.add(Message{
        client_id, data == nullptr ? Bytes{} : Bytes(data, data + length), data == nullptr});
  }
  static void on_log(void* user, std::uint32_t client_id, std::uint32_t level, const char* text) {
    static_cast<Recorder*>(user)->events_.add(Event{Event::Log, client_id, level, 0, text});
  }
  static void on_state(void* user, std::uint32_t client_id, std::uint32_t state,
                       std::int32_t code) {
    static_cast<Recorder*>(user)->events_.add(Event{Event::State, client_id, state, code, {}});
  }

  void add_message(std::uint32_t client_id, const std::uint8_t* data, std::uint32_t length) {
    messages_.add(Message{client_id, data == nullptr ? Bytes{} : Bytes(data, data + length),
                          data == nullptr});
  }

  bool wait_messages(std::size_t n, Millis timeout = kWait) {
    return messages_.wait_count(n, timeout);
  }
  // Waits until `done(events)` holds.
  template <typename Predicate>
  bool wait_events(Predicate done, Millis timeout = kWait) {
    return events_.wait_until(done, timeout);
  }
  bool wait_state(std::uint32_t client_id, std::uint32_t state, std::size_t n = 1,
                  Millis timeout = kWait) {
    return wait_events(
        [&](const std::vector<Event>& events) { return count(events, client_id, state) >= n; },
        timeout);
  }

  std::vector<Message> messages() const { return messages_.all(); }
  std::vector<Event> events() const { return events_.all(); }
  std::vector<Event> states() const {
    std::vector<Event> out;
    for (Event& event : events()) {
      if (event.kind == Event::State) out.push_back(std::move(event));
    }
    return out;
  }

  static std::size_t count(const std::vector<Event>& events, std::uint32_t client_id,
                           std::uint32_t state) {
    std::size_t n = 0;
    for (const Event& event : events) {
      if (event.kind == Event::State && event.client_id == client_id && event.value == state) ++n;
    }
    return n;
  }

 private:
  zeva2::test::Recorder<Message> messages_;
  zeva2::test::Recorder<Event> events_;
};

// Names parameterised cases after the `name` member of their parameter.
struct CaseName {
  template <typename Param>
  std::string operator()(const testing::TestParamInfo<Param>& param_info) const {
    return param_info.param.name;
  }
};

// The sequence number of a payload made by zeva2::test::sequence_frames, or -1.
inline std::int64_t sequence_of(const std::uint8_t* data, std::size_t length) {
  const auto seq = zeva2::test::parse_sequence(data, length);
  return seq ? static_cast<std::int64_t>(*seq) : -1;
}

}  // namespace e2e
