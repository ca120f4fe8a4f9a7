// SPDX-License-Identifier: Apache-2.0
// Socket tuning, readiness waits and the closing of an endpoint's registered socket, driven
// directly on the internals of a created (not started) client against loopback peers.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/handle.hpp"
#include "connection/socket_options.hpp"
#include "connection/socket_wait.hpp"
#include "endpoint_harness.hpp"
#include "fixture_server.hpp"
#include "runtime/client.hpp"
#include "sockets.hpp"
#include "zeva2_roz_ovudid.h"

namespace {

using zeva2::EndpointState;
using zeva2::SocketEvent;
using zeva2::SocketWaitResult;
using zeva2::test::fd_is_open;
using zeva2::test::FixtureServer;
using zeva2::test::loopback;
using zeva2::test::open_descriptor_count;
using zeva2::test::Peer;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr std::uint32_t kClientId = 7;
constexpr Millis kWait{10000};

using Tweak = zeva2::test::ConfigTweak;

// The shared harness with this file's client id, its run flag left as created.
class Harness : public zeva2::test::EndpointHarness {
 public:
  explicit Harness(const Tweak& tweak = {})
      : EndpointHarness({.client_id = kClientId, .token = {}, .running = false, .tweak = tweak}) {}
};

int int_option(int fd, int level, int name) {
  int value = -12345;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) {
    ADD_FAILURE() << "getsockopt(" << level << ", " << name << ") failed, errno " << errno;
  }
  return value;
}

