// SPDX-License-Identifier: Apache-2.0
// Pieces shared by the end-to-end benchmarks: clocks, loopback sockets, the frame sender, the
// bare "limit" receiver, statistics and Markdown output. Loopback only, every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "little_endian.hpp"
#include "zeva2_roz_ovudid.h"

namespace z2bench {

using zeva2::load_le32;
using zeva2::load_le64;
using zeva2::store_le32;
using zeva2::store_le64;

inline constexpr std::uint32_t kSlotBytes = 1024;

// The library's own defaults, so that the bare receivers use what a default client uses.
inline const z2_ezovev_config& default_config() {
  static const z2_ezovev_config config = [] {
    z2_ezovev_config c;
    z2_ezovev_config_init(&c);
    return c;
  }();
  return config;
}
inline std::uint32_t chunk_bytes() {
  return default_config().receive_chunk_bytes;
}
inline int receive_buffer_bytes() {
  return static_cast<int>(default_config().socket_receive_buffer_bytes);
}
inline constexpr std::string_view kToken = "bench-endpoint-key-0123456789";

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(2);
}
[[noreturn]] inline void die_errno(const std::string& what) {
  die(what + ": " + std::strerror(errno));
}

inline std::int64_t now_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline void cpu_pause() noexcept {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Sleeps until the monotonic time `when_ns`, with a few microseconds of spinning at most. A
// paced sender that spun between messages would keep a core busy, and the scheduler then
// parks the receiving threads behind it for whole time slices.
inline void wait_until_ns(std::int64_t when_ns) {
  constexpr std::int64_t kSpinNs = 3000;
  std::int64_t now = now_ns();
  if (when_ns - now > kSpinNs) {
    const std::int64_t wake = when_ns - kSpinNs;
    timespec ts{static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
  while (now_ns() < when_ns) cpu_pause();
}

// Lets the paced sender's sleeps end on time rather than up to 50 µs late.
inline void tight_timer_slack() {
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// A send time stamped into a payload: monotonic nanoseconds, little-endian.
inline void store_stamp(unsigned char* p, std::int64_t ns) noexcept {
  store_le64(p, static_cast<std::uint64_t>(ns));
}
inline std::int64_t load_stamp(const unsigned char* p) noexcept {
  return static_cast<std::int64_t>(load_le64(p));
}

// Keeps a copy that nothing reads from being optimised away.
inline void keep(const void* p) noexcept {
  asm volatile("" : : "r"(p) : "memory");
}

// futex on a 32-bit atomic: the hand-off test's sender sleeps here between messages.
inline void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, int timeout_ms) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == 4);
  timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts,
            nullptr, 0);
}
inline void futex_wake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

// A counter written by one thread and read now and then by another; owns its cache line.
struct alignas(64) Counter {
  std::atomic<std::uint64_t> value{0};
  void bump() noexcept {
    value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::uint64_t get() const noexcept { return value.load(std::memory_order_relaxed); }
};

// ---- core placement ---------------------------------------------------------------------------

// Which cores the senders and the receivers run on, the same for every row: where a receiving
// thread sits relative to its sender decides loopback speed (a sender and receiver that share a
// core, or its cache, move the data at up to twice the rate of a pair that do not), so a row
// left to the scheduler can beat another only by where it happened to land. The cores this
// process may use are split: the first `senders` for the senders, the rest for the receivers.
struct Placement {
  cpu_set_t sender{};
  cpu_set_t receiver{};
  std::vector<int> sender_cores;
  std::vector<int> receiver_cores;
  bool pinned = false;
};

// The cores this process was started on; read once, before any row narrows them.
inline const cpu_set_t& allowed_cpus() {
  static const cpu_set_t allowed = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) CPU_ZERO(&set);
    return set;
  }();
  return allowed;
}

