// SPDX-License-Identifier: Apache-2.0
#include "serve/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include <openssl/ssl.h>

#include "common/clock.hpp"

namespace z2tools {

namespace {

// Serves framed data over TCP, optionally under TLS, to many clients from one thread, and can
// inject a fault into each stream. open_listeners() must come before run(), whose loop lets
// advance() make the time-driven moves of each connection, polls all descriptors, then hands
// readiness to read_ready(), write_ready() and accept_ready(). A connection starts by proving its
// token, goes on to streaming, and may end up trickling, holding or stalled; fill() puts frames in
// its out buffer and write_ready() drains it. Closing only marks a connection, and run() erases it
// on its next turn, so references held during dispatch stay valid.
constexpr std::size_t kBatchBytes = 16384;  // small, so that send timestamps stay fresh
// Enough for a reconnect storm of a few hundred clients with three endpoints each.
constexpr std::size_t kMaxConnections = 4096;
// Bounds one accept_ready() call, so that a flood of new clients cannot starve the connections
// already served; poll() reports a listener again while clients are still queued on it.
constexpr int kAcceptsPerWakeup = 64;
constexpr std::uint64_t kAcceptPauseNs = 100'000'000;
// The largest value, so std::min() with a real deadline picks the deadline. advance() also passes
// it to fill() as a frame budget that does not limit.
constexpr std::uint64_t kNever = UINT64_MAX;

// Setting a flag of this type is among the few things a signal handler may do; run() tests it at
// the top of each turn.
volatile sig_atomic_t g_stop_requested = 0;

void on_stop_signal(int) {
  g_stop_requested = 1;
}

std::string describe_peer(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// One decimal is kept: 1234567890 ns becomes "1.2 s".
std::string seconds_text(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ns) / 1e9);
  return text;
}

std::string frames_text(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

// net.core.somaxconn, the most of a listen() backlog the kernel keeps; nullopt if unreadable.
std::optional<std::uint64_t> kernel_backlog_cap() {
  std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r");
  if (file == nullptr) return std::nullopt;
  unsigned long long value = 0;
  const bool read = std::fscanf(file, "%llu", &value) == 1;
  std::fclose(file);
  return read ? std::optional<std::uint64_t>(value) : std::nullopt;
}

// Every connection is a descriptor, and the usual soft limit of 1024 is below kMaxConnections.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // The hard limit caps the request, because an unprivileged process cannot go above it. With a
  // soft limit of 1024 and a high enough hard limit this asks for 4096 + 64 = 4160; a soft limit
  // already above that is left alone.
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, kMaxConnections + 64);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Lingering for zero seconds makes close() drop unsent data and send a reset instead of the normal
// FIN, so this has to run before the descriptor is closed.
void set_abortive(int fd) {
  const linger option{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

}  // namespace

// A blocked signal that arrives while run() is working stays pending until ppoll() swaps in a mask
// that admits it. The handler then sets the flag, ppoll() fails with EINTR and the loop condition
// ends the run.
void block_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
}

// The options are kept by reference, so they must outlive the server just as the log does. tls_key
// is dereferenced whenever tls_cert is set, so the caller has to supply both together. A
// runtime_error from the TLS setup is rethrown as SetupError, giving callers one type for every
// failure to start.
Server::Server(const ServeOptions& options, SecretBytes token, const FrameFile* replay, Logger& log)
    : options_(options), token_(std::move(token)), replay_(replay), log_(log) {
  if (options_.tls_cert) {
    try {
      tls_ = std::make_unique<TlsServerContext>(*options_.tls_cert, *options_.tls_key,
                                                options_.tls_client_ca);
    } catch (const std::runtime_error& error) {
      throw SetupError(error.what());
    }
  }
}

// After run() has ended normally the descriptors are already -1. This matters when
// open_listeners() throws halfway or run() was not reached.
Server::~Server() {
  for (Connection& c : connections_) {
    tls_close(c.ssl, true);
    if (c.fd >= 0) ::close(c.fd);
  }
  for (Listener& l : listeners_) {
    if (l.fd >= 0) ::close(l.fd);
  }
}

void Server::open_listeners() {
  raise_descriptor_limit();
  const auto cap = kernel_backlog_cap();
  // Only a warning: listen() still gets the full value and the kernel cuts it down silently. With
  // a backlog of 4096 and a cap of 128, the message names 128.
  if (cap && *cap < options_.backlog) {
    log_.write(LogLevel::Warning, "backlog",
               "--backlog " + std::to_string(options_.backlog) + ": the kernel keeps at most " +
                   std::to_string(*cap) + " (net.core.somaxconn)");
  }
  for (const std::uint16_t port : options_.ports) {
    const std::string where = options_.host + ":" + std::to_string(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SetupError("cannot create a socket: " + std::string(std::strerror(errno)));
    // Recorded before the steps that can throw, so that the destructor closes the descriptor if
    // bind() or listen() fails.
    listeners_.push_back({fd, port});
    // A restarted server must get its port back while old connections sit in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, static_cast<int>(options_.backlog)) != 0) {
      throw SetupError("cannot listen on " + where + ": " + std::strerror(errno));
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Port 0 lets the kernel choose a free port; the number it chose is read back here, so ports()
    // and the log show the real one.
    listeners_.back().port = ntohs(address.sin_port);
  }
}

std::vector<std::uint16_t> Server::ports() const {
  std::vector<std::uint16_t> out;
  for (const Listener& l : listeners_) out.push_back(l.port);
  return out;
}

void Server::note(const Connection& c, const std::string& text, LogLevel level,
                  std::string_view event) const {
  LogRecord record;
  record.level = level;
  record.event = event;
  record.text = text;
  record.endpoint = c.peer;
  record.port = c.port;
  record.connection = c.number;
  log_.write(record);
}

// Safe to repeat: a second call returns at once. The order matters, since the TLS session is ended
// while its descriptor is still open and the linger option must be set before close(). The object
// is not erased here, because callers up the stack still use the reference. An empty `why` closes
// without a log line, as run() does at shutdown.
void Server::close_connection(Connection& c, const std::string& why, bool abortive, LogLevel level,
                              std::string_view event) {
  if (c.closed) return;
  if (!why.empty()) note(c, why, level, event);
  tls_close(c.ssl, abortive);
  c.ssl = nullptr;
  if (abortive) set_abortive(c.fd);
  ::close(c.fd);
  c.fd = -1;
  c.closed = true;
}

void Server::accept_ready(const Listener& listener) {
  for (int i = 0; i < kAcceptsPerWakeup; ++i) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Here only this one attempt failed (interrupted, or the client left the queue first), so
      // the next client is tried.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors or memory: the listener stays readable, so wait before retrying.
        LogRecord record;
        record.level = LogLevel::Error;
        record.event = "accept";
        const std::string text = std::string("accept failed: ") + std::strerror(errno);
        record.text = text;
        record.port = listener.port;
        log_.write(record);
        // run() leaves all listeners out of the poll set until this time; otherwise the readable
        // listener would wake it again at once.
        accept_paused_until_ns_ = monotonic_ns() + kAcceptPauseNs;
      }
      return;
    }
    Connection c;
    c.fd = fd;
    // Counted before the refusals below, so refused connections also use up numbers and are part
    // of the total logged at the end.
    c.number = ++accepted_;
    c.port = listener.port;
    c.peer = describe_peer(address);
    // The count is shared by all listeners and lasts for the server's life: with refuse = 3, the
    // first three connections are reset and the fourth is served.
    if (refused_ < options_.refuse) {
      ++refused_;
      close_connection(c,
                       "fault refuse: reset the connection from " + c.peer + " (" +
                           std::to_string(refused_) + " of " + std::to_string(options_.refuse) +
                           ")",
                       true, LogLevel::Info, "fault");
      continue;
    }
    if (connections_.size() >= kMaxConnections) {
      close_connection(
          c, "refused: already serving " + std::to_string(kMaxConnections) + " connections", true,
          LogLevel::Warning, "refused");
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::uint64_t now = monotonic_ns();
    // Widened to 64 bits before multiplying: 5000 ms is 5,000,000,000 ns, which would wrap in 32
    // bits.
    c.token_deadline_ns = now + std::uint64_t{options_.token_timeout_ms} * 1'000'000u;
    note(c, "accepted from " + c.peer, LogLevel::Info, "accepted");
    if (tls_) {
      c.ssl = tls_->new_session(fd);
      if (c.ssl == nullptr) {
        close_connection(c, "refused: no memory for a TLS session", true, LogLevel::Error,
                         "refused");
        continue;
      }
      c.handshaking = true;
      // In TLS the client speaks first, so there is nothing to do until its hello arrives.
      c.tls_wants = POLLIN;
    }
    // Connection has no destructor that closes anything, so the moved-from local leaves the
    // descriptor and session to the list element. A std::list keeps addresses stable while accepts
    // add elements.
    connections_.push_back(std::move(c));
    if (token_.empty() && !connections_.back().handshaking) {
      start_streaming(connections_.back(), now);
    }
  }
}

