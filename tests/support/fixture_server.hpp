// SPDX-License-Identifier: Apache-2.0
#pragma once

// A scriptable TCP server on 127.0.0.1 for tests of the client: each accepted connection runs a
// test-supplied handler that drives the peer's side of the conversation byte by byte.
//
// Nothing here ever prints received bytes: the first bytes a client sends are its secret token.
// Use fingerprint() when a failure message needs to identify a byte string.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zeva2::test {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

// Long enough for a loaded, shared machine; every blocking helper gives up after a bound.
inline constexpr Millis kDefaultTimeout{5000};

class FixtureServer;

// The server's end of one accepted connection, handed to the handler on its own thread.
// Failures throw: std::system_error for socket errors and time-outs (ETIMEDOUT),
// std::runtime_error when the client closes before an expected byte count arrived.
class Peer {
 public:
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  // Position in accept order; the index for FixtureServer::received().
  std::size_t index() const { return index_; }
  // For socket options the helpers do not cover; -1 once closed.
  int fd() const { return fd_; }

  Bytes read_exact(std::size_t n, Millis timeout = kDefaultTimeout);
  // Everything up to the client's FIN or RST.
  Bytes read_until_closed(Millis timeout = kDefaultTimeout);
  // Reads and discards until the client closes; false when the time-out passed first.
  bool wait_closed_by_client(Millis timeout = kDefaultTimeout);

  void send(std::span<const std::uint8_t> bytes, Millis timeout = kDefaultTimeout);
  // One send() per chunk. Without a pause the client may still read several chunks at once.
  void send_chunked(std::span<const std::uint8_t> bytes, std::size_t chunk_size,
                    Millis pause_between = Millis{0}, Millis timeout = kDefaultTimeout);

  // Neither reads nor writes, so the client's data piles up unread; true if the client closed.
  bool stall(Millis timeout);
  // Pacing only; returns early (throwing) when the server is being destroyed.
  void pause(Millis duration);

  // Orderly: FIN first, then unread client bytes are drained (and recorded) until the client
  // closes or `drain` passes, because closing over unread data would send RST instead.
  void close(Millis drain = Millis{1000});
  // Abortive: RST, discarding anything queued either way.
  void reset();

  // Both return the size the kernel settled on (Linux doubles the request, with a floor).
  int set_receive_buffer(int bytes);
  int set_send_buffer(int bytes);

 private:
  friend class FixtureServer;
  Peer(FixtureServer& server, int fd, std::size_t index)
      : server_(server), fd_(fd), index_(index) {}

  int live_fd() const;
  // Waits for `events` on the socket; false on time-out, throws when the server stops.
  bool wait_for(short events, std::chrono::steady_clock::time_point deadline, short* revents);
  // One recv into the record; 0 means the client closed (FIN or RST), nullopt a time-out.
  std::optional<std::size_t> read_some(std::uint8_t* out, std::size_t capacity,
                                       std::chrono::steady_clock::time_point deadline);
  // Reads until FIN or RST, appending to `out` if given; false on time-out.
  bool drain_until_closed(std::chrono::steady_clock::time_point deadline, Bytes* out);
  void close_fd() noexcept;

  FixtureServer& server_;
  int fd_;
  std::size_t index_;
};

class FixtureServer {
 public:
  // Called concurrently, once per connection, so it must be safe to run on several threads.
  using Handler = std::function<void(Peer&)>;

  struct NeverAccept {};
  static constexpr NeverAccept never_accept{};

  // Thrown out of Peer helpers while the server is being destroyed, so that handlers unwind
  // promptly. Deliberately not a std::exception: `catch (const std::exception&)` in a handler
  // must not swallow it.
  struct Stopping {};

  // Records whatever each client sends until it closes.
  FixtureServer();
  // `port` 0 picks an ephemeral one; a fixed port lets a test bring a server back where a
  // previous one listened.
  explicit FixtureServer(Handler handler, std::uint16_t port = 0);
  // Listens but never accepts, and fills its own accept queue so that a further connect's SYN
  // goes unanswered and the connect stays pending. See blocks_connects().
  explicit FixtureServer(NeverAccept);
  ~FixtureServer();

  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  std::uint16_t port() const { return port_; }

  std::size_t connection_count() const;
  bool wait_for_connections(std::size_t n, Millis timeout = kDefaultTimeout) const;
  // True once at least `connections` were accepted and none of their handlers still runs;
  // handler_errors() is only complete after that. The count matters: a client's connect can
  // complete before the server has accepted it.
  bool wait_for_handlers_done(std::size_t connections, Millis timeout = kDefaultTimeout) const;

  // What connection i's client has sent, as far as its handler has read it.
  Bytes received(std::size_t i) const;
  bool wait_for_received(std::size_t i, std::size_t nbytes, Millis timeout = kDefaultTimeout) const;

  // One line per handler that threw (and per failed accept); never contains received bytes.
  std::vector<std::string> handler_errors() const;

  // Never-accept mode only: whether the queue was seen full, i.e. a connect did stay pending.
  bool blocks_connects() const { return blocks_connects_; }
  // Probed once per process; on false, `why` says what was seen.
  static bool never_accept_supported(std::string* why = nullptr);

 private:
  friend class Peer;
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  void open_listener(std::uint16_t port, int backlog);
  void fill_accept_queue();
  void accept_loop();
  void run_handler(int fd, std::size_t index, Worker* worker);
  void reap_workers();
  void record_error(std::string message);
  void append_received(std::size_t index, const std::uint8_t* data, std::size_t n);
  bool stopping() const { return stop_.load(); }
  void close_fds() noexcept;

  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};  // the read end turns readable, for every poller, on stop
  std::uint16_t port_ = 0;
  bool blocks_connects_ = false;
  std::string never_accept_why_;
  std::vector<int> filler_fds_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listener_shut_{false};  // set before the listener is shut down

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Bytes> received_;  // one per accepted connection
  std::size_t handlers_running_ = 0;
  std::vector<std::string> errors_;
  std::list<Worker> workers_;  // list: a running handler keeps a pointer to its node
  std::thread accept_thread_;
};

// Holds a bound, non-listening socket on 127.0.0.1: a connect to port() is refused. Holding the
// port, rather than closing it, keeps anyone from listening there and keeps a client's own
// ephemeral port from landing on it (a self-connect that would "succeed").
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// ---- frames -------------------------------------------------------------------------------

Bytes frame_header(std::uint32_t length);
Bytes frame(std::span<const std::uint8_t> payload);

// `count` frames of `payload_size` (at least 8) bytes: a little-endian u64 sequence number from
// `first_seq` up, then filler derived from the number, so loss, duplication, reordering and
// corruption all show up in parse_sequence().
Bytes sequence_frames(std::size_t count, std::size_t payload_size, std::uint64_t first_seq = 0);
// The sequence number of a payload built by sequence_frames(), or nullopt if it is not one.
std::optional<std::uint64_t> parse_sequence(const std::uint8_t* payload, std::size_t length);

// Named apart from zeva2::concat (text), which it would otherwise hide inside zeva2::test.
Bytes concat_bytes(std::initializer_list<std::span<const std::uint8_t>> parts);
Bytes to_bytes(std::string_view text);
// "<n> bytes, fnv1a64 <hex>": identifies a byte string in failure output without showing it.
std::string fingerprint(std::span<const std::uint8_t> bytes);

}  // namespace zeva2::test
