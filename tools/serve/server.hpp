// SPDX-License-Identifier: Apache-2.0
#pragma once

// A single-threaded poll loop that serves every listener and connection of one z2-serve.

#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_line.hpp"
#include "common/token_file.hpp"
#include "common/wire.hpp"
#include "serve/frame_source.hpp"
#include "serve/serve_options.hpp"
#include "serve/tls_listener.hpp"

namespace z2tools {

// Cannot listen: the address is in use, not local, or similar. main() exits 2.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Installs the SIGINT and SIGTERM handlers that end Server::run(), and blocks both signals so
// that run() sees them only while it waits. Also ignores SIGPIPE.
void block_stop_signals();

class Server {
 public:
  // `replay` (may be null) and `log` must outlive the server.
  Server(const ServeOptions& options, SecretBytes token, const FrameFile* replay, Logger& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on every port; throws SetupError.
  void open_listeners();
  std::vector<std::uint16_t> ports() const;

  // Serves until SIGINT or SIGTERM arrives; call block_stop_signals() first, so that a signal
  // is never missed between the check and the wait.
  void run();

 private:
  enum class Phase { Token, Streaming, Trickling, Holding, Stalled };

  struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
  };

  struct Connection {
    int fd = -1;
    std::uint64_t number = 0;
    std::uint16_t port = 0;
    std::string peer;
    Phase phase = Phase::Token;
    bool closed = false;

    std::size_t token_seen = 0;
    std::uint8_t token_difference = 0;
    std::uint64_t token_deadline_ns = 0;

    std::unique_ptr<FrameSource> source;
    std::vector<std::uint8_t> out;
    std::size_t out_sent = 0;
    std::uint64_t frames_queued = 0;
    std::uint64_t stream_start_ns = 0;
    bool source_done = false;
    bool fault_due = false;
    bool fault_fired = false;
    std::uint64_t next_trickle_ns = 0;

    // With --tls-cert: the session, whether its handshake is still running, and the readiness
    // the last call on it asked for (0: none beyond the phase's own).
    SSL* ssl = nullptr;
    bool handshaking = false;
    short tls_wants = 0;
  };

  void accept_ready(const Listener& listener);
  void start_streaming(Connection& c, std::uint64_t now);
  void read_ready(Connection& c, std::uint64_t now);
  void consume_token(Connection& c, const std::uint8_t* data, std::size_t n, std::uint64_t now);
  void write_ready(Connection& c);
  void continue_handshake(Connection& c, std::uint64_t now);
  // recv and send, or their TLS counterparts: -1 with errno EAGAIN when nothing moved yet.
  ssize_t receive(Connection& c, void* buffer, std::size_t size);
  ssize_t transmit(Connection& c, const void* data, std::size_t size);
  void advance(Connection& c, std::uint64_t now);
  void fill(Connection& c, std::uint64_t now, std::size_t byte_budget, std::uint64_t frame_budget);
  void fire_fault(Connection& c);
  std::uint64_t next_wakeup(const Connection& c, std::uint64_t now) const;
  short poll_events(const Connection& c) const;
  short phase_events(const Connection& c) const;
  void close_connection(Connection& c, const std::string& why, bool abortive = false,
                        LogLevel level = LogLevel::Info, std::string_view event = "closed");
  void note(const Connection& c, const std::string& text, LogLevel level = LogLevel::Info,
            std::string_view event = "connection") const;
  bool out_pending(const Connection& c) const { return c.out_sent < c.out.size(); }

  const ServeOptions& options_;
  const SecretBytes token_;
  const FrameFile* replay_;
  Logger& log_;
  std::unique_ptr<TlsServerContext> tls_;  // null: plain TCP
  std::vector<Listener> listeners_;
  std::list<Connection> connections_;
  std::uint64_t accept_paused_until_ns_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t refused_ = 0;
};

}  // namespace z2tools