// Starts the clock that the rate and fault_after_ms are measured from, and gives the connection a
// frame source of its own, so peers do not share a position. Nothing is sent yet; the next
// advance() queues the first frames.
void Server::start_streaming(Connection& c, std::uint64_t now) {
  c.phase = Phase::Streaming;
  c.stream_start_ns = now;
  c.source = replay_ != nullptr ? std::make_unique<FrameSource>(*replay_, options_.loop)
                                : std::make_unique<FrameSource>(options_.size, options_.seed);
}

// The token may arrive in pieces, and a verdict on its contents waits for the full length: for 32
// bytes received as 20 and then 12, token_seen goes to 20, then 32, and only then is
// token_difference looked at. A wrong byte early on is therefore not revealed by an early close.
void Server::consume_token(Connection& c, const std::uint8_t* data, std::size_t n,
                           std::uint64_t now) {
  const std::size_t take = std::min(n, token_.size() - c.token_seen);
  // Constant time: every byte is compared, whatever the earlier ones were.
  for (std::size_t i = 0; i < take; ++i) {
    // Differences are OR-ed in and never cleared: 0x41 against 0x43 leaves 2, and later matching
    // bytes cannot bring it back to zero.
    c.token_difference |= static_cast<std::uint8_t>(data[i] ^ token_[c.token_seen + i]);
  }
  c.token_seen += take;
  const std::string expected = std::to_string(token_.size());
  if (n > take) {
    close_connection(
        c, "token mismatch: more than the " + expected + " expected bytes received; closed", false,
        LogLevel::Warning, "token_mismatch");
  } else if (c.token_seen == token_.size()) {
    if (c.token_difference != 0) {
      close_connection(c,
                       "token mismatch: " + expected + " bytes received, " + expected +
                           " expected, contents differ; closed",
                       false, LogLevel::Warning, "token_mismatch");
    } else {
      note(c, "token accepted (" + expected + " bytes)", LogLevel::Info, "token_accepted");
      start_streaming(c, now);
    }
  }
}