// errno of setting one option on a fresh descriptor, 0 when it took.
int set_option_errno(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Fd tcp_socket() {
  return Fd(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

// A descriptor number that is certainly not open: high, so no other thread gets it meanwhile.
int closed_descriptor() {
  Fd probe = tcp_socket();
  const int fd = ::fcntl(probe.get(), F_DUPFD, 900);
  if (fd >= 0) ::close(fd);
  return fd;
}

// A blocking client connection to `port`, switched to non-blocking once connected.
Fd connect_loopback(std::uint16_t port) {
  Fd fd = tcp_socket();
  const sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect to the fixture failed, errno " << errno;
    return Fd();
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

// ---- keep-alive seconds ----------------------------------------------------------------------

struct SecondsCase {
  std::uint32_t ms;
  int seconds;
};

TEST(KeepaliveSeconds, RoundsEveryBegunSecondUpAndNeverBelowOne) {
  const SecondsCase cases[] = {
      {0, 1},
      {1, 1},
      {999, 1},
      {1000, 1},
      {1001, 2},
      {1999, 2},
      {2000, 2},
      {2001, 3},
      {10000, 10},
      {30000, 30},
      {30001, 31},
      {86399999, 86400},
      {86400000, 86400},
  };
  for (const SecondsCase& c : cases) {
    EXPECT_EQ(zeva2::keepalive_seconds(c.ms), c.seconds) << c.ms << " ms";
  }
}

// ---- configure_socket ------------------------------------------------------------------------

struct KeepaliveCase {
  std::uint32_t idle_ms;
  std::uint32_t interval_ms;
  std::uint32_t probes;
  int idle_s;
  int interval_s;
};

class ConfigureSocketKeepalive : public ::testing::TestWithParam<KeepaliveCase> {};

TEST_P(ConfigureSocketKeepalive, SetsKeepaliveAndNoDelayInWholeSeconds) {
  const KeepaliveCase c = GetParam();
  Harness harness([&](z2_ezovev_config& config, z2_ezovev_endpoint_config&) {
    config.keepalive_idle_ms = c.idle_ms;
    config.keepalive_interval_ms = c.interval_ms;
    config.keepalive_probe_count = c.probes;
  });
  const Fd fd = tcp_socket();
  ASSERT_GE(fd.get(), 0);
  harness.endpoint().configure_socket(fd.get());

  EXPECT_EQ(int_option(fd.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_option(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), c.idle_s);
  EXPECT_EQ(int_option(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL), c.interval_s);
  EXPECT_EQ(int_option(fd.get(), IPPROTO_TCP, TCP_KEEPCNT), static_cast<int>(c.probes));
}

// Values away from the kernel defaults (7200 s, 75 s, 9 probes), so a skipped option shows, and
// within the kernel's limits (32767 s, 127 probes).
INSTANTIATE_TEST_SUITE_P(Rounding, ConfigureSocketKeepalive,
                         ::testing::Values(KeepaliveCase{1, 999, 1, 1, 1},
                                           KeepaliveCase{1000, 1001, 2, 1, 2},
                                           KeepaliveCase{1999, 2000, 3, 2, 2},
                                           KeepaliveCase{2001, 30000, 5, 3, 30},
                                           KeepaliveCase{30000, 10000, 127, 30, 10},
                                           KeepaliveCase{32767000, 4001, 17, 32767, 5}));

class ConfigureSocketReceiveBuffer : public ::testing::TestWithParam<std::int32_t> {};

// The kernel doubles, floors and caps the request, so the field is checked against what the
// system reports for the same request, not against the request itself.
TEST_P(ConfigureSocketReceiveBuffer, RecordsTheSizeTheSystemReportsBack) {
  const std::int32_t requested = GetParam();
  Harness harness([&](z2_ezovev_config& config, z2_ezovev_endpoint_config&) {
    config.socket_receive_buffer_bytes = requested;
  });
  const Fd probe = tcp_socket();
  ASSERT_EQ(set_option_errno(probe.get(), SOL_SOCKET, SO_RCVBUF, requested), 0);
  const int expected = int_option(probe.get(), SOL_SOCKET, SO_RCVBUF);
  ASSERT_GT(expected, 0);

  EndpointState& endpoint = harness.endpoint();
  endpoint.connection.effective_receive_buffer_bytes.store(1);  // a value no request reads back as
  const Fd fd = tcp_socket();
  endpoint.configure_socket(fd.get());

  const int read_back = int_option(fd.get(), SOL_SOCKET, SO_RCVBUF);
  EXPECT_EQ(read_back, expected) << "requested " << requested;
  EXPECT_EQ(endpoint.connection.effective_receive_buffer_bytes.load(),
            static_cast<std::uint32_t>(read_back));
}

INSTANTIATE_TEST_SUITE_P(Requests, ConfigureSocketReceiveBuffer,
                         ::testing::Values(1, 4096, 65536, 262144, 16777216, 2147483647));

struct LogLine {
  std::uint32_t client_id;
  std::uint32_t level;
  std::string text;
};

class LogSink {
 public:
  static void callback(void* user_data, std::uint32_t client_id, std::uint32_t level,
                       const char* text) {
    auto* sink = static_cast<LogSink*>(user_data);
    const std::lock_guard lock(sink->mutex_);
    sink->lines_.push_back({client_id, level, text});
  }
  std::vector<LogLine> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// What else a row proves on the descriptor once configure_socket has run.
enum class AfterCheck { None, ChainEndedAtIdle, ChainEndedAtCount };

struct FailingKind {
  const char* name;
  std::function<int()> open;
  // Keep-alive settings; the kernel caps TCP_KEEPIDLE at 32767 s and TCP_KEEPCNT at 127, so the
  // larger values that a configuration may hold make those steps fail on a real TCP socket.
  std::uint32_t idle_ms;
  int idle_s;
  std::uint32_t probes;
  AfterCheck after = AfterCheck::None;
};

class ConfigureSocketFailures : public ::testing::TestWithParam<FailingKind> {};

// Descriptors that refuse some or all options: each failure is one warning with its errno, the
// keep-alive chain stops at its first failure and warns once, and the sequence carries on.
TEST_P(ConfigureSocketFailures, WarnsOncePerFailedStepAndCarriesOn) {
  const FailingKind kind = GetParam();
  constexpr std::uint32_t kIntervalMs = 4500;
  constexpr int kIntervalS = 5;

  // What this descriptor kind refuses, probed option by option on a fresh one.
  std::vector<std::string> expected;
  std::uint32_t expected_buffer = 0;
  bool buffer_read_back = false;
  int untouched_interval = 0;
  int untouched_count = 0;
  {
    const Fd probe(kind.open());
    ASSERT_GE(probe.get(), 0);
    const auto expect = [&](const char* prefix, int error) {
      if (error != 0) expected.push_back(prefix + std::to_string(error));
    };
    expect("failed to set SO_RCVBUF, socket_error=",
           set_option_errno(probe.get(), SOL_SOCKET, SO_RCVBUF, 65536));
    int value = 0;
    socklen_t length = sizeof value;
    buffer_read_back = ::getsockopt(probe.get(), SOL_SOCKET, SO_RCVBUF, &value, &length) == 0;
    expected_buffer = static_cast<std::uint32_t>(std::max(value, 0));
    expect("failed to enable SO_KEEPALIVE, socket_error=",
           set_option_errno(probe.get(), SOL_SOCKET, SO_KEEPALIVE, 1));
    length = sizeof untouched_interval;
    ::getsockopt(probe.get(), IPPROTO_TCP, TCP_KEEPINTVL, &untouched_interval, &length);
    length = sizeof untouched_count;
    ::getsockopt(probe.get(), IPPROTO_TCP, TCP_KEEPCNT, &untouched_count, &length);
    int chain = set_option_errno(probe.get(), IPPROTO_TCP, TCP_KEEPIDLE, kind.idle_s);
    if (chain == 0) chain = set_option_errno(probe.get(), IPPROTO_TCP, TCP_KEEPINTVL, kIntervalS);
    if (chain == 0) {
      chain =
          set_option_errno(probe.get(), IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(kind.probes));
    }
    expect("failed to tune TCP keepalive, socket_error=", chain);
    expect("failed to set TCP_NODELAY, socket_error=",
           set_option_errno(probe.get(), IPPROTO_TCP, TCP_NODELAY, 1));
  }
  if (expected.empty()) GTEST_SKIP() << kind.name << " accepts every option here";

  // The event thread only runs in a started client. A host name with a label over 63 bytes
  // fails resolution locally, so the network thread logs that and sleeps out a long backoff.
  LogSink sink;
  const std::string host = std::string(70, 'a') + ".test";
  Harness harness([&](z2_ezovev_config& config, z2_ezovev_endpoint_config& endpoint) {
    endpoint.host = host.c_str();
    config.socket_receive_buffer_bytes = 65536;
    config.keepalive_idle_ms = kind.idle_ms;
    config.keepalive_interval_ms = kIntervalMs;
    config.keepalive_probe_count = kind.probes;
    config.reconnect_initial_delay_ms = 600000;
    config.reconnect_max_delay_ms = 600000;
    config.log_callback = &LogSink::callback;
    config.user_data = &sink;
  });
  EndpointState& endpoint = harness.endpoint();
  endpoint.connection.effective_receive_buffer_bytes.store(4242);
  ASSERT_EQ(z2_ezovev_start(harness.handle()), Z2_EZOVEV_OK);
  harness.mark_started();
  const Fd fd(kind.open());
  endpoint.configure_socket(fd.get());
  EXPECT_EQ(endpoint.connection.effective_receive_buffer_bytes.load(),
            buffer_read_back ? expected_buffer : 4242u);
  // Stop delivers every queued event before it returns.
  ASSERT_EQ(z2_ezovev_stop(harness.handle()), Z2_EZOVEV_OK);

  std::vector<std::string> warnings;
  for (const LogLine& line : sink.lines()) {
    if (line.text.rfind("failed to ", 0) != 0) continue;
    EXPECT_EQ(line.client_id, kClientId) << line.text;
    EXPECT_EQ(line.level, static_cast<std::uint32_t>(Z2_EZOVEV_LOG_WARNING)) << line.text;
    warnings.push_back(line.text);
  }
  EXPECT_EQ(warnings, expected) << kind.name;

  if (kind.after == AfterCheck::ChainEndedAtIdle) {
    // The chain ended at its first step; the option after the chain was still set.
    EXPECT_EQ(int_option(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL), untouched_interval);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_TCP, TCP_KEEPCNT), untouched_count);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY), 1);
  }
  if (kind.after == AfterCheck::ChainEndedAtCount) {
    EXPECT_EQ(int_option(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), kind.idle_s);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL), kIntervalS);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY), 1);
  }
}

