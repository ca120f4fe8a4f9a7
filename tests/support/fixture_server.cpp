// SPDX-License-Identifier: Apache-2.0
#include "fixture_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "messages/little_endian.hpp"
#include "sockets.hpp"

namespace zeva2::test {

namespace {

using Clock = std::chrono::steady_clock;

// How long a filler connect may stay unanswered before the accept queue counts as full. Loopback
// handshakes complete inside the connect call, so this is generous even on a loaded machine.
constexpr Millis kPendingProof{200};
// Upper bound on the connects fill_accept_queue() tries; if this many all complete, the queue is
// taken never to fill.
constexpr int kMaxFillers = 16;
// The default handler holds a connection this long at most; the destructor ends it sooner.
constexpr Millis kHoldOpenLimit{10 * 60 * 1000};

// Takes the error as an argument so that a caller can save errno before cleanup calls overwrite
// it.
[[noreturn]] void throw_errno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Rounds up, so 0.4 ms left becomes 1 and not 0, which would make callers spin through zero-length
// polls. A passed deadline clamps to 0: a negative value would make poll wait without limit.
int poll_ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Asks the kernel for the port, since a bind to port 0 leaves the choice to it.
std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw_errno(errno, "getsockname");
  }
  return ntohs(addr.sin_port);
}

int int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) throw_errno(errno, "getsockopt");
  return value;
}

// Resetting the caller's variable to -1 makes repeated calls harmless; the server's destructor
// closes its listener here and then again through close_fds().
void close_quietly(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string count_text(std::size_t n) {
  return std::to_string(n);
}

// Mixes sequence number and offset, so a byte from another frame or position is likely to differ.
// sequence_frames() and parse_sequence() both depend on this exact formula. Unsigned arithmetic
// wraps, so large inputs are well defined.
std::uint8_t filler_byte(std::uint64_t seq, std::size_t offset) {
  std::uint64_t x = (seq + 1) * 0x9E3779B97F4A7C15ull + offset * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 31;
  return static_cast<std::uint8_t>(x >> 24);
}

}  // namespace

// ---- Peer ---------------------------------------------------------------------------------

Peer::~Peer() {
  if (fd_ < 0) return;
  // During shutdown the drain in close() would throw Stopping at once, so the socket is closed
  // directly.
  if (server_.stopping()) {
    close_fd();
    return;
  }
  // The server may also begin stopping in mid-drain, and close() then rethrows Stopping. An
  // exception leaving a destructor would terminate the process.
  try {
    close();
  } catch (...) {
    close_fd();
  }
}

int Peer::live_fd() const {
  if (fd_ < 0) throw std::logic_error("peer already closed");
  return fd_;
}

// Polls the socket together with the server's stop pipe. The wake byte is never read back out, so
// one write releases every waiting peer, now or later.
bool Peer::wait_for(short events, Clock::time_point deadline, short* revents) {
  const int fd = live_fd();
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {server_.stop_pipe_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, poll_ms_until(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    // Checked ahead of the socket, so a stop wins even when client data is ready too.
    if (fds[1].revents != 0) throw FixtureServer::Stopping{};
    // poll also reports POLLERR and POLLHUP unasked. These count as ready, and the caller's next
    // recv or send then finds out what happened.
    if (fds[0].revents != 0) {
      if (revents != nullptr) *revents = fds[0].revents;
      return true;
    }
    if (Clock::now() >= deadline) return false;
  }
}

// Tries recv first and waits only when nothing is queued, so data already there is returned even
// if the deadline has passed. `capacity` must be above 0, because a zero-length recv can return 0,
// which would read as a close.
std::optional<std::size_t> Peer::read_some(std::uint8_t* out, std::size_t capacity,
                                           Clock::time_point deadline) {
  for (;;) {
    // Tested on each pass, not just in wait_for(): a client that keeps data queued would otherwise
    // keep the handler from noticing the stop.
    if (server_.stopping()) throw FixtureServer::Stopping{};
    const ssize_t n = ::recv(live_fd(), out, capacity, MSG_DONTWAIT);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      // Recorded before the caller sees it, so received() also holds bytes that are later
      // discarded or belong to a read_exact() that fails.
      server_.append_received(index_, out, got);
      return got;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // An abortive close by the client is still the client closing.
    if (errno == ECONNRESET) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno, "recv");
    if (!wait_for(POLLIN, deadline, nullptr)) return std::nullopt;
  }
}

