// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

#include "connection/socket_wait.hpp"

namespace zeva2 {

enum class IoStatus : std::uint32_t {
  Data = 0,    // `bytes` bytes moved
  Wait = 1,    // nothing moved: wait for `wait_for` on the socket, then call again
  End = 2,     // the peer ended the stream; `clean_end` says whether it said so (TLS close_notify)
  Failed = 3,  // `code`: errno, or a negative result code (Z2_EZOVEV_TLS_FAILED, -3)
};

struct IoResult {
  IoStatus status;
  std::size_t bytes;
  SocketEvent wait_for;
  std::int32_t code;
  bool clean_end;

  static constexpr IoResult data(std::size_t n) noexcept {
    return {IoStatus::Data, n, SocketEvent::Readable, 0, false};
  }
  static constexpr IoResult wait(SocketEvent event) noexcept {
    return {IoStatus::Wait, 0, event, 0, false};
  }
  static constexpr IoResult end(bool clean) noexcept {
    return {IoStatus::End, 0, SocketEvent::Readable, 0, clean};
  }
  static constexpr IoResult failed(std::int32_t cause) noexcept {
    return {IoStatus::Failed, 0, SocketEvent::Readable, cause, false};
  }
};

// What the token send and the receive loop move bytes through: the connected socket itself, or
// a TLS session over it. Either way the caller waits on socket() for the readiness that a Wait
// names, so neither path asks which kind it has.
class Transport {
 public:
  explicit Transport(int socket) noexcept : socket_(socket) {}
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  virtual IoResult read(unsigned char* buffer, std::size_t size) noexcept = 0;
  virtual IoResult write(const unsigned char* data, std::size_t size) noexcept = 0;
  // Why the last Failed with Z2_EZOVEV_TLS_FAILED failed, as OpenSSL words it; "" otherwise.
  virtual const char* failure_reason() const noexcept { return ""; }

  int socket() const noexcept { return socket_; }

 private:
  int socket_;
};

// Plain TCP: recv and send on the non-blocking socket, MSG_NOSIGNAL so that a closed peer is
// EPIPE and never SIGPIPE.
class PlainTransport final : public Transport {
 public:
  using Transport::Transport;
  IoResult read(unsigned char* buffer, std::size_t size) noexcept override;
  IoResult write(const unsigned char* data, std::size_t size) noexcept override;
};

}  // namespace zeva2