int open_pipe_end() {
  int ends[2] = {-1, -1};
  if (::pipe(ends) != 0) return -1;
  ::close(ends[1]);
  return ends[0];
}

int open_tcp() {
  return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConfigureSocketFailures,
    ::testing::Values(
        FailingKind{"pipe", open_pipe_end, 30000, 30, 3},
        FailingKind{"unix_stream", [] { return ::socket(AF_UNIX, SOCK_STREAM, 0); }, 30000, 30, 3},
        FailingKind{"udp", [] { return ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }, 30000, 30, 3},
        FailingKind{"tcp_idle_beyond_kernel_limit", open_tcp, 86400000, 86400, 3,
                    AfterCheck::ChainEndedAtIdle},
        FailingKind{"tcp_probes_beyond_kernel_limit", open_tcp, 30000, 30, 255,
                    AfterCheck::ChainEndedAtCount}),
    [](const ::testing::TestParamInfo<FailingKind>& row) { return std::string(row.param.name); });

// ---- wait_socket_event -----------------------------------------------------------------------

TEST(WaitSocketEvent, ClosedDescriptorFailsWithEbadf) {
  const int fd = closed_descriptor();
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(fd_is_open(fd));
  const std::atomic<bool> running{true};
  for (const SocketEvent event : {SocketEvent::Readable, SocketEvent::Writable}) {
    const zeva2::SocketWait wait = zeva2::wait_socket_event(fd, event, 5000, running);
    EXPECT_EQ(wait.result, SocketWaitResult::Failed);
    EXPECT_EQ(wait.error, EBADF);
  }
}