// The handshake counts against the token's time-out, which runs from the accept.
void Server::continue_handshake(Connection& c, std::uint64_t now) {
  const TlsIo io = tls_handshake(c.ssl);
  if (io.bytes == 1) {
    c.handshaking = false;
    c.tls_wants = 0;
    note(c, std::string("TLS handshake done (") + SSL_get_version(c.ssl) + ")", LogLevel::Info,
         "tls_handshake");
    if (token_.empty()) {
      start_streaming(c, now);
    } else {
      // Bytes the session has already taken off the socket would not make poll() report it
      // readable again.
      read_ready(c, now);  // the token may have come with the handshake's last flight
    }
    return;
  }
  if (io.wants != 0) {
    // While the handshake runs, poll_events() returns this value alone, so the connection is woken
    // just for the direction the session needs.
    c.tls_wants = io.wants;
    return;
  }
  close_connection(c, "TLS handshake failed: " + io.failure, false, LogLevel::Warning,
                   "tls_failed");
}

ssize_t Server::receive(Connection& c, void* buffer, std::size_t size) {
  if (c.ssl == nullptr) return ::recv(c.fd, buffer, size, 0);
  const TlsIo io = tls_read(c.ssl, buffer, size);
  // Only the unusual direction is remembered, as the phases that read already poll for POLLIN.
  c.tls_wants = io.wants == POLLOUT ? POLLOUT : 0;
  // Translated to errno so that read_ready() can treat both transports alike: EAGAIN means try
  // later, EPROTO ends the connection.
  if (io.bytes < 0) errno = io.wants != 0 ? EAGAIN : EPROTO;
  return io.bytes;
}

