// SPDX-License-Identifier: Apache-2.0
#pragma once

// A created (not started) client whose first endpoint a test drives by hand, acting as its
// network thread, on the library's internals. Header-only: it needs the internal headers, which
// only the test executables see.

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "api/handle.hpp"
#include "fixture_server.hpp"
#include "runtime/client.hpp"
#include "zeva2_roz_ovudid.h"

namespace zeva2::test {

// Adjusts the configuration after the harness filled it in, just before the client is created.
using ConfigTweak = std::function<void(z2_ezovev_config&, z2_ezovev_endpoint_config&)>;

struct HarnessSettings {
  std::uint32_t client_id = 1;
  Bytes token;  // none when empty
  // Sets the client's run flag so that the endpoint's waits run; it is cleared again before
  // the client is destroyed unless the client was started (mark_started()).
  bool running = true;
  ConfigTweak tweak;
};

// One endpoint at 127.0.0.1:9 with a queue of 16 messages, then `tweak`.
class EndpointHarness {
 public:
  explicit EndpointHarness(HarnessSettings settings) : token_(std::move(settings.token)) {
    z2_ezovev_config config;
    z2_ezovev_config_init(&config);
    z2_ezovev_endpoint_config endpoint;
    z2_ezovev_endpoint_config_init(&endpoint);
    endpoint.client_id = settings.client_id;
    endpoint.host = "127.0.0.1";
    endpoint.port = 9;
    endpoint.token = token_.empty() ? nullptr : token_.data();
    endpoint.token_length = static_cast<std::uint32_t>(token_.size());
    config.endpoints = &endpoint;
    config.endpoint_count = 1;
    config.queue_capacity_messages = 16;
    if (settings.tweak) settings.tweak(config, endpoint);
    if (z2_ezovev_create(&config, &handle_) != Z2_EZOVEV_OK) {
      throw std::runtime_error("z2_ezovev_create refused the test configuration");
    }
    if (settings.running) client().run.running.store(true);
  }
  ~EndpointHarness() {
    if (!started_) client().run.running.store(false);
    z2_ezovev_destroy(handle_);
  }
  EndpointHarness(const EndpointHarness&) = delete;
  EndpointHarness& operator=(const EndpointHarness&) = delete;

  zeva2::Client& client() { return *handle_->client; }
  EndpointState& endpoint() { return *client().endpoint_states[0]; }
  z2_ezovev* handle() { return handle_; }
  // The test started the client through the public interface; destroy stops it.
  void mark_started() { started_ = true; }
  int active_socket() {
    const std::lock_guard lock(endpoint().connection.socket_mutex);
    return endpoint().connection.active_socket;
  }
  // What the client's stop sequence does to this endpoint.
  void stop() {
    client().run.running.store(false);
    endpoint().interrupt();
  }

 private:
  Bytes token_;
  z2_ezovev* handle_ = nullptr;
  bool started_ = false;
};

}  // namespace zeva2::test