Bytes Peer::read_exact(std::size_t n, Millis timeout) {
  // One deadline spans all the partial reads; a trickling client does not restart the time-out
  // with each piece.
  const auto deadline = Clock::now() + timeout;
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    // Asks for no more than is missing, so bytes past `n` stay in the kernel for the next read.
    // With n = 10 and 4 bytes read, the next request is for 6.
    const auto step = read_some(out.data() + got, n - got, deadline);
    if (!step) {
      throw std::system_error(
          ETIMEDOUT, std::generic_category(),
          "read_exact: " + count_text(got) + " of " + count_text(n) + " bytes before the time-out");
    }
    if (*step == 0) {
      throw std::runtime_error("read_exact: client closed after " + count_text(got) + " of " +
                               count_text(n) + " bytes");
    }
    got += *step;
  }
  return out;
}

bool Peer::drain_until_closed(Clock::time_point deadline, Bytes* out) {
  std::uint8_t buffer[4096];
  for (;;) {
    const auto step = read_some(buffer, sizeof buffer, deadline);
    if (!step) return false;
    if (*step == 0) return true;
    if (out != nullptr) out->insert(out->end(), buffer, buffer + *step);
  }
}

Bytes Peer::read_until_closed(Millis timeout) {
  Bytes out;
  // On a time-out the collected bytes are dropped here, but the server's record for this
  // connection keeps them.
  if (!drain_until_closed(Clock::now() + timeout, &out)) {
    throw std::system_error(
        ETIMEDOUT, std::generic_category(),
        "read_until_closed: still open after " + count_text(out.size()) + " bytes");
  }
  return out;
}

bool Peer::wait_closed_by_client(Millis timeout) {
  return drain_until_closed(Clock::now() + timeout, nullptr);
}

// Returns once the kernel has taken all the bytes, which does not mean the client has read them. A
// partial write advances `sent` and the loop goes on under the same deadline.
void Peer::send(std::span<const std::uint8_t> bytes, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (server_.stopping()) throw FixtureServer::Stopping{};
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where the default
    // SIGPIPE would kill the test process.
    const ssize_t n =
        ::send(live_fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno, "send");
    if (!wait_for(POLLOUT, deadline, nullptr)) {
      throw std::system_error(ETIMEDOUT, std::generic_category(),
                              "send: " + count_text(sent) + " of " + count_text(bytes.size()) +
                                  " bytes before the time-out");
    }
  }
}

void Peer::send_chunked(std::span<const std::uint8_t> bytes, std::size_t chunk_size,
                        Millis pause_between, Millis timeout) {
  // A zero step would never advance the loop below.
  if (chunk_size == 0) throw std::invalid_argument("send_chunked: chunk_size 0");
  // Ten bytes in chunks of 4 go out as 4, 4 and 2, with a pause before the second and the third.
  // `timeout` applies to each chunk separately, not to the whole.
  for (std::size_t at = 0; at < bytes.size(); at += chunk_size) {
    if (at != 0 && pause_between.count() > 0) pause(pause_between);
    send(bytes.subspan(at, std::min(chunk_size, bytes.size() - at)), timeout);
  }
}

bool Peer::stall(Millis timeout) {
  // POLLRDHUP reports the client's FIN without our reading the data queued ahead of it.
  short revents = 0;
  // A client reset surfaces as POLLERR or POLLHUP, so it also returns true.
  return wait_for(static_cast<short>(POLLRDHUP), Clock::now() + timeout, &revents);
}

