// SPDX-License-Identifier: Apache-2.0
#include "recv/metrics_http.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <system_error>
#include <thread>

#include "recv/metrics_request.hpp"

namespace z2tools {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes a client may still send after its answer (a request body, say) before the connection
// is cut rather than drained; draining them lets the answer arrive before the close.
constexpr std::size_t kDrainBytes = 64 * 1024;
// Connections accepted per wake-up of a listener, so that a flood cannot starve the others.
constexpr int kAcceptBatch = 64;
// A connection counts against the waiting limit only once it has waited this long: a burst of
// scrapers that connect at once and send their requests a moment later must not close each
// other. Beyond kWaitingBurst more, the oldest are closed at once, however young.
constexpr std::chrono::milliseconds kWaitingGrace{250};
constexpr std::size_t kWaitingBurst = 1024;
// How long accepting pauses when the process has no descriptor left and none can be freed.
constexpr std::chrono::milliseconds kAcceptPause{100};

// What an epoll event points at.
struct Watched {
  enum class Kind { wake, listener, connection };
  explicit Watched(Kind k) : kind(k) {}
  const Kind kind;
};

struct Listener : Watched {
  explicit Listener(int socket) : Watched(Kind::listener), fd(socket) {}
  int fd;
};

struct Connection : Watched {
  // waiting: for the request head (in Loop::waiting); sending, then closing: the answer is
  // written, then the client's close awaited (in Loop::answering); closed: its descriptor is
  // closed, the object kept until the events of this round are handled (in Loop::closed).
  enum class Stage { waiting, sending, closing, closed };

  explicit Connection(int socket) : Watched(Kind::connection), fd(socket) {}
  int fd;  // accepted here; -1 once closed
  Stage stage = Stage::waiting;
  Clock::time_point accepted;
  Clock::time_point deadline;  // of the request while waiting, of the close after
  std::string received;        // the request head so far
  std::string answer;          // the whole answer; `sent` bytes of it written
  std::size_t sent = 0;
  std::size_t drained = 0;  // read and dropped after the answer
  std::list<Connection>::iterator self;
};

// Connections open at once, whatever their stage: half the process's descriptors at most, so
// that the library's own sockets and a scrape's reads of /proc always find one.
std::size_t connection_budget() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return std::max<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 2), 8);
}

int epoll_timeout(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

}  // namespace

struct HttpServer::Loop {
  Loop(HttpLimits l, const char* type, Body b)
      : limits(l), content_type(type), body(std::move(b)), wake_watch(Watched::Kind::wake) {}

  ~Loop() {
    for (auto* list : {&waiting, &answering}) {
      for (Connection& c : *list) ::close(c.fd);
    }
    for (Listener& l : listeners) ::close(l.fd);
    if (wake >= 0) ::close(wake);
    if (epoll >= 0) ::close(epoll);
  }

  void watch(int fd, std::uint32_t events, Watched* what, int op = EPOLL_CTL_ADD) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = what;
    if (::epoll_ctl(epoll, op, fd, &e) != 0 && op == EPOLL_CTL_ADD) {
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
  }