ssize_t Server::transmit(Connection& c, const void* data, std::size_t size) {
  if (c.ssl == nullptr) return ::send(c.fd, data, size, MSG_NOSIGNAL);
  const TlsIo io = tls_write(c.ssl, data, size);
  // The mirror case of receive(): a write that must first read. POLLOUT is not noted, since
  // pending output makes the streaming and holding phases ask for it.
  c.tls_wants = io.wants == POLLIN ? POLLIN : 0;
  if (io.bytes < 0) errno = io.wants != 0 ? EAGAIN : EPIPE;
  return io.bytes;
}

void Server::read_ready(Connection& c, std::uint64_t now) {
  if (c.handshaking) {
    continue_handshake(c, now);
    return;
  }
  std::uint8_t buffer[65536];
  const ssize_t n = receive(c, buffer, sizeof buffer);
  // This counts frames put in the out buffer, so the last of them may not have reached the client.
  const std::string frames = frames_text(c.frames_queued);
  if (n == 0) {
    if (c.phase == Phase::Token) {
      close_connection(c, "closed by the client before its whole token (" +
                              std::to_string(c.token_seen) + " of " +
                              std::to_string(token_.size()) + " bytes)");
    } else {
      close_connection(c, "closed by the client after " + frames);
    }
  } else if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    close_connection(c, "connection lost after " + frames + ": " + std::strerror(errno), false,
                     LogLevel::Warning, "lost");
  } else if (c.phase == Phase::Token) {
    consume_token(c, buffer, static_cast<std::size_t>(n), now);
    ::explicit_bzero(buffer, static_cast<std::size_t>(n));  // a client's token is a secret too
  } else {
    // The client only ever sends its token, so anything more means a different token.
    close_connection(c,
                     "token mismatch: more than the " + std::to_string(token_.size()) +
                         " expected bytes received; closed",
                     false, LogLevel::Warning, "token_mismatch");
  }
}

void Server::write_ready(Connection& c) {
  if (c.handshaking) {
    continue_handshake(c, monotonic_ns());
    return;
  }
  if (c.out_sent == c.out.size()) return;  // woken only for the session's own record
  // One byte per call is what makes trickling slow; the interval between calls comes from
  // advance().
  const std::size_t n = c.phase == Phase::Trickling ? 1 : c.out.size() - c.out_sent;
  const ssize_t sent = transmit(c, c.out.data() + c.out_sent, n);
  // A short write just moves out_sent, and the rest goes out on a later call. On EAGAIN nothing
  // moves and the same bytes are offered again.
  if (sent > 0) {
    c.out_sent += static_cast<std::size_t>(sent);
  } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    close_connection(
        c, "connection lost after " + frames_text(c.frames_queued) + ": " + std::strerror(errno),
        false, LogLevel::Warning, "lost");
  }
}