// Watches the stop pipe alone, so client data or a client close does not cut the pause short. An
// interrupted poll falls through to the deadline check and waits for the remainder.
void Peer::pause(Millis duration) {
  const auto deadline = Clock::now() + duration;
  for (;;) {
    pollfd stop{server_.stop_pipe_[0], POLLIN, 0};
    const int r = ::poll(&stop, 1, poll_ms_until(deadline));
    if (r < 0 && errno != EINTR) throw_errno(errno, "poll");
    if (r > 0) throw FixtureServer::Stopping{};
    if (Clock::now() >= deadline) return;
  }
}

void Peer::close(Millis drain) {
  // A repeated close, or one after reset(), does nothing, whereas the other socket helpers throw
  // through live_fd().
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  try {
    drain_until_closed(Clock::now() + drain, nullptr);
  } catch (const FixtureServer::Stopping&) {
    // Stopping has to travel on to unwind the handler, so it is kept apart from the swallowed
    // errors; the socket is closed first.
    close_fd();
    throw;
  } catch (...) {
    // The FIN is out; a failing drain only means the client went away some other way.
  }
  close_fd();
}

void Peer::reset() {
  // Linger switched on with a time of zero makes the close below send RST and drop unsent data.
  const linger abortive{1, 0};
  if (::setsockopt(live_fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0) {
    throw_errno(errno, "setsockopt(SO_LINGER)");
  }
  close_fd();
}

int Peer::set_receive_buffer(int bytes) {
  if (::setsockopt(live_fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    throw_errno(errno, "setsockopt(SO_RCVBUF)");
  }
  return int_option(fd_, SOL_SOCKET, SO_RCVBUF);
}

int Peer::set_send_buffer(int bytes) {
  if (::setsockopt(live_fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    throw_errno(errno, "setsockopt(SO_SNDBUF)");
  }
  return int_option(fd_, SOL_SOCKET, SO_SNDBUF);
}

void Peer::close_fd() noexcept {
  close_quietly(fd_);
}

// ---- FixtureServer ------------------------------------------------------------------------

FixtureServer::FixtureServer()
    : FixtureServer([](Peer& peer) { peer.wait_closed_by_client(kHoldOpenLimit); }) {}

FixtureServer::FixtureServer(Handler handler, std::uint16_t port) : handler_(std::move(handler)) {
  try {
    open_listener(port, SOMAXCONN);
    // Started last, because the accept thread uses the stop pipe and listener at once. The catch
    // is needed since no destructor runs for an object whose constructor throws.
    accept_thread_ = std::thread(&FixtureServer::accept_loop, this);
  } catch (...) {
    close_fds();
    throw;
  }
}

FixtureServer::FixtureServer(NeverAccept) {
  try {
    // Linux admits backlog + 1 connections to the accept queue; 0 makes that a single one.
    open_listener(0, 0);
    // No accept thread starts in this mode, so the connections made here keep their places in the
    // queue.
    fill_accept_queue();
  } catch (...) {
    close_fds();
    throw;
  }
}

FixtureServer::~FixtureServer() {
  // Stop listening before any handler lets its client go: a client that reconnects at once must
  // be refused, not land in the backlog of a listener that is about to close. shutdown() rather
  // than close() keeps the descriptor valid for the accept thread's poll.
  listener_shut_.store(true);
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  stop_.store(true);
  const char wake = 1;
  // A full pipe would already be readable, which is all the pollers need.
  [[maybe_unused]] const auto ignored = ::write(stop_pipe_[1], &wake, 1);
  // Joined before the worker list is taken, so no connection can be added behind the destructor's
  // back.
  if (accept_thread_.joinable()) accept_thread_.join();
  close_quietly(listen_fd_);
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined outside it: a finishing handler needs mutex_ to mark
    // itself done, and joining with it held would deadlock. Swapping lists keeps node addresses,
    // so the handlers' Worker pointers stay valid.
    workers.swap(workers_);
  }
  for (auto& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  // The stop pipe closes only now, as handlers may poll it until they are joined.
  close_fds();
}

// Serves both the destructor and constructors that fail halfway; descriptors never opened are
// still -1 and are skipped.
void FixtureServer::close_fds() noexcept {
  close_quietly(listen_fd_);
  for (int& fd : filler_fds_) close_quietly(fd);
  filler_fds_.clear();
  close_quietly(stop_pipe_[0]);
  close_quietly(stop_pipe_[1]);
}

void FixtureServer::open_listener(std::uint16_t port, int backlog) {
  // Non-blocking, so the destructor's write cannot hang. Each descriptor goes straight into a
  // member, which lets close_fds() release it if a later step throws.
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno(errno, "pipe2");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw_errno(errno, "socket");
  // A restarted server must be able to take its port back from TIME_WAIT connections.
  const int on = 1;
  if (::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw_errno(errno, "setsockopt(SO_REUSEADDR)");
  }
  const sockaddr_in addr = loopback(port);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw_errno(errno, "bind");
  }
  if (::listen(listen_fd_, backlog) != 0) throw_errno(errno, "listen");
  port_ = bound_port(listen_fd_);
}

// Opens connections nobody accepts until one stays unanswered for kPendingProof. Where backlog 0
// admits one connection, the first filler completes and is kept, and the second proves the queue
// full. Ends with either blocks_connects_ set or a reason in never_accept_why_.
void FixtureServer::fill_accept_queue() {
  const sockaddr_in addr = loopback(port_);
  for (int i = 0; i < kMaxFillers; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno(errno, "socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      never_accept_why_ = std::string("filler connect failed: ") + std::strerror(errno);
      close_quietly(fd);
      return;
    }
    pollfd writable{fd, POLLOUT, 0};
    int r = 0;
    do {
      r = ::poll(&writable, 1, static_cast<int>(kPendingProof.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      // Unanswered: the queue is full. This probe has served its purpose.
      blocks_connects_ = true;
      close_quietly(fd);
      return;
    }
    // POLLOUT marks the end of a non-blocking connect, successful or not; SO_ERROR tells which.
    const int error = int_option(fd, SOL_SOCKET, SO_ERROR);
    if (r < 0 || error != 0) {
      never_accept_why_ =
          std::string("filler connect failed: ") + std::strerror(r < 0 ? errno : error);
      close_quietly(fd);
      return;
    }
    // Held open until close_fds(), so the connection lasts as long as the server.
    filler_fds_.push_back(fd);
  }
  never_accept_why_ = "the accept queue of a listener with backlog 0 still took " +
                      count_text(filler_fds_.size()) +
                      " connections; this network stack does not leave connects pending";
}

bool FixtureServer::never_accept_supported(std::string* why) {
  // A static local is initialized once, even with concurrent callers. The lambda catches failures
  // because an exception here would leave it uninitialized and repeat the probe on the next call.
  // On success the reason string stays empty.
  static const std::pair<bool, std::string> probed = []() -> std::pair<bool, std::string> {
    try {
      FixtureServer server(never_accept);
      return {server.blocks_connects(), server.never_accept_why_};
    } catch (const std::exception& e) {
      return {false, std::string("never-accept probe failed: ") + e.what()};
    }
  }();
  if (why != nullptr) *why = probed.second;
  return probed.first;
}

void FixtureServer::accept_loop() {
  while (!stopping() && !listener_shut_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // The one-second limit means both flags are looked at again regularly even if nothing wakes
    // the poll.
    const int r = ::poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) {
      record_error(std::string("accept poll: ") + std::strerror(errno));
      return;
    }
    // Time-out, interruption and stop all return to the loop condition, which decides whether to
    // end.
    if (r <= 0 || fds[1].revents != 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Accepting on a shut-down listener fails. The flag was set before the shutdown, so this is
      // recognized as a normal end and not recorded as an error.
      if (listener_shut_.load()) return;
      // The client may vanish between poll and accept; the non-blocking listener then reports it
      // here and does not stall the thread.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      record_error(std::string("accept: ") + std::strerror(errno));
      // Out of descriptors and the like: back off instead of spinning on a readable listener.
      pollfd stop{stop_pipe_[0], POLLIN, 0};
      ::poll(&stop, 1, 50);
      continue;
    }
    // Each send() of a chunked write must leave as its own segment.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    Worker* worker = nullptr;
    std::size_t index = 0;
    {
      // Record slot, running count and worker appear under one lock, so wait_for_handlers_done()
      // cannot see a connection counted without its handler. The index is the size before the
      // append: the third connection gets 2.
      std::lock_guard lock(mutex_);
      index = received_.size();
      received_.emplace_back();
      ++handlers_running_;
      worker = &workers_.emplace_back();
    }
    try {
      // The handler may finish before this assignment does. That is harmless: it touches only
      // `done`, while `thread` is joined by this same thread or by the destructor after this one
      // has ended.
      worker->thread = std::thread(&FixtureServer::run_handler, this, fd, index, worker);
    } catch (const std::exception& e) {
      ::close(fd);
      {
        std::lock_guard lock(mutex_);
        // Undoes the count, or wait_for_handlers_done() could never succeed. The empty record slot
        // stays, so indexes still follow accept order.
        --handlers_running_;
        worker->done = true;
      }
      record_error("connection " + count_text(index) + ": no handler thread: " + e.what());
    }
    changed_.notify_all();
    // Joins finished handlers on each new connection, so their threads do not pile up until
    // destruction.
    reap_workers();
  }
}

void FixtureServer::run_handler(int fd, std::size_t index, Worker* worker) {
  {
    // The inner scope destroys the peer, including its closing drain, before the running count
    // drops. Once wait_for_handlers_done() succeeds, the sockets are closed and the records
    // complete.
    Peer peer(*this, fd, index);
    try {
      // Whatever the handler throws must be caught here, since an exception leaving a thread
      // function terminates the process.
      handler_(peer);
    } catch (const Stopping&) {
    } catch (const std::exception& e) {
      record_error("connection " + count_text(index) + ": " + e.what());
    } catch (...) {
      record_error("connection " + count_text(index) + ": non-standard exception");
    }
  }
  {
    std::lock_guard lock(mutex_);
    --handlers_running_;
    worker->done = true;
  }
  changed_.notify_all();
}

void FixtureServer::reap_workers() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // Fetched first, because splice moves the node into the other list and `it` would then
      // continue there.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  // Joined without the lock: a thread marked done may still be in its final notify, and others
  // should not wait on that.
  for (auto& worker : finished) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void FixtureServer::record_error(std::string message) {
  {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(message));
  }
  changed_.notify_all();
}

void FixtureServer::append_received(std::size_t index, const std::uint8_t* data, std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    // In range because accept_loop() adds the slot before starting the handler. The reference is
    // good only under the lock, as a new connection can reallocate the outer vector.
    Bytes& bytes = received_.at(index);
    bytes.insert(bytes.end(), data, data + n);
  }
  changed_.notify_all();
}

std::size_t FixtureServer::connection_count() const {
  std::lock_guard lock(mutex_);
  // Counts every connection accepted so far, closed ones included, as slots are never removed.
  return received_.size();
}

bool FixtureServer::wait_for_connections(std::size_t n, Millis timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

bool FixtureServer::wait_for_handlers_done(std::size_t connections, Millis timeout) const {
  std::unique_lock lock(mutex_);
  // With `connections` 2 and only one accepted and finished, nothing is running but the size is 1,
  // so the wait goes on.
  return changed_.wait_for(
      lock, timeout, [&] { return received_.size() >= connections && handlers_running_ == 0; });
}

Bytes FixtureServer::received(std::size_t i) const {
  std::lock_guard lock(mutex_);
  // Returns a copy. An index not yet accepted gives the same empty result as a client that sent
  // nothing.
  return i < received_.size() ? received_[i] : Bytes{};
}

bool FixtureServer::wait_for_received(std::size_t i, std::size_t nbytes, Millis timeout) const {
  std::unique_lock lock(mutex_);
  // An index not accepted yet just keeps waiting, and `nbytes` 0 waits for the connection alone.
  return changed_.wait_for(lock, timeout,
                           [&] { return i < received_.size() && received_[i].size() >= nbytes; });
}

std::vector<std::string> FixtureServer::handler_errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

// ---- RefusingPort -------------------------------------------------------------------------

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw_errno(errno, "socket");
  const sockaddr_in addr = loopback(0);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved because closing the socket may overwrite errno before it is reported.
    const int error = errno;
    close_quietly(fd_);
    throw_errno(error, "bind");
  }
  try {
    port_ = bound_port(fd_);
  } catch (...) {
    close_quietly(fd_);
    throw;
  }
}