inline Placement placement_for(std::size_t senders) {
  Placement p;
  const cpu_set_t& allowed = allowed_cpus();
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < senders + 1) return p;
  CPU_ZERO(&p.sender);
  CPU_ZERO(&p.receiver);
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    CPU_SET(cpus[i], i < senders ? &p.sender : &p.receiver);
    (i < senders ? p.sender_cores : p.receiver_cores).push_back(static_cast<int>(cpus[i]));
  }
  p.pinned = true;
  return p;
}

// Restricts the calling thread (and the threads it starts from now on) to `cpus`.
inline void run_on(const Placement& p, const cpu_set_t& cpus) {
  if (p.pinned) ::sched_setaffinity(0, sizeof cpus, &cpus);
}

// The placement of the row being run; set by the program before each row.
inline Placement& current_placement() {
  static Placement placement;
  return placement;
}
// Gives the calling thread back every allowed core and sets the placement of the next row.
inline void place_row(std::size_t senders) {
  const cpu_set_t& allowed = allowed_cpus();
  if (CPU_COUNT(&allowed) > 0) ::sched_setaffinity(0, sizeof allowed, &allowed);
  current_placement() = placement_for(senders);
}
inline void run_as_receiver() {
  run_on(current_placement(), current_placement().receiver);
}

inline pid_t own_tid() noexcept {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}
// Pins thread `tid` of this process to one core (-1: leaves it); false when the kernel refuses.
inline bool pin_thread(pid_t tid, int core) {
  if (core < 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(core), &set);
  return ::sched_setaffinity(tid, sizeof set, &set) == 0;
}
inline void pin_self(int core) {
  if (!pin_thread(own_tid(), core)) die_errno("sched_setaffinity");
}

// Each measured thread gets a core of its own within its side's cores: endpoint i's sender the
// i-th sending core; its network-side thread (the library's network thread, a limit receiver)
// and its consumer (the delivery thread, a polling reader, the two-thread limit's second
// thread) the next two receiving cores, wrapping when there are fewer. -1 when nothing is pinned.
inline int core_of(const std::vector<int>& cores, std::size_t i) {
  return current_placement().pinned && !cores.empty() ? cores[i % cores.size()] : -1;
}
inline int sender_core(std::size_t endpoint) {
  return core_of(current_placement().sender_cores, endpoint);
}
inline int network_core(std::size_t endpoint) {
  return core_of(current_placement().receiver_cores, 2 * endpoint);
}
inline int consumer_core(std::size_t endpoint) {
  return core_of(current_placement().receiver_cores, 2 * endpoint + 1);
}
inline void run_as_sender(std::size_t endpoint = 0) {
  pin_self(sender_core(endpoint));
}
inline void run_as_network(std::size_t endpoint) {
  pin_self(network_core(endpoint));
}
inline void run_as_consumer(std::size_t endpoint) {
  pin_self(consumer_core(endpoint));
}

// What the tables say about placement.
inline std::string describe_placement(std::size_t senders) {
  const Placement p = placement_for(senders);
  if (!p.pinned) return "not pinned (too few cores allowed)";
  const auto list = [](const cpu_set_t& set) {
    std::string text;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      if (!text.empty()) text.push_back(',');
      text.append(std::to_string(cpu));
    }
    return text;
  };
  return "senders on cores " + list(p.sender) + ", receivers on " + list(p.receiver) +
         ", each thread pinned to one core (endpoint i: network thread on the receivers' core "
         "2i, its delivery thread or reader on core 2i + 1, counted from 0 and wrapping)";
}

// ---- sockets -------------------------------------------------------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listener on 127.0.0.1 with a port of the kernel's choice.
inline Fd listen_loopback(std::uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) die_errno("socket");
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = loopback_address(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die_errno("bind");
  }
  if (::listen(fd.get(), 8) != 0) die_errno("listen");
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