TEST(WaitSocketEvent, ClearedRunFlagStopsBeforeAnyPoll) {
  const std::atomic<bool> running{false};
  // A poll would report the closed descriptor as Failed.
  const int closed = closed_descriptor();
  ASSERT_GE(closed, 0);
  EXPECT_EQ(zeva2::wait_socket_event(closed, SocketEvent::Readable, 5000, running).result,
            SocketWaitResult::Stopped);

  // A poll would wait out the whole minute on an idle connection.
  FixtureServer server;
  const Fd fd = connect_loopback(server.port());
  ASSERT_GE(fd.get(), 0);
  const auto started = Clock::now();
  EXPECT_EQ(zeva2::wait_socket_event(fd.get(), SocketEvent::Readable, 60000, running).result,
            SocketWaitResult::Stopped);
  EXPECT_LT(Clock::now() - started, 5s);
}

class WaitSocketEventTimeout : public ::testing::TestWithParam<std::uint32_t> {};

// The last poll may end up to a millisecond early, because its timeout drops the fraction; but
// the first poll of a wait under 2 ms still waits the full 1 ms instead of returning at once.
TEST_P(WaitSocketEventTimeout, IdleSocketTimesOutAfterTheTimeout) {
  const std::uint32_t timeout_ms = GetParam();
  FixtureServer server;
  const Fd fd = connect_loopback(server.port());
  ASSERT_GE(fd.get(), 0);
  const std::atomic<bool> running{true};
  const auto started = Clock::now();
  const zeva2::SocketWait wait =
      zeva2::wait_socket_event(fd.get(), SocketEvent::Readable, timeout_ms, running);
  const auto elapsed = Clock::now() - started;
  EXPECT_EQ(wait.result, SocketWaitResult::TimedOut);
  EXPECT_GE(elapsed, Millis(std::max<std::uint32_t>(1, timeout_ms - 1)));
  EXPECT_LT(elapsed, Millis(timeout_ms) + 5s);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, WaitSocketEventTimeout, ::testing::Values(1u, 2u, 3u, 150u));

TEST(WaitSocketEvent, TinyTimeoutStillPollsOnce) {
  const zeva2::test::Bytes hello = zeva2::test::to_bytes("hello");
  FixtureServer server([&](Peer& peer) {
    peer.send(hello);
    peer.wait_closed_by_client(kWait);
  });
  const Fd fd = connect_loopback(server.port());
  ASSERT_GE(fd.get(), 0);
  // Wait with the test's own poll until the data is there, then ask with the smallest timeout.
  pollfd entry{fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, static_cast<int>(kWait.count())), 1);
  const std::atomic<bool> running{true};
  EXPECT_EQ(zeva2::wait_socket_event(fd.get(), SocketEvent::Readable, 1, running).result,
            SocketWaitResult::Ready);
}