RefusingPort::~RefusingPort() {
  close_quietly(fd_);
}

// ---- frames -------------------------------------------------------------------------------

Bytes frame_header(std::uint32_t length) {
  Bytes header(zeva2::kFrameHeaderBytes);
  // Holds the payload's length without the header. It is not tied to real data, so a test can
  // announce a length it never sends.
  zeva2::store_le32(header.data(), length);
  return header;
}

Bytes frame(std::span<const std::uint8_t> payload) {
  // Sized once: growing a 4-byte vector by insert trips GCC 12's -Warray-bounds at -O3.
  Bytes out(zeva2::kFrameHeaderBytes + payload.size());
  // The length field has 32 bits, so the payload must be smaller than 4 GiB.
  zeva2::store_le32(out.data(), static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + zeva2::kFrameHeaderBytes);
  return out;
}

Bytes sequence_frames(std::size_t count, std::size_t payload_size, std::uint64_t first_seq) {
  if (payload_size < 8) throw std::invalid_argument("sequence_frames: payload under 8 bytes");
  Bytes out;
  // Three frames of 10 payload bytes reserve 3 * (4 + 10) = 42.
  out.reserve(count * (4 + payload_size));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t seq = first_seq + i;
    const Bytes header = frame_header(static_cast<std::uint32_t>(payload_size));
    out.insert(out.end(), header.begin(), header.end());
    unsigned char seq_bytes[8];
    zeva2::store_le64(seq_bytes, seq);
    out.insert(out.end(), seq_bytes, seq_bytes + sizeof seq_bytes);
    // Offsets count from the start of the payload, so filler begins at 8, as parse_sequence()
    // expects. A payload of exactly 8 bytes has none.
    for (std::size_t k = 8; k < payload_size; ++k) out.push_back(filler_byte(seq, k));
  }
  return out;
}