  void run() {
    epoll_event events[64];
    bool stop = false;
    while (!stop) {
      const int n = ::epoll_wait(epoll, events, 64, next_timeout(Clock::now()));
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        auto* what = static_cast<Watched*>(events[i].data.ptr);
        switch (what->kind) {
          case Watched::Kind::wake:
            stop = true;
            break;
          case Watched::Kind::listener:
            accept_some(*static_cast<Listener*>(what));
            break;
          case Watched::Kind::connection:
            ready(*static_cast<Connection*>(what), events[i].events);
            break;
        }
      }
      expire(Clock::now());
      closed.clear();
    }
  }

  int next_timeout(Clock::time_point now) const {
    Clock::time_point until = Clock::time_point::max();
    if (!waiting.empty()) until = std::min(until, waiting.front().deadline);
    if (waiting.size() > limits.waiting_connections) {
      until = std::min(until, waiting.front().accepted + kWaitingGrace);
    }
    if (!answering.empty()) until = std::min(until, answering.front().deadline);
    if (!accepting) until = std::min(until, resume_accepting);
    return until == Clock::time_point::max() ? -1 : epoll_timeout(now, until);
  }

  void accept_some(Listener& l) {
    for (int i = 0; i < kAcceptBatch; ++i) {
      if (waiting.size() + answering.size() >= budget && !make_room()) return;
      const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors all the same (other threads hold them): as at the budget.
          if (make_room()) continue;
        }
        return;  // EAGAIN: none left
      }
      waiting.emplace_back(fd);
      Connection& c = waiting.back();
      c.self = std::prev(waiting.end());
      c.accepted = Clock::now();
      c.deadline = c.accepted + limits.request_time;
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.ptr = &c;
      if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
        close(c);
        continue;
      }
      // A request already in is answered before the connection counts as waiting.
      read_request(c);
      limit_waiting(c.accepted);
    }
  }

  // The oldest waiting connections beyond the limit are closed once they have had their grace;
  // each is read once more first, since its request may have come after its last event.
  void limit_waiting(Clock::time_point now) {
    while (waiting.size() > limits.waiting_connections) {
      Connection& oldest = waiting.front();
      const bool burst = waiting.size() > limits.waiting_connections + kWaitingBurst;
      if (!burst && now - oldest.accepted < kWaitingGrace) return;
      read_request(oldest);
      if (oldest.stage == Connection::Stage::waiting) close(oldest);
    }
  }

  // Closes the oldest waiting connection (unless its request is in by now) to make room for
  // another; with none waiting, pauses accepting, since the listener would otherwise wake the
  // loop at once, again and again. Whether room was made.
  bool make_room() {
    while (!waiting.empty()) {
      Connection& oldest = waiting.front();
      read_request(oldest);
      if (oldest.stage == Connection::Stage::waiting) {
        close(oldest);
        return true;
      }
      // Answered instead, so still open: at the budget, another waiting one must go.
      if (waiting.size() + answering.size() < budget) return true;
    }
    pause_accepting();
    return false;
  }

  void pause_accepting() {
    accepting = false;
    resume_accepting = Clock::now() + kAcceptPause;
    for (Listener& l : listeners) watch(l.fd, 0, &l, EPOLL_CTL_MOD);
  }

  void ready(Connection& c, std::uint32_t events) {
    switch (c.stage) {
      case Connection::Stage::waiting:
        read_request(c);
        break;
      case Connection::Stage::sending:
        if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
          close(c);
        } else {
          send_answer(c);
        }
        break;
      case Connection::Stage::closing:
        drain(c);
        break;
      case Connection::Stage::closed:
        break;  // closed earlier in this round
    }
  }

  void read_request(Connection& c) {
    char buffer[4096];
    while (c.stage == Connection::Stage::waiting) {
      const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        close(c);  // gone before its request, or failed: nobody to answer
        return;
      }
      // Only the new bytes and the three before them can complete the blank line.
      const std::size_t from = c.received.size() < 3 ? 0 : c.received.size() - 3;
      c.received.append(buffer, static_cast<std::size_t>(got));
      const std::size_t end = request_head_end(std::string_view(c.received).substr(from));
      if (end != std::string_view::npos && from + end <= limits.request_bytes) {
        respond(c, answer_request(std::string_view(c.received).substr(0, from + end)));
      } else if (c.received.size() > limits.request_bytes) {
        respond(c, HttpAnswer{431, false, false});
      }
    }
  }

  void respond(Connection& c, const HttpAnswer& a) {
    int status = a.status;
    std::string text;
    if (a.metrics) {
      try {
        text = body();
      } catch (...) {
        status = 500;
      }
    }
    if (status != 200) text = error_body(status);
    c.answer = answer_head(status, text.size(),
                           status == 200 ? content_type : "text/plain; charset=utf-8");
    if (!a.head_only) c.answer += text;
    std::string().swap(c.received);

    answering.splice(answering.end(), waiting, c.self);
    c.stage = Connection::Stage::sending;
    c.deadline = Clock::now() + limits.answer_time;
    if (answering.size() > limits.answering_connections) close(answering.front());
    send_answer(c);
  }

  void send_answer(Connection& c) {
    while (c.sent < c.answer.size()) {
      const ssize_t n =
          ::send(c.fd, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(c.fd, EPOLLOUT, &c, EPOLL_CTL_MOD);
        return;
      }
      if (n <= 0) {
        close(c);
        return;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    std::string().swap(c.answer);
    // The answer ends with this side's FIN; the descriptor is closed once the client has closed
    // too, so that a request byte still unread cannot turn the close into a reset that could
    // discard the answer.
    ::shutdown(c.fd, SHUT_WR);
    c.stage = Connection::Stage::closing;
    watch(c.fd, EPOLLIN, &c, EPOLL_CTL_MOD);
    drain(c);
  }

  void drain(Connection& c) {
    char buffer[4096];
    while (c.stage == Connection::Stage::closing) {
      const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got > 0) c.drained += static_cast<std::size_t>(got);
      if (got <= 0 || c.drained > kDrainBytes) close(c);
    }
  }

  void close(Connection& c) {
    std::list<Connection>& from = c.stage == Connection::Stage::waiting ? waiting : answering;
    ::close(c.fd);  // also takes it out of the epoll set
    c.fd = -1;
    c.stage = Connection::Stage::closed;
    closed.splice(closed.end(), from, c.self);
  }

  void expire(Clock::time_point now) {
    limit_waiting(now);
    while (!waiting.empty() && waiting.front().deadline <= now) {
      respond(waiting.front(), HttpAnswer{408, false, false});
    }
    while (!answering.empty() && answering.front().deadline <= now) close(answering.front());
    if (!accepting && resume_accepting <= now) {
      accepting = true;
      for (Listener& l : listeners) watch(l.fd, EPOLLIN, &l, EPOLL_CTL_MOD);
    }
  }

  const HttpLimits limits;
  const std::size_t budget = connection_budget();
  const char* const content_type;
  const Body body;

  // Everything below belongs to the loop's thread once it runs.
  int epoll = -1;
  int wake = -1;  // an eventfd: written once, to stop
  Watched wake_watch;
  std::vector<Listener> listeners;  // never resized once watched
  std::list<Connection> waiting;    // oldest first: in accept order, so in deadline order
  std::list<Connection> answering;  // in deadline order too
  std::list<Connection> closed;     // emptied after every round of events
  bool accepting = true;
  Clock::time_point resume_accepting;
  std::thread thread;
};

HttpServer::HttpServer(std::vector<int> listeners, HttpLimits limits, const char* content_type,
                       Body body)
    : loop_(std::make_unique<Loop>(limits, content_type, std::move(body))) {
  Loop& loop = *loop_;
  loop.listeners.reserve(listeners.size());
  for (const int fd : listeners) loop.listeners.emplace_back(fd);  // owned from here on
  loop.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop.epoll < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  loop.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop.wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  loop.watch(loop.wake, EPOLLIN, &loop.wake_watch);
  for (Listener& l : loop.listeners) loop.watch(l.fd, EPOLLIN, &l);
  loop.thread = std::thread([&loop] {
    // Named, so that top -H and /proc tell its CPU time apart from the library's threads.
    ::pthread_setname_np(::pthread_self(), "z2-recv-metrics");
    loop.run();
  });
}

HttpServer::~HttpServer() {
  const std::uint64_t one = 1;
  (void)!::write(loop_->wake, &one, sizeof one);
  loop_->thread.join();
}

}  // namespace z2tools