// How the peer leaves the client's socket before the wait.
enum class PeerAction { None, SendData, SendDataThenClose, Close, Reset, NeverConnected };

struct ConditionCase {
  const char* name;
  PeerAction action;
  SocketEvent event;
  // poll() bits the situation must show before the wait is judged; the row is skipped if this
  // network stack shows something else.
  short required;
  short forbidden;
  SocketWaitResult expected;
  int expected_error;
};

// The rule for one poll result: the requested event wins, then POLLNVAL, POLLERR or POLLHUP
// fail. POLLNVAL cannot come from an open socket, so its order against the event is moot here.
zeva2::SocketWait expected_by_rule(short revents, SocketEvent event) {
  const short wanted = event == SocketEvent::Readable ? POLLIN : POLLOUT;
  if (revents & POLLNVAL) return {SocketWaitResult::Failed, EBADF};
  if (revents & wanted) return {SocketWaitResult::Ready, 0};
  if (revents & (POLLERR | POLLHUP)) return {SocketWaitResult::Failed, ECONNRESET};
  return {SocketWaitResult::TimedOut, 0};
}

class WaitSocketEventConditions : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(WaitSocketEventConditions, RequestedEventWinsOverHangupAndErrors) {
  const ConditionCase c = GetParam();
  const PeerAction action = c.action;
  FixtureServer server([action](Peer& peer) {
    const zeva2::test::Bytes data = zeva2::test::to_bytes("pending");
    switch (action) {
      case PeerAction::SendData:
        peer.send(data);
        break;
      case PeerAction::SendDataThenClose:
        peer.send(data);
        peer.close(kWait);
        return;
      case PeerAction::Close:
        peer.close(kWait);
        return;
      case PeerAction::Reset:
        peer.reset();
        return;
      case PeerAction::None:
      case PeerAction::NeverConnected:
        break;
    }
    peer.wait_closed_by_client(kWait);
  });
  Fd fd;
  if (action == PeerAction::NeverConnected) {
    fd = tcp_socket();
  } else {
    fd = connect_loopback(server.port());
    ASSERT_TRUE(server.wait_for_connections(1, kWait));
  }
  ASSERT_GE(fd.get(), 0);

  const short wanted = c.event == SocketEvent::Readable ? POLLIN : POLLOUT;
  const short asked = static_cast<short>(wanted | POLLERR | POLLHUP | POLLNVAL);
  // Let the peer's doing arrive: poll (without consuming anything) until the bits show.
  short revents = 0;
  const auto deadline = Clock::now() + kWait;
  for (;;) {
    pollfd entry{fd.get(), static_cast<short>(asked | POLLRDHUP), 0};
    ASSERT_GE(::poll(&entry, 1, 10), 0);
    revents = entry.revents;
    if ((revents & c.required) == c.required || Clock::now() >= deadline) break;
  }
  if ((revents & c.required) != c.required || (revents & c.forbidden) != 0) {
    GTEST_SKIP() << "poll reports revents 0x" << std::hex << revents << " here, not the 0x"
                 << c.required << " (without 0x" << c.forbidden << ") this case needs";
  }
  const zeva2::SocketWait rule = expected_by_rule(static_cast<short>(revents & asked), c.event);
  EXPECT_EQ(rule.result, c.expected) << "revents 0x" << std::hex << revents;

  const std::atomic<bool> running{true};
  const zeva2::SocketWait wait = zeva2::wait_socket_event(fd.get(), c.event, 5000, running);
  EXPECT_EQ(wait.result, rule.result) << "revents 0x" << std::hex << revents;
  if (rule.result == SocketWaitResult::Failed) {
    EXPECT_EQ(wait.error, rule.error);
  }
  if (c.expected == SocketWaitResult::Failed) {
    EXPECT_EQ(wait.error, c.expected_error);
  }
}

constexpr short kIn = POLLIN;
constexpr short kOut = POLLOUT;
constexpr short kHup = POLLHUP;
constexpr short kErr = POLLERR;
constexpr short kRdHup = POLLRDHUP;