inline void set_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline void set_nodelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Accepts one connection within `timeout_ms`; -1 when none came.
inline Fd accept_within(int listener, int timeout_ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return Fd();
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Reads exactly `size` bytes (the receiver's token); false on failure or time-out.
inline bool read_exact(int fd, unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, data + done, size - done, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool write_all(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Accepts the receiver's connection and checks its token (sizes only are ever reported).
inline Fd accept_receiver(int listener) {
  Fd fd = accept_within(listener, 5000);
  if (fd.get() < 0) die("no receiver connected within 5 s");
  set_timeouts(fd.get(), 2000);
  set_nodelay(fd.get());
  unsigned char token[kToken.size()];
  if (!read_exact(fd.get(), token, sizeof token) ||
      std::memcmp(token, kToken.data(), kToken.size()) != 0) {
    die("receiver sent no valid token (" + std::to_string(kToken.size()) + " bytes expected)");
  }
  set_timeouts(fd.get(), 200);
  return fd;
}

// ---- frames --------------------------------------------------------------------------------

// Whole frames of one payload size filling about one receive chunk. Payload bytes follow a
// pattern so that a copy cannot be skipped for known contents.
inline std::vector<unsigned char> build_batch(std::uint32_t payload) {
  const std::size_t frame = 4 + static_cast<std::size_t>(payload);
  const std::size_t frames = std::max<std::size_t>(1, chunk_bytes() / frame);
  std::vector<unsigned char> batch(frames * frame);
  for (std::size_t f = 0; f < frames; ++f) {
    unsigned char* p = batch.data() + f * frame;
    store_le32(p, payload);
    for (std::uint32_t i = 0; i < payload; ++i) p[4 + i] = static_cast<unsigned char>(f + i);
  }
  return batch;
}

// What every sender here has: a loopback listener, a stop flag and the sending thread. The
// owner stops it in its destructor, before the members the thread uses go.
class SenderThread {
 public:
  SenderThread() { listener_ = listen_loopback(port_); }
  ~SenderThread() { stop(); }
  SenderThread(const SenderThread&) = delete;
  SenderThread& operator=(const SenderThread&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  int listener() const noexcept { return listener_.get(); }
  const std::atomic<bool>& stop_flag() const noexcept { return stop_; }
  bool stopping() const noexcept { return stop_.load(std::memory_order_relaxed); }

  template <class Body>
  void start(Body body) {
    thread_ = std::thread(std::move(body));
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::uint16_t port_ = 0;
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Writes one pre-built batch of frames over and over, as fast as the socket takes it, until
// stopped. The batch holds whole frames, so resuming a partial write keeps the stream in step.
class StreamSender {
 public:
  explicit StreamSender(std::uint32_t payload, std::size_t endpoint = 0)
      : batch_(build_batch(payload)), endpoint_(endpoint) {}
  ~StreamSender() { stop(); }

  std::uint16_t port() const noexcept { return sender_.port(); }
  void start() {
    sender_.start([this] { run(); });
  }
  void stop() { sender_.stop(); }

 private:
  void run() {
    run_as_sender(endpoint_);
    Fd fd = accept_receiver(sender_.listener());
    std::size_t offset = 0;
    while (!sender_.stopping()) {
      const ssize_t n =
          ::send(fd.get(), batch_.data() + offset, batch_.size() - offset, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;  // the receiver went away
      }
      offset += static_cast<std::size_t>(n);
      if (offset == batch_.size()) offset = 0;
    }
    ::shutdown(fd.get(), SHUT_WR);
  }

  std::vector<unsigned char> batch_;
  std::size_t endpoint_;
  SenderThread sender_;  // last: it goes first, so the thread ends before the batch
};

// The floor of the work any receiver of this protocol must do: recv into one chunk, cut the
// frames, copy each payload into a preallocated slot. No queue, no second thread, no counters
// beyond what `on_message` keeps.
template <class OnMessage>
class FrameCutter {
 public:
  explicit FrameCutter(OnMessage& on_message) : on_message_(on_message) {}

  // False on a header above the largest payload.
  bool consume(const unsigned char* data, std::size_t size) {
    std::size_t pos = 0;
    while (pos < size) {
      if (!in_payload_) {
        if (header_filled_ == 0 && size - pos >= 4) {
          length_ = load_le32(data + pos);
          pos += 4;
        } else {
          const std::size_t take = std::min<std::size_t>(4 - header_filled_, size - pos);
          std::memcpy(header_ + header_filled_, data + pos, take);
          header_filled_ += static_cast<std::uint32_t>(take);
          pos += take;
          if (header_filled_ < 4) break;
          header_filled_ = 0;
          length_ = load_le32(header_);
        }
        if (length_ > Z2_EZOVEV_MAX_PAYLOAD) return false;
        done_ = 0;
        in_payload_ = true;
      }
      const std::size_t take = std::min<std::size_t>(length_ - done_, size - pos);
      std::memcpy(slot_ + done_, data + pos, take);
      done_ += static_cast<std::uint32_t>(take);
      pos += take;
      if (done_ == length_) {
        on_message_(slot_, length_);
        in_payload_ = false;
      }
    }
    return true;
  }

 private:
  OnMessage& on_message_;
  alignas(64) unsigned char slot_[kSlotBytes];
  unsigned char header_[4] = {};
  std::uint32_t header_filled_ = 0;
  std::uint32_t length_ = 0;
  std::uint32_t done_ = 0;
  bool in_payload_ = false;
};

// Connects to a sender like the library does (same receive buffer, same token).
inline Fd connect_like_library(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) die_errno("socket");
  const int rcvbuf = receive_buffer_bytes();
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  set_nodelay(fd.get());
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    die_errno("connect");
  }
  set_timeouts(fd.get(), 200);
  if (!write_all(fd.get(), reinterpret_cast<const unsigned char*>(kToken.data()), kToken.size())) {
    die_errno("token");
  }
  return fd;
}

inline void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

enum class ReceiveMode {
  Blocking,  // blocking recv calls
  Polled,    // non-blocking recv until the socket is drained, then poll, as the library reads
};

inline void nothing_after_chunk() noexcept {}

// Reads until the sender closes or `quit` is set; `after_chunk` runs once per received chunk,
// after its messages.
template <class OnMessage, class AfterChunk = void (*)() noexcept>
void run_limit_receiver(std::uint16_t port, OnMessage& on_message, const std::atomic<bool>& quit,
                        ReceiveMode mode = ReceiveMode::Polled,
                        AfterChunk after_chunk = nothing_after_chunk) {
  Fd fd = connect_like_library(port);
  if (mode == ReceiveMode::Polled) set_nonblocking(fd.get());
  std::vector<unsigned char> chunk(chunk_bytes());
  FrameCutter<OnMessage> cutter(on_message);
  while (!quit.load(std::memory_order_relaxed)) {
    const ssize_t n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && mode == ReceiveMode::Polled) {
        pollfd p{fd.get(), POLLIN, 0};
        ::poll(&p, 1, 200);
        continue;
      }
      if (errno == EAGAIN) continue;
      break;
    }
    if (!cutter.consume(chunk.data(), static_cast<std::size_t>(n))) die("bad frame header");
    after_chunk();
  }
}

// ---- the library -----------------------------------------------------------------------------

struct LibraryClient {
  LibraryClient(const std::vector<std::uint16_t>& ports, z2_ezovev_message_callback callback,
                void* user_data, std::uint32_t capacity = 0) {
    endpoints.resize(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
      z2_ezovev_endpoint_config_init(&endpoints[i]);
      endpoints[i].client_id = static_cast<std::uint32_t>(i);
      endpoints[i].host = "127.0.0.1";
      endpoints[i].port = ports[i];
      endpoints[i].token = reinterpret_cast<const std::uint8_t*>(kToken.data());
      endpoints[i].token_length = static_cast<std::uint32_t>(kToken.size());
    }
    z2_ezovev_config config;
    z2_ezovev_config_init(&config);
    config.endpoints = endpoints.data();
    config.endpoint_count = static_cast<std::uint32_t>(endpoints.size());
    if (capacity != 0) config.queue_capacity_messages = capacity;
    // Throughput rows measure the steady state, so a full ring holds the sender back instead
    // of cutting the connection.
    config.queue_full_policy = Z2_EZOVEV_QUEUE_FULL_BLOCK;
    config.message_callback = callback;
    config.user_data = user_data;
    const z2_ezovev_result result = z2_ezovev_create(&config, &handle);
    if (result != Z2_EZOVEV_OK) {
      die(std::string("z2_ezovev_create: ") + z2_ezovev_result_string(result));
    }
  }
  ~LibraryClient() {
    if (handle != nullptr) z2_ezovev_destroy(handle);
  }
  LibraryClient(const LibraryClient&) = delete;
  LibraryClient& operator=(const LibraryClient&) = delete;

  void start() {
    const z2_ezovev_result result = z2_ezovev_start(handle);
    if (result != Z2_EZOVEV_OK) {
      die(std::string("z2_ezovev_start: ") + z2_ezovev_result_string(result));
    }
  }
  void stop() { z2_ezovev_stop(handle); }

  std::vector<z2_ezovev_endpoint_config> endpoints;
  z2_ezovev* handle = nullptr;
};

// True once every endpoint of the client is connected.
inline bool all_connected(z2_ezovev* handle, std::size_t endpoints) {
  for (std::size_t i = 0; i < endpoints; ++i) {
    z2_ezovev_stats stats;
    z2_ezovev_stats_init(&stats);
    if (z2_ezovev_get_stats(handle, static_cast<std::uint32_t>(i), &stats) != Z2_EZOVEV_OK ||
        stats.connected == 0) {
      return false;
    }
  }
  return true;
}

// A reader thread on endpoint `client_id`'s consumer core: runs `on_message(buffer)` for every
// message that a blocking z2_ezovev_read of that endpoint returns, until `quit` is set or the
// client stops.
template <class OnMessage>
std::thread start_reader(LibraryClient& client, std::uint32_t client_id,
                         const std::atomic<bool>& quit, OnMessage on_message) {
  return std::thread([&client, client_id, &quit, on_message]() mutable {
    run_as_consumer(client_id);
    alignas(64) std::uint8_t buffer[kSlotBytes];
    std::uint32_t length = 0;
    while (!quit.load(std::memory_order_relaxed)) {
      const z2_ezovev_result result = z2_ezovev_read(
          client.handle, client_id, buffer, sizeof buffer, &length, Z2_EZOVEV_WAIT_FOREVER);
      if (result == Z2_EZOVEV_OK) {
        on_message(buffer);
      } else if (result == Z2_EZOVEV_STOPPED) {
        break;
      } else if (result != Z2_EZOVEV_TIMEOUT) {
        die(std::string("z2_ezovev_read: ") + z2_ezovev_result_string(result));
      }
    }
  });
}

// ---- statistics and output -------------------------------------------------------------------

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
inline double min_of(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}
inline double max_of(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Percentile of sorted samples by the nearest-rank rule.
template <class T>
T percentile(const std::vector<T>& sorted, double p) {
  if (sorted.empty()) return T{};
  const double rank = p * static_cast<double>(sorted.size());
  std::size_t index = static_cast<std::size_t>(rank);
  if (index >= sorted.size()) index = sorted.size() - 1;
  return sorted[index];
}

inline std::string fmt(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

inline bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (flag == argv[i]) return true;
  }
  return false;
}

// "--name value"; `fallback` when absent.
inline std::string option(int argc, char** argv, std::string_view name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) return argv[i + 1];
  }
  return fallback;
}
inline long option_int(int argc, char** argv, std::string_view name, long fallback) {
  const std::string text = option(argc, argv, name, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value < 0) die("bad value for " + std::string(name));
  return value;
}
// A comma-separated list, e.g. "--payloads 0,100".
inline std::vector<std::string> option_list(int argc, char** argv, std::string_view name,
                                            const std::string& fallback) {
  const std::string text = option(argc, argv, name, fallback);
  std::vector<std::string> items;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t end = std::min(text.find(',', begin), text.size());
    if (end > begin) items.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return items;
}

}  // namespace z2bench