// Expects the payload without its frame header. It reads the number, then recomputes the filler
// from it, so damage to either normally shows as a mismatch. Loss, duplicates and reordering leave
// payloads intact; the caller finds those by comparing the returned numbers. With exactly 8 bytes
// there is no filler to check and any number is accepted.
std::optional<std::uint64_t> parse_sequence(const std::uint8_t* payload, std::size_t length) {
  if (payload == nullptr || length < 8) return std::nullopt;
  const std::uint64_t seq = zeva2::load_le64(payload);
  for (std::size_t k = 8; k < length; ++k) {
    if (payload[k] != filler_byte(seq, k)) return std::nullopt;
  }
  return seq;
}

Bytes concat_bytes(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string fingerprint(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // XOR comes before the multiply, as FNV-1a requires, and the product wraps modulo 2^64. Empty
  // input keeps the starting value, giving "0 bytes, fnv1a64 cbf29ce484222325".
  for (const std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ull;
  char hex[17];
  // A 64-bit value needs at most 16 hex digits. to_chars adds neither a terminator nor leading
  // zeros, so the string is built from the end pointer.
  const auto end = std::to_chars(hex, hex + sizeof hex, hash, 16).ptr;
  return count_text(bytes.size()) + " bytes, fnv1a64 " + std::string(hex, end);
}

}  // namespace zeva2::test