INSTANTIATE_TEST_SUITE_P(
    Situations, WaitSocketEventConditions,
    ::testing::Values(
        ConditionCase{"data_readable", PeerAction::SendData, SocketEvent::Readable, kIn, 0,
                      SocketWaitResult::Ready, 0},
        ConditionCase{"idle_writable", PeerAction::None, SocketEvent::Writable, kOut, 0,
                      SocketWaitResult::Ready, 0},
        ConditionCase{"data_then_fin_readable", PeerAction::SendDataThenClose,
                      SocketEvent::Readable, static_cast<short>(kIn | kRdHup), 0,
                      SocketWaitResult::Ready, 0},
        ConditionCase{"fin_is_readable", PeerAction::Close, SocketEvent::Readable,
                      static_cast<short>(kIn | kRdHup), 0, SocketWaitResult::Ready, 0},
        ConditionCase{"reset_readable", PeerAction::Reset, SocketEvent::Readable,
                      static_cast<short>(kIn | kHup), 0, SocketWaitResult::Ready, 0},
        ConditionCase{"reset_writable", PeerAction::Reset, SocketEvent::Writable,
                      static_cast<short>(kOut | kHup), 0, SocketWaitResult::Ready, 0},
        ConditionCase{"never_connected_writable", PeerAction::NeverConnected, SocketEvent::Writable,
                      static_cast<short>(kOut | kHup), 0, SocketWaitResult::Ready, 0},
        ConditionCase{"hangup_without_event", PeerAction::NeverConnected, SocketEvent::Readable,
                      kHup, static_cast<short>(kIn | kErr), SocketWaitResult::Failed, ECONNRESET}),
    [](const ::testing::TestParamInfo<ConditionCase>& row) { return std::string(row.param.name); });

// ---- releasing and closing the registered socket ------------------------------------------

TEST(ReleaseSocket, ClosesTheDescriptorAndClearsOnlyItsOwnRegistration) {
  Harness harness;
  EndpointState& endpoint = harness.endpoint();

  Fd registered = tcp_socket();
  Fd other = tcp_socket();
  endpoint.connection.active_socket = registered.get();
  const int other_fd = other.release();
  endpoint.connection.release_socket(other_fd);
  EXPECT_FALSE(fd_is_open(other_fd));
  EXPECT_EQ(endpoint.connection.active_socket, registered.get())
      << "another socket's registration cleared";

  const int registered_fd = registered.release();
  endpoint.connection.release_socket(registered_fd);
  EXPECT_FALSE(fd_is_open(registered_fd));
  EXPECT_EQ(endpoint.connection.active_socket, -1);
}

TEST(CloseActiveSocket, ClosesWhateverIsRegisteredAndToleratesNone) {
  Harness harness;
  EndpointState& endpoint = harness.endpoint();

  // Nothing registered: nothing is closed.
  const std::size_t open_before = open_descriptor_count();
  endpoint.connection.active_socket = -1;
  endpoint.connection.close_active_socket();
  EXPECT_EQ(endpoint.connection.active_socket, -1);
  EXPECT_EQ(open_descriptor_count(), open_before);

  Fd fd = tcp_socket();
  const int number = fd.release();
  endpoint.connection.active_socket = number;
  endpoint.connection.close_active_socket();
  EXPECT_EQ(endpoint.connection.active_socket, -1);
  EXPECT_FALSE(fd_is_open(number));

  // Twice in a row closes nothing the second time.
  endpoint.connection.close_active_socket();
  EXPECT_EQ(endpoint.connection.active_socket, -1);
}

TEST(Interrupt, ShutsTheRegisteredSocketDownWithoutClosingIt) {
  FixtureServer server;
  Harness harness;
  EndpointState& endpoint = harness.endpoint();
  Fd fd = connect_loopback(server.port());
  ASSERT_GE(fd.get(), 0);
  endpoint.connection.active_socket = fd.get();

  harness.client().run.running.store(false);
  endpoint.interrupt();

  EXPECT_TRUE(fd_is_open(fd.get()));
  EXPECT_EQ(endpoint.connection.active_socket, fd.get());
  char byte = 0;
  EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0) << "reading side still open";
  EXPECT_EQ(::send(fd.get(), &byte, 1, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EPIPE);
  endpoint.connection.release_socket(fd.release());
  EXPECT_EQ(endpoint.connection.active_socket, -1);
}

}  // namespace