// Appends frames until the tightest limit is reached. With count = 100, 90 frames queued and a
// fault after 95, the smaller of 10 and 5 allows 5 more, so the fault comes after exactly 95
// frames. frames_queued never passes count, which keeps the subtraction from wrapping.
void Server::fill(Connection& c, std::uint64_t now, std::size_t byte_budget,
                  std::uint64_t frame_budget) {
  std::uint64_t allowed = frame_budget;
  if (options_.count != 0) allowed = std::min(allowed, options_.count - c.frames_queued);
  if (!c.fault_fired && options_.fault_after_frames) {
    const std::uint64_t limit = *options_.fault_after_frames;
    allowed = std::min(allowed, limit > c.frames_queued ? limit - c.frames_queued : 0);
  }
  if (options_.rate != 0) {
    const double elapsed = static_cast<double>(now - c.stream_start_ns) / 1e9;
    // The 1 makes the first frame due at once. At 100 frames per second and 0.25 s elapsed, 26
    // frames are due; if 20 are queued, 6 may be added.
    const auto due = 1 + static_cast<std::uint64_t>(elapsed * static_cast<double>(options_.rate));
    allowed = std::min(allowed, due > c.frames_queued ? due - c.frames_queued : 0);
  }
  // The size is tested before a frame is appended, so the buffer can pass the budget by part of
  // one frame but never holds a cut one.
  while (allowed > 0 && c.out.size() < byte_budget) {
    if (!c.source->append_next(c.out)) {
      c.source_done = true;
      break;
    }
    ++c.frames_queued;
    --allowed;
  }
  if (options_.count != 0 && c.frames_queued >= options_.count) c.source_done = true;
}

// Runs at most once per connection, since fault_fired is set first. Callers make sure that nothing
// is pending in out, because the oversize case replaces the buffer.
void Server::fire_fault(Connection& c) {
  c.fault_fired = true;
  const std::string when = "after " + frames_text(c.frames_queued) + ", " +
                           seconds_text(monotonic_ns() - c.stream_start_ns);
  const std::string head = std::string("fault ") + fault_name(options_.fault) + " " + when;
  switch (options_.fault) {
    case FaultKind::None:
      break;
    case FaultKind::Close:
      close_connection(c, head + ": closing the connection", false, LogLevel::Info, "fault");
      break;
    case FaultKind::Reset:
      close_connection(c, head + ": resetting the connection", true, LogLevel::Info, "fault");
      break;
    case FaultKind::Stall:
      note(c, head + ": no more reads or writes", LogLevel::Info, "fault");
      c.phase = Phase::Stalled;
      break;
    case FaultKind::Oversize:
      note(c,
           head + ": sending a header announcing " + std::to_string(options_.oversize_length) +
               " bytes",
           LogLevel::Info, "fault");
      c.out.assign(kFrameHeaderBytes, 0);
      c.out_sent = 0;
      put_le32(c.out.data(), options_.oversize_length);
      // Holding still sends pending output, so the header goes out and no payload follows it.
      c.phase = Phase::Holding;
      break;
    case FaultKind::Trickle:
      note(c, head + ": one byte every " + std::to_string(options_.trickle_interval_ms) + " ms",
           LogLevel::Info, "fault");
      c.phase = Phase::Trickling;
      c.next_trickle_ns = monotonic_ns();
      break;
  }
}

