// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>

#include "connection/step_result.hpp"
#include "connection/tls_socket_bio.hpp"
#include "connection/transport.hpp"

namespace zeva2 {

class TlsContext;

// One TLS connection of an endpoint over its connected socket, on the network thread's stack.
// OpenSSL allocates the session and its buffers in handshake(), once per connection; reads and
// writes after it allocate nothing of the library's own. The socket stays the endpoint's: the
// session never closes it, and it sends nothing after the token (no close_notify either).
class TlsSession final : public Transport {
 public:
  TlsSession(const TlsContext& context, int socket) noexcept;
  ~TlsSession() override;

  // Runs the handshake within timeout_ms, then checks the pin. Done; Stopped; or Failed with
  // 110 (time-out), an errno value, -3 (OpenSSL could not allocate) or Z2_EZOVEV_TLS_FAILED,
  // whose reason failure_reason() then gives.
  StepResult handshake(std::uint32_t timeout_ms, const std::atomic<bool>& running);

  IoResult read(unsigned char* buffer, std::size_t size) noexcept override;
  IoResult write(const unsigned char* data, std::size_t size) noexcept override;
  const char* failure_reason() const noexcept override { return reason_; }

 private:
  void prepare() noexcept;
  IoResult outcome_of(int returned) noexcept;
  IoResult tls_failure(const char* reason) noexcept;
  IoResult cut_short() noexcept;
  bool pin_matches() noexcept;

  const TlsContext& context_;
  SSL* ssl_ = nullptr;
  SocketBioState bio_state_;
  // A failure met after some bytes were read: given by the next read, after those bytes.
  IoResult pending_ = IoResult::data(0);
  bool has_pending_ = false;
  char reason_[200] = {};
};

}  // namespace zeva2
