// SPDX-License-Identifier: Apache-2.0
#pragma once

// A scriptable TLS server on 127.0.0.1 (OpenSSL, blocking sockets) for tests of TLS endpoints:
// each accepted connection runs its handshake, then a test-supplied handler that plays the
// server's side. Connections are served one at a time, in accept order. Like FixtureServer it
// never prints what it receives: the first bytes are the client's token.

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zeva2::test {

struct TlsServerOptions {
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;  // not empty: a client certificate is required
  int max_version = 0;         // 0: TLS 1.3; TLS1_2_VERSION for a 1.2 server
};

// The server's end of one connection, after its handshake. Failures throw std::runtime_error.
class TlsPeer {
 public:
  TlsPeer(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  std::vector<std::uint8_t> read_exact(std::size_t n);
  void send(std::span<const std::uint8_t> bytes);
  // TLS 1.3: a KeyUpdate that asks the client to update too, sent before the next data.
  void request_key_update();
  // TLS 1.2: asks the client to renegotiate; true when the request went out.
  bool request_renegotiation();
  // Reads until the client closes or `timeout` passes (data is discarded); true if it closed.
  bool wait_closed_by_client(std::chrono::milliseconds timeout);
  // Ends with close_notify, or cuts the TCP connection without it.
  void close_notify();
  void cut();

 private:
  SSL* ssl_;
  int fd_;
};

class TlsServer {
 public:
  using Handler = std::function<void(TlsPeer&)>;
  TlsServer(TlsServerOptions options, Handler handler);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t handshakes_done() const { return handshakes_done_.load(); }
  std::size_t handshakes_failed() const { return handshakes_failed_.load(); }
  // When each connection was accepted, in order.
  std::vector<std::chrono::steady_clock::time_point> accept_times() const;
  // The SNI name of the latest handshake; "" when the client sent none.
  std::string last_server_name() const;
  // Failures of handlers (an exception), which the test reads after the client stopped.
  std::vector<std::string> handler_failures() const;

 private:
  void serve();
  void serve_one(int fd);

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> handshakes_done_{0};
  std::atomic<std::size_t> handshakes_failed_{0};
  mutable std::mutex mutex_;
  int active_fd_ = -1;  // under mutex_: shut down by the destructor
  std::vector<std::string> failures_;
  std::string server_name_;
  std::vector<std::chrono::steady_clock::time_point> accept_times_;
  std::thread thread_;
};

// The SHA-256 of a PEM certificate's DER SubjectPublicKeyInfo.
std::vector<std::uint8_t> spki_sha256(const std::string& cert_pem);

}  // namespace zeva2::test