// run() calls this for each connection before every wait. It handles what depends on time or on a
// drained buffer; apart from a trickled byte, sending is left to write_ready().
void Server::advance(Connection& c, std::uint64_t now) {
  if (c.closed) return;
  switch (c.phase) {
    case Phase::Token:
      if (now >= c.token_deadline_ns) {
        close_connection(c,
                         "token incomplete after " + std::to_string(options_.token_timeout_ms) +
                             " ms: " + std::to_string(c.token_seen) + " of " +
                             std::to_string(token_.size()) + " bytes received; closed",
                         false, LogLevel::Warning, "token_timeout");
      }
      return;
    case Phase::Streaming: {
      if (options_.fault != FaultKind::None && !c.fault_fired && !c.fault_due) {
        // Once set, the flag stays set, so no new frames are queued while the old output drains
        // and the fault fires on a frame boundary.
        c.fault_due =
            (options_.fault_after_frames && c.frames_queued >= *options_.fault_after_frames) ||
            (options_.fault_after_ms &&
             now - c.stream_start_ns >= *options_.fault_after_ms * 1'000'000u);
      }
      // The buffer is not touched until all of it is handed over. This also suits TLS, where an
      // unfinished write has to be repeated with the same data.
      if (out_pending(c)) return;
      if (c.fault_due) {
        fire_fault(c);
        return;
      }
      c.out.clear();
      c.out_sent = 0;
      if (!c.source_done) fill(c, now, kBatchBytes, kNever);
      if (!out_pending(c) && c.source_done) {
        note(c, "sent all " + frames_text(c.frames_queued) + "; keeping the connection open");
        c.phase = Phase::Holding;
      }
      return;
    }
    case Phase::Trickling:
      if (now < c.next_trickle_ns) return;
      if (!out_pending(c)) {
        c.out.clear();
        c.out_sent = 0;
        // Both budgets are 1, so exactly one frame is queued and then sent byte by byte. At 10 ms
        // per byte, a frame of 68 bytes takes about 680 ms.
        if (!c.source_done) fill(c, now, 1, 1);
      }
      if (out_pending(c)) {
        write_ready(c);
        // Counted from now rather than from the missed deadline, so a late wake-up does not cause
        // a burst of bytes.
        c.next_trickle_ns = now + std::uint64_t{options_.trickle_interval_ms} * 1'000'000u;
      } else if (c.source_done) {
        note(c, "sent all " + frames_text(c.frames_queued) + "; keeping the connection open");
        c.phase = Phase::Holding;
      }
      return;
    case Phase::Holding:
      // A timed fault still fires on a connection that has sent everything.
      if (options_.fault != FaultKind::None && !c.fault_fired && options_.fault_after_ms &&
          !out_pending(c) && now - c.stream_start_ns >= *options_.fault_after_ms * 1'000'000u) {
        fire_fault(c);
      }
      return;
    case Phase::Stalled:
      return;
  }
}

// Gives the absolute time at which advance() next has something to do, or kNever if only socket
// events matter. A new time-driven condition in advance() needs its counterpart here, or the loop
// could sleep past it.
std::uint64_t Server::next_wakeup(const Connection& c, std::uint64_t now) const {
  switch (c.phase) {
    case Phase::Token:
      // The same deadline covers a running TLS handshake, which happens in this phase.
      return c.token_deadline_ns;
    case Phase::Trickling:
      return c.next_trickle_ns;
    case Phase::Streaming: {
      std::uint64_t wake = kNever;
      if (options_.fault_after_ms && !c.fault_fired && !c.fault_due) {
        wake = c.stream_start_ns + *options_.fault_after_ms * 1'000'000u;
      }
      // With output pending, POLLOUT wakes the loop instead, so the rate needs a timer only when
      // the buffer is empty.
      if (options_.rate != 0 && !out_pending(c) && !c.source_done && !c.fault_due) {
        // Inverts the rate formula in fill(), rounding up so as not to wake too early. At 3 frames
        // per second with one queued, the next is due at 333,333,334 ns; waking at 333,333,333
        // would find nothing due yet.
        const double due = std::ceil(static_cast<double>(c.frames_queued) * 1e9 /
                                     static_cast<double>(options_.rate));
        wake = std::min(wake, std::max(now, c.stream_start_ns + static_cast<std::uint64_t>(due)));
      }
      return wake;
    }
    case Phase::Holding:
      if (options_.fault != FaultKind::None && !c.fault_fired && options_.fault_after_ms) {
        return std::max(now, c.stream_start_ns + *options_.fault_after_ms * 1'000'000u);
      }
      return kNever;
    case Phase::Stalled:
      return kNever;
  }
  return kNever;
}

short Server::poll_events(const Connection& c) const {
  // A TLS session may need the other direction for its own records.
  if (c.handshaking) return c.tls_wants;
  const short extra = c.ssl != nullptr ? c.tls_wants : 0;
  return static_cast<short>(phase_events(c) | extra);
}

short Server::phase_events(const Connection& c) const {
  switch (c.phase) {
    case Phase::Token:
    case Phase::Trickling:
      // No POLLOUT for trickling: a socket with room is always writable and would send bytes
      // without regard to the interval.
      return POLLIN;
    case Phase::Streaming:
    case Phase::Holding:
      // POLLOUT is asked for only with bytes waiting, since an idle writable socket would make
      // ppoll() return at once, over and over.
      return static_cast<short>(POLLIN | (out_pending(c) ? POLLOUT : 0));
    // Not reading: only notice the client going away, so the descriptor can be freed.
    case Phase::Stalled:
      return POLLRDHUP;
  }
  return POLLIN;
}

void Server::run() {
  sigset_t wait_mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
  // The mask for the wait is the current one minus the two stop signals, so they can be delivered
  // only inside ppoll().
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGTERM);

  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  while (g_stop_requested == 0) {
    std::uint64_t now = monotonic_ns();
    for (Connection& c : connections_) advance(c, now);
    // The one place where connections are erased. It comes before the pointers in `polled` are
    // collected, so none of them can dangle during dispatch.
    connections_.remove_if([](const Connection& c) { return c.closed; });

    fds.clear();
    polled.clear();
    std::uint64_t wake = kNever;
    const bool accepting = now >= accept_paused_until_ns_;
    if (!accepting) wake = accept_paused_until_ns_;
    for (Connection& c : connections_) {
      // fds[i] and polled[i] must describe the same connection, so both are filled together and
      // the listeners are added behind them.
      fds.push_back({c.fd, poll_events(c), 0});
      polled.push_back(&c);
      wake = std::min(wake, next_wakeup(c, now));
    }
    if (accepting) {
      for (const Listener& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
    }
    timespec timeout{};
    // A deadline that has already passed leaves the timeout at zero, so ppoll() only checks the
    // descriptors. A wait of 1,250,000,000 ns splits into 1 s and 250,000,000 ns.
    if (wake != kNever && wake > now) {
      timeout.tv_sec = static_cast<time_t>((wake - now) / 1'000'000'000u);
      timeout.tv_nsec = static_cast<long>((wake - now) % 1'000'000'000u);
    }
    const int ready =
        ::ppoll(fds.data(), fds.size(), wake == kNever ? nullptr : &timeout, &wait_mask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log_.write(LogLevel::Error, "poll", std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    now = monotonic_ns();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Connection& c = *polled[i];
      const short revents = fds[i].revents;
      if (revents == 0 || c.closed) continue;
      // Tested before the error and read branches, so a stalled connection is never read from.
      if (c.phase == Phase::Stalled) {
        close_connection(c, "closed by the client while stalled");
        continue;
      }
      if ((revents & POLLERR) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        close_connection(
            c,
            "connection lost after " + frames_text(c.frames_queued) + ": " + std::strerror(error),
            false, LogLevel::Warning, "lost");
        continue;
      }
      // A hang-up also goes through read_ready(), which takes in remaining data or sees the end of
      // the stream and logs the right reason.
      if ((revents & (POLLIN | POLLHUP)) != 0) read_ready(c, now);
      // read_ready() may just have closed the connection, leaving its descriptor at -1.
      if (!c.closed && (revents & POLLOUT) != 0) write_ready(c);
    }
    // Listeners sit behind the connections: with three polled, fds[3] belongs to listeners_[0].
    // polled.size() does not change when accepts add connections, and while accepting is paused
    // this loop has nothing to visit.
    for (std::size_t i = polled.size(); i < fds.size(); ++i) {
      if (fds[i].revents != 0) accept_ready(listeners_[i - polled.size()]);
    }
  }
  // Listeners first: a client that reconnects as soon as its connection ends must be refused,
  // not queued by the kernel on a listener about to close and then reset.
  for (Listener& l : listeners_) {
    ::close(l.fd);
    l.fd = -1;
  }
  for (Connection& c : connections_) close_connection(c, "");
  log_.write(LogLevel::Info, "stopped",
             "stopped; " + std::to_string(accepted_) + " connection" + (accepted_ == 1 ? "" : "s") +
                 " accepted");
}

}  // namespace z2tools
