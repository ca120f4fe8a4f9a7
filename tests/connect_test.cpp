// SPDX-License-Identifier: Apache-2.0
// Address resolution, connecting over an address list, and the token handshake, driven directly
// on the internals of a created (not started) client: the test thread plays the endpoint's
// network thread, and a second thread plays the stop sequence where a case needs one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/handle.hpp"
#include "connection/connector.hpp"
#include "connection/transport.hpp"
#include "endpoint_harness.hpp"
#include "fixture_server.hpp"
#include "runtime/client.hpp"
#include "sockets.hpp"
#include "wait.hpp"
#include "zeva2_roz_ovudid.h"

namespace {

// The token send over the plain transport, as the worker cycle makes it for a TCP endpoint.
zeva2::StepResult send_plain_token(zeva2::EndpointState& endpoint, int fd) {
  zeva2::PlainTransport transport(fd);
  return zeva2::send_token(endpoint, transport);
}

using zeva2::AddressList;
using zeva2::EndpointState;
using zeva2::StepStatus;
using zeva2::test::Bytes;
using zeva2::test::Counter;
using zeva2::test::eventually;
using zeva2::test::fd_is_open;
using zeva2::test::FixtureServer;
using zeva2::test::loopback;
using zeva2::test::open_descriptor_count;
using zeva2::test::Peer;
using zeva2::test::RefusingPort;
using Clock = std::chrono::steady_clock;

using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

bool sent(const zeva2::StepResult& result) {
  return result.status == StepStatus::Done;
}

constexpr std::uint32_t kClientId = 11;
constexpr Millis kWait{10000};
constexpr std::size_t kMiB = 1048576;

using Tweak = zeva2::test::ConfigTweak;

// The shared harness with this file's client id and the connect and token time-outs its cases
// start from; `tweak` has the last word.
class Harness : public zeva2::test::EndpointHarness {
 public:
  explicit Harness(const Tweak& tweak = {}, Bytes token = {})
      : EndpointHarness(
            {.client_id = kClientId,
             .token = std::move(token),
             .running = true,
             .tweak = [&tweak](z2_ezovev_config& config, z2_ezovev_endpoint_config& endpoint) {
               config.connect_timeout_ms = 10000;
               config.token_send_timeout_ms = 20000;
               if (tweak) tweak(config, endpoint);
             }}) {}
};

Tweak connect_timeout(std::uint32_t ms) {
  return [ms](z2_ezovev_config& config, z2_ezovev_endpoint_config&) {
    config.connect_timeout_ms = ms;
  };
}

Tweak token_timeout(std::uint32_t ms) {
  return [ms](z2_ezovev_config& config, z2_ezovev_endpoint_config&) {
    config.token_send_timeout_ms = ms;
  };
}

// A descriptor number that is certainly not open: high, so no other thread gets it meanwhile.
int closed_descriptor() {
  const int fd = ::fcntl(STDERR_FILENO, F_DUPFD, 900);
  if (fd >= 0) ::close(fd);
  return fd;
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -errno;
  return value;
}

std::uint16_t peer_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// Distinct, non-repeating bytes (a plain pattern could hide a shifted or repeated chunk).
Bytes token_bytes(std::size_t n) {
  Bytes out(n);
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  for (std::uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

// SIGPIPE at its default action (ending the process) and unblocked for the test's lifetime, so
// that a send without MSG_NOSIGNAL to a closed peer kills the test binary instead of passing.
class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, &saved_action_);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe_only, &saved_mask_);
  }
  ~DefaultSigpipe() {
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    ::sigaction(SIGPIPE, &saved_action_, nullptr);
  }
  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

 private:
  struct sigaction saved_action_ {};
  sigset_t saved_mask_{};
};

// ---- resolve_addresses -----------------------------------------------------------------------

struct DottedCase {
  const char* host;
  std::uint16_t port;
  std::uint8_t address[4];
};

class ResolveDotted : public ::testing::TestWithParam<DottedCase> {};

TEST_P(ResolveDotted, GivesExactlyThatAddressInTheSystemLayout) {
  const DottedCase c = GetParam();
  AddressList addresses(3);  // leftovers of an earlier attempt must go
  ASSERT_EQ(zeva2::resolve_addresses(c.host, c.port, addresses).status, StepStatus::Done);
  ASSERT_EQ(addresses.size(), 1u);

  unsigned char raw[16];
  static_assert(sizeof(sockaddr_in) == sizeof raw);
  std::memcpy(raw, &addresses[0], sizeof raw);
  EXPECT_EQ(addresses[0].sin_family, AF_INET);
  EXPECT_EQ(raw[2], c.port >> 8) << "port not in network byte order";
  EXPECT_EQ(raw[3], c.port & 0xff) << "port not in network byte order";
  EXPECT_EQ(0, std::memcmp(raw + 4, c.address, 4));
  for (int i = 8; i < 16; ++i) EXPECT_EQ(raw[i], 0) << "padding byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Hosts, ResolveDotted,
                         ::testing::Values(DottedCase{"127.0.0.1", 80, {127, 0, 0, 1}},
                                           DottedCase{"10.20.30.40", 65535, {10, 20, 30, 40}},
                                           DottedCase{"0.0.0.0", 1, {0, 0, 0, 0}},
                                           DottedCase{"192.168.1.254", 258, {192, 168, 1, 254}},
                                           DottedCase{
                                               "255.255.255.255", 4660, {255, 255, 255, 255}}));

TEST(ResolveAddresses, LocalhostComesFromTheHostsFile) {
  // What the system's own resolver says for the same question, IPv4 only.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  ASSERT_EQ(::getaddrinfo("localhost", nullptr, &hints, &results), 0);
  std::vector<in_addr_t> expected;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    expected.push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
  }
  ::freeaddrinfo(results);

  AddressList addresses;
  ASSERT_EQ(zeva2::resolve_addresses("localhost", 4321, addresses).status, StepStatus::Done);
  ASSERT_EQ(addresses.size(), expected.size());
  bool has_loopback = false;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(addresses[i].sin_family, AF_INET);
    EXPECT_EQ(addresses[i].sin_port, htons(4321));
    EXPECT_EQ(addresses[i].sin_addr.s_addr, expected[i]) << "entry " << i << " out of order";
    has_loopback = has_loopback || addresses[i].sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  EXPECT_TRUE(has_loopback);
}

TEST(ResolveAddresses, OverlongLabelFailsWithNoName) {
  // The resolver rejects a label over 63 bytes before asking any server.
  const std::string host = std::string(64, 'x') + ".example";
  AddressList addresses(2);
  const zeva2::StepResult resolved = zeva2::resolve_addresses(host, 80, addresses);
  EXPECT_EQ(resolved.status, StepStatus::Failed);
  EXPECT_EQ(resolved.code, EAI_NONAME);
  EXPECT_TRUE(addresses.empty());
}

// ---- connect_addresses -----------------------------------------------------------------------

// What listens at one address of the list.
enum class Target { Accepting, Refused, Unanswered };

// One live peer per address, kept for the test's lifetime.
class Targets {
 public:
  explicit Targets(const std::vector<Target>& kinds) {
    for (const Target kind : kinds) {
      switch (kind) {
        case Target::Accepting:
          accepting_.push_back(std::make_unique<FixtureServer>());
          addresses_.push_back(loopback(accepting_.back()->port()));
          break;
        case Target::Refused:
          refusing_.push_back(std::make_unique<RefusingPort>());
          addresses_.push_back(loopback(refusing_.back()->port()));
          break;
        case Target::Unanswered:
          unanswered_.push_back(std::make_unique<FixtureServer>(FixtureServer::never_accept));
          addresses_.push_back(loopback(unanswered_.back()->port()));
          break;
      }
    }
  }
  const AddressList& addresses() const { return addresses_; }
  FixtureServer& accepting(std::size_t i) { return *accepting_.at(i); }

 private:
  std::vector<std::unique_ptr<FixtureServer>> accepting_;
  std::vector<std::unique_ptr<RefusingPort>> refusing_;
  std::vector<std::unique_ptr<FixtureServer>> unanswered_;
  AddressList addresses_;
};

struct ConnectCase {
  const char* name;
  std::vector<Target> targets;
  StepStatus status;
  int error;                // for Failed
  std::size_t connects_to;  // for Connected: index into the address list
};

class ConnectAddresses : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectAddresses, TriesEachAddressInTurnAndLeavesNothingBehind) {
  const ConnectCase& c = GetParam();
  const bool unanswered = std::count(c.targets.begin(), c.targets.end(), Target::Unanswered) > 0;
  std::string why;
  if (unanswered && !FixtureServer::never_accept_supported(&why)) {
    GTEST_SKIP() << "no connect can be left pending here: " << why;
  }
  constexpr std::uint32_t kTimeoutMs = 300;
  Harness harness(connect_timeout(kTimeoutMs));
  Targets targets(c.targets);
  const std::size_t open_before = open_descriptor_count();

  const auto started = Clock::now();
  const zeva2::ConnectResult result =
      zeva2::connect_addresses(harness.endpoint(), targets.addresses());
  const auto elapsed = Clock::now() - started;

  ASSERT_EQ(result.step.status, c.status);
  if (c.status == StepStatus::Failed) {
    EXPECT_EQ(result.step.code, c.error);
    EXPECT_EQ(harness.active_socket(), -1);
  } else {
    EXPECT_EQ(harness.active_socket(), result.socket);
    EXPECT_EQ(peer_port(result.socket), ntohs(targets.addresses()[c.connects_to].sin_port));
    EXPECT_NE(::fcntl(result.socket, F_GETFL) & O_NONBLOCK, 0) << "left blocking";
    EXPECT_NE(::fcntl(result.socket, F_GETFD) & FD_CLOEXEC, 0) << "an exec'd child inherits it";
    EXPECT_EQ(int_option(result.socket, IPPROTO_TCP, TCP_NODELAY), 1) << "not tuned";
    harness.endpoint().connection.release_socket(result.socket);
    EXPECT_EQ(harness.active_socket(), -1);
  }
  // Each unanswered address before the outcome waited out its own time-out; a wait may end up
  // to a millisecond early because poll's timeout drops the fraction.
  const auto waits = std::count(
      c.targets.begin(),
      c.targets.begin() + static_cast<std::ptrdiff_t>(
                              c.status == StepStatus::Done ? c.connects_to : c.targets.size()),
      Target::Unanswered);
  EXPECT_GE(elapsed, waits * Millis(kTimeoutMs - 1));
  EXPECT_LT(elapsed, waits * Millis(kTimeoutMs) + 5s);
  // Every socket of the call is closed, including those of the addresses that failed. The
  // accepting fixture holds its end until it sees the close, hence the wait.
  EXPECT_TRUE(eventually([&] { return open_descriptor_count() == open_before; }, kWait))
      << open_descriptor_count() << " descriptors open, " << open_before << " before";
}

const ConnectCase kConnectCases[] = {
    {"accepting", {Target::Accepting}, StepStatus::Done, 0, 0},
    {"accepting_first_of_two", {Target::Accepting, Target::Refused}, StepStatus::Done, 0, 0},
    {"refused", {Target::Refused}, StepStatus::Failed, ECONNREFUSED, 0},
    {"refused_twice", {Target::Refused, Target::Refused}, StepStatus::Failed, ECONNREFUSED, 0},
    {"refused_then_accepting", {Target::Refused, Target::Accepting}, StepStatus::Done, 0, 1},
    {"unanswered", {Target::Unanswered}, StepStatus::Failed, ETIMEDOUT, 0},
    {"unanswered_then_accepting", {Target::Unanswered, Target::Accepting}, StepStatus::Done, 0, 1},
    // The error is that of the last address tried, not the first.
    {"unanswered_then_refused",
     {Target::Unanswered, Target::Refused},
     StepStatus::Failed,
     ECONNREFUSED,
     0},
    {"refused_then_unanswered",
     {Target::Refused, Target::Unanswered},
     StepStatus::Failed,
     ETIMEDOUT,
     0},
};

INSTANTIATE_TEST_SUITE_P(Lists, ConnectAddresses, ::testing::ValuesIn(kConnectCases),
                         [](const ::testing::TestParamInfo<ConnectCase>& row) {
                           return std::string(row.param.name);
                         });

TEST(ConnectAddresses, ClearedRunFlagTriesNothing) {
  FixtureServer server;
  Harness harness;
  harness.client().run.running.store(false);
  const AddressList addresses = {loopback(server.port())};
  const std::size_t open_before = open_descriptor_count();
  const zeva2::ConnectResult result = zeva2::connect_addresses(harness.endpoint(), addresses);
  EXPECT_EQ(result.step.status, StepStatus::Stopped);
  EXPECT_EQ(harness.active_socket(), -1);
  EXPECT_EQ(open_descriptor_count(), open_before);
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(ConnectAddresses, StopDuringPendingConnectReturnsPromptlyWithoutTryingFurther) {
  std::string why;
  if (!FixtureServer::never_accept_supported(&why)) {
    GTEST_SKIP() << "no connect can be left pending here: " << why;
  }
  Harness harness(connect_timeout(60000));
  Targets targets({Target::Unanswered, Target::Accepting});
  const std::size_t open_before = open_descriptor_count();

  // The stop comes once the first socket's SYN is out, unanswered.
  std::thread stopper([&] {
    const bool pending = eventually(
        [&] {
          const std::lock_guard lock(harness.endpoint().connection.socket_mutex);
          const int fd = harness.endpoint().connection.active_socket;
          if (fd < 0) return false;
          tcp_info info{};
          socklen_t length = sizeof info;
          return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                 info.tcpi_state == TCP_SYN_SENT;
        },
        kWait);
    EXPECT_TRUE(pending) << "the connect never became pending";
    harness.stop();
  });
  const auto started = Clock::now();
  const zeva2::ConnectResult result =
      zeva2::connect_addresses(harness.endpoint(), targets.addresses());
  const auto elapsed = Clock::now() - started;
  stopper.join();

  EXPECT_EQ(result.step.status, StepStatus::Stopped);
  EXPECT_LT(elapsed, 5s) << "the stop did not cut the 60 s connect wait short";
  EXPECT_EQ(harness.active_socket(), -1);
  EXPECT_EQ(open_descriptor_count(), open_before);
  // A connect to the next address would complete in the kernel before its accept: the count
  // alone may miss it. Accepts follow the order the handshakes completed, so once a probe made
  // now has been accepted, such a connection would have been accepted before it.
  FixtureServer& next = targets.accepting(0);
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(next.port());
  ASSERT_EQ(::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(probe, "p", 1, MSG_NOSIGNAL), 1);
  const bool probe_accepted = eventually(
      [&] {
        for (std::size_t i = 0; i < next.connection_count(); ++i) {
          if (next.received(i) == Bytes{'p'}) return true;
        }
        return false;
      },
      kWait);
  ::close(probe);
  ASSERT_TRUE(probe_accepted);
  EXPECT_EQ(next.connection_count(), 1u) << "the next address was tried";
}

// ---- connections to oneself --------------------------------------------------------------

// A socket bound to 127.0.0.1:P and connected to 127.0.0.1:P: Linux completes the simultaneous
// open with itself. -1 when the system would not.
int self_connected_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SelfConnect, OnlyASocketConnectedToItsOwnAddressIsTakenForOne) {
  const int self = self_connected_socket();
  ASSERT_GE(self, 0) << "no self-connect: " << std::strerror(errno);
  EXPECT_TRUE(zeva2::is_connected_to_itself(self));
  ::close(self);

  FixtureServer server;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(server.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_FALSE(zeva2::is_connected_to_itself(fd)) << "an ordinary connection";
  ::close(fd);

  const int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(zeva2::is_connected_to_itself(unconnected));
  ::close(unconnected);
  EXPECT_FALSE(zeva2::is_connected_to_itself(closed_descriptor()));
}

// Runs `body` on a thread of its own in a fresh network namespace, with loopback up and an
// ephemeral port range of the single port `port` (after `before_narrowing` ran), so that every
// connect that the kernel binds gets that port. Returns why not, or "" after running `body`.
std::string in_single_port_namespace(std::uint16_t port, const std::function<void()>& before,
                                     const std::function<void()>& body) {
  std::string why;
  std::thread thread([&] {
    // A namespace belongs to the thread that made it and ends with it.
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                     ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
    if (control >= 0) ::close(control);
    if (!up) {
      why = std::string("loopback up: ") + std::strerror(errno);
      return;
    }
    before();
    const int range = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY);
    const std::string text = std::to_string(port) + " " + std::to_string(port);
    const bool narrowed =
        range >= 0 && ::write(range, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (range >= 0) ::close(range);
    if (!narrowed) {
      why = std::string("ip_local_port_range: ") + std::strerror(errno);
      return;
    }
    body();
  });
  thread.join();
  return why;
}

// No server listens at the port, and it is the only local port there is: a connect to it meets
// itself. (A second one would find that connection's TIME_WAIT, hence a namespace per case.)
// That address is refused; the next one of the list still connects.
TEST(SelfConnect, ConnectAddressesTreatsItAsRefusedAndGoesOnToTheNextAddress) {
  constexpr std::uint16_t kPort = 40001;
  for (const bool then_server : {false, true}) {
    SCOPED_TRACE(then_server ? "then a server" : "alone");
    std::unique_ptr<FixtureServer> server;
    const std::string why = in_single_port_namespace(
        kPort, [&] { server = std::make_unique<FixtureServer>(); },
        [&] {
          Harness harness(connect_timeout(5000));
          AddressList addresses = {loopback(kPort)};
          if (then_server) addresses.push_back(loopback(server->port()));
          const std::size_t open_before = open_descriptor_count();
          const zeva2::ConnectResult result =
              zeva2::connect_addresses(harness.endpoint(), addresses);
          if (then_server) {
            EXPECT_EQ(result.step.status, StepStatus::Done);
            EXPECT_EQ(peer_port(result.socket), server->port());
          } else {
            EXPECT_EQ(result.step.status, StepStatus::Failed);
            EXPECT_EQ(result.step.code, ECONNREFUSED);
          }
          if (result.step.status == StepStatus::Done) {
            harness.endpoint().connection.release_socket(result.socket);
          }
          EXPECT_EQ(harness.active_socket(), -1);
          // The server holds its end of a connection until it sees the close.
          EXPECT_TRUE(eventually([&] { return open_descriptor_count() == open_before; }, kWait))
              << open_descriptor_count() << " descriptors open, " << open_before << " before";
          server.reset();
        });
    if (!why.empty()) GTEST_SKIP() << "needs a network namespace of its own: " << why;
  }
}

// The whole client against that port: the attempt is refused, nothing is ever CONNECTED, the
// token never comes back as a message, and the client goes on retrying.
TEST(SelfConnect, ClientNeverReportsAConnectionToItself) {
  constexpr std::uint16_t kPort = 40003;
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::int32_t>> states;
    std::atomic<std::uint64_t> messages{0};
  } seen;
  const std::string why = in_single_port_namespace(
      kPort, [] {},
      [&] {
        const Bytes token = token_bytes(64);
        z2_ezovev_endpoint_config endpoint;
        z2_ezovev_endpoint_config_init(&endpoint);
        endpoint.client_id = kClientId;
        endpoint.host = "127.0.0.1";
        endpoint.port = kPort;
        endpoint.token = token.data();
        endpoint.token_length = static_cast<std::uint32_t>(token.size());
        z2_ezovev_config config;
        z2_ezovev_config_init(&config);
        config.endpoints = &endpoint;
        config.endpoint_count = 1;
        config.reconnect_initial_delay_ms = 1;
        config.reconnect_max_delay_ms = 2;
        config.user_data = &seen;
        config.message_callback = [](void* data, std::uint32_t, const std::uint8_t*,
                                     std::uint32_t) {
          static_cast<Seen*>(data)->messages.fetch_add(1);
        };
        config.state_callback = [](void* data, std::uint32_t, std::uint32_t state,
                                   std::int32_t code) {
          Seen& s = *static_cast<Seen*>(data);
          const std::lock_guard lock(s.mutex);
          s.states.emplace_back(state, code);
        };
        z2_ezovev* handle = nullptr;
        ASSERT_EQ(z2_ezovev_create(&config, &handle), Z2_EZOVEV_OK);
        // Started here, so that the client's threads live in this namespace.
        ASSERT_EQ(z2_ezovev_start(handle), Z2_EZOVEV_OK);
        z2_ezovev_stats stats;
        z2_ezovev_stats_init(&stats);
        EXPECT_TRUE(eventually(
            [&] {
              return z2_ezovev_get_stats(handle, kClientId, &stats) == Z2_EZOVEV_OK &&
                     stats.connect_attempts >= 5;
            },
            kWait));
        ASSERT_EQ(z2_ezovev_stop(handle), Z2_EZOVEV_OK);
        ASSERT_EQ(z2_ezovev_get_stats(handle, kClientId, &stats), Z2_EZOVEV_OK);
        EXPECT_EQ(stats.bytes_received, 0u) << "read its own token back";
        EXPECT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK);
      });
  if (!why.empty()) GTEST_SKIP() << "needs a network namespace of its own: " << why;
  EXPECT_EQ(seen.messages.load(), 0u);
  const std::lock_guard lock(seen.mutex);
  ASSERT_FALSE(seen.states.empty());
  for (const auto& [state, code] : seen.states) {
    EXPECT_NE(state, static_cast<std::uint32_t>(Z2_EZOVEV_STATE_CONNECTED));
  }
  // The first attempt met itself; later ones find its TIME_WAIT (EADDRNOTAVAIL) and retry.
  ASSERT_GE(seen.states.size(), 2u);
  EXPECT_EQ(seen.states[1],
            std::make_pair(std::uint32_t{Z2_EZOVEV_STATE_DISCONNECTED}, ECONNREFUSED));
}

// ---- send_token ------------------------------------------------------------------------------

// Resolves and connects the harness's endpoint to a loopback port, as the worker would.
int connect_endpoint(Harness& harness, std::uint16_t port) {
  AddressList addresses;
  if (zeva2::resolve_addresses("127.0.0.1", port, addresses).status != StepStatus::Done) {
    return -1;
  }
  const zeva2::ConnectResult result = zeva2::connect_addresses(harness.endpoint(), addresses);
  return result.step.status == StepStatus::Done ? result.socket : -1;
}

void shrink_send_buffer(int fd) {
  const int bytes = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

struct TokenCase {
  const char* name;
  std::size_t size;
  bool small_send_buffer;  // forces partial sends with writability waits between them
};

class SendTokenDelivers : public ::testing::TestWithParam<TokenCase> {};

TEST_P(SendTokenDelivers, ExactlyTheTokenBytesAndNothingElse) {
  const TokenCase c = GetParam();
  const Bytes token = token_bytes(c.size);
  FixtureServer server;  // records everything until the client closes
  Harness harness({}, token);
  const int fd = connect_endpoint(harness, server.port());
  ASSERT_GE(fd, 0);
  if (c.small_send_buffer) shrink_send_buffer(fd);

  const zeva2::StepResult result = send_plain_token(harness.endpoint(), fd);
  EXPECT_TRUE(sent(result)) << "code " << result.code;
  EXPECT_EQ(harness.active_socket(), fd) << "send_token must leave the socket registered";
  EXPECT_TRUE(fd_is_open(fd));
  harness.endpoint().connection.release_socket(fd);

  ASSERT_TRUE(server.wait_for_handlers_done(1, 2 * kWait));
  const Bytes received = server.received(0);
  EXPECT_TRUE(received == token) << "server got " << zeva2::test::fingerprint(received)
                                 << ", token is " << zeva2::test::fingerprint(token);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, SendTokenDelivers,
    ::testing::Values(TokenCase{"empty", 0, false}, TokenCase{"one_byte", 1, false},
                      TokenCase{"five_bytes", 5, false}, TokenCase{"one_mib", kMiB, false},
                      TokenCase{"one_mib_small_send_buffer", kMiB, true}),
    [](const ::testing::TestParamInfo<TokenCase>& row) { return std::string(row.param.name); });

struct ImmediateCase {
  const char* name;
  std::size_t token_size;
  bool running;
  bool sent;
  int code;
};

class SendTokenWithoutPeer : public ::testing::TestWithParam<ImmediateCase> {};

// On a closed descriptor any send fails with EBADF, so a result other than 9 shows that no
// send was made.
TEST_P(SendTokenWithoutPeer, SendsOnlyWhileRunningAndOnlyWhatThereIs) {
  const ImmediateCase c = GetParam();
  Harness harness({}, token_bytes(c.token_size));
  harness.client().run.running.store(c.running);
  const int fd = closed_descriptor();
  ASSERT_GE(fd, 0);
  const zeva2::StepResult result = send_plain_token(harness.endpoint(), fd);
  EXPECT_EQ(sent(result), c.sent);
  if (!c.sent) {
    EXPECT_EQ(result.code, c.code);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendTokenWithoutPeer,
    ::testing::Values(ImmediateCase{"empty_token_never_sends", 0, true, true, 0},
                      ImmediateCase{"empty_token_while_stopping", 0, false, true, 0},
                      ImmediateCase{"stopped_before_the_first_byte", 5, false, false, 0},
                      ImmediateCase{"send_error_is_returned", 5, true, false, EBADF}),
    [](const ::testing::TestParamInfo<ImmediateCase>& row) { return std::string(row.param.name); });

TEST(SendToken, UnconnectedSocketFailsWithEpipeAndNoSignal) {
  const DefaultSigpipe sigpipe;
  Harness harness({}, token_bytes(5));
  const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_GE(fd, 0);
  const zeva2::StepResult result = send_plain_token(harness.endpoint(), fd);
  ::close(fd);
  EXPECT_FALSE(sent(result));
  EXPECT_EQ(result.code, EPIPE);
}

TEST(SendToken, PeerResetBeforeTheTokenFailsWithTheSendErrorAndNoSignal) {
  const DefaultSigpipe sigpipe;
  // The reset waits for the connect to be complete on the client's side too; an earlier one
  // would fail the connect instead.
  Counter connected;
  FixtureServer server([&connected](Peer& peer) {
    connected.wait_for(1, kWait);
    peer.reset();
  });
  Harness harness({}, token_bytes(kMiB));
  const int fd = connect_endpoint(harness, server.port());
  connected.bump();
  ASSERT_GE(fd, 0);
  // Wait until the reset has arrived: it makes the socket readable (with an error).
  pollfd entry{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, static_cast<int>(kWait.count())), 1);
  ASSERT_NE(entry.revents & (POLLERR | POLLHUP), 0) << "revents 0x" << std::hex << entry.revents;

  const zeva2::StepResult first = send_plain_token(harness.endpoint(), fd);
  EXPECT_FALSE(sent(first));
  EXPECT_TRUE(first.code == ECONNRESET || first.code == EPIPE) << "code " << first.code;
  // The pending error is consumed now; another send on the dead connection is an EPIPE, which
  // raises SIGPIPE unless the send suppresses it.
  const zeva2::StepResult second = send_plain_token(harness.endpoint(), fd);
  EXPECT_FALSE(sent(second));
  EXPECT_EQ(second.code, EPIPE);
  harness.endpoint().connection.release_socket(fd);
}

// A server whose connections never read, with a small receive buffer, so that a large token
// fills both ends' buffers and the send has to wait. `ready` counts connections set up.
class NonReadingServer {
 public:
  explicit NonReadingServer(std::size_t read_first = 0, bool reset_after = false)
      : server_([this, read_first, reset_after](Peer& peer) {
          peer.set_receive_buffer(4096);
          ready_.bump();
          if (read_first > 0) peer.read_exact(read_first, kWait);
          if (reset_after) {
            peer.reset();
            return;
          }
          peer.stall(6 * kWait);
        }) {}
  std::uint16_t port() const { return server_.port(); }
  Counter& ready() { return ready_; }
  FixtureServer& fixture() { return server_; }

 private:
  Counter ready_;
  FixtureServer server_;
};

// How much a connection to a never-reading peer takes before a send would block, up to `limit`
// bytes; `limit` or more means a send of that size cannot be made to block on this system.
std::size_t unread_capacity(NonReadingServer& server, std::size_t connection, std::size_t limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  shrink_send_buffer(fd);
  const sockaddr_in address = loopback(server.port());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !server.ready().wait_for(connection, kWait)) {
    ::close(fd);
    return 0;
  }
  const Bytes chunk(65536, 0x5a);
  std::size_t total = 0;
  while (total < limit) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    // Full for now; the peer's stack may still move data from our buffer into its own.
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, 100) != 1) break;
  }
  ::close(fd);
  return total;
}

TEST(SendToken, PeerThatNeverReadsFailsAtTheDeadline) {
  constexpr std::uint32_t kTimeoutMs = 400;
  NonReadingServer server;
  const std::size_t capacity = unread_capacity(server, 1, kMiB);
  if (capacity >= kMiB) {
    GTEST_SKIP() << "a peer that never reads took " << capacity
                 << " bytes without blocking; a 1 MiB token send cannot be made to wait here";
  }
  Harness harness(token_timeout(kTimeoutMs), token_bytes(kMiB));
  const auto started = Clock::now();  // the deadline counts from the call; connect is quick
  const int fd = connect_endpoint(harness, server.port());
  ASSERT_GE(fd, 0);
  shrink_send_buffer(fd);
  ASSERT_TRUE(server.ready().wait_for(2, kWait));
  const auto called = Clock::now();
  const zeva2::StepResult result = send_plain_token(harness.endpoint(), fd);
  const auto finished = Clock::now();
  harness.endpoint().connection.release_socket(fd);

  EXPECT_FALSE(sent(result));
  EXPECT_EQ(result.code, ETIMEDOUT);
  // Each wait gets the whole milliseconds left, and poll may return up to one early.
  EXPECT_GE(finished - called, Millis(kTimeoutMs - 2));
  EXPECT_LT(finished - started, Millis(kTimeoutMs) + 5s);
}

TEST(SendToken, PeerThatResetsMidTokenFailsWithTheSendErrorAndNoSignal) {
  const DefaultSigpipe sigpipe;
  constexpr std::size_t kReadFirst = 32768;
  NonReadingServer probe_server;
  const std::size_t capacity = unread_capacity(probe_server, 1, kMiB);
  if (capacity + kReadFirst >= kMiB) {
    GTEST_SKIP() << "a peer that never reads took " << capacity
                 << " bytes without blocking; the token would be gone before the reset";
  }
  NonReadingServer server(kReadFirst, true);
  const Bytes token = token_bytes(kMiB);
  Harness harness({}, token);
  const int fd = connect_endpoint(harness, server.port());
  ASSERT_GE(fd, 0);
  shrink_send_buffer(fd);
  ASSERT_TRUE(server.ready().wait_for(1, kWait));
  const auto started = Clock::now();
  const zeva2::StepResult result = send_plain_token(harness.endpoint(), fd);
  const auto elapsed = Clock::now() - started;
  harness.endpoint().connection.release_socket(fd);

  EXPECT_FALSE(sent(result));
  EXPECT_TRUE(result.code == ECONNRESET || result.code == EPIPE) << "code " << result.code;
  EXPECT_LT(elapsed, 10s) << "waited for the token deadline instead of noticing the reset";
  ASSERT_TRUE(server.fixture().wait_for_handlers_done(1));
  const Bytes received = server.fixture().received(0);
  ASSERT_GE(received.size(), kReadFirst);
  EXPECT_TRUE(std::equal(received.begin(), received.end(), token.begin()))
      << "the token's first bytes arrived altered: " << zeva2::test::fingerprint(received);
}

TEST(SendToken, StopWhileTheSendWaitsReturnsPromptly) {
  NonReadingServer server;
  const std::size_t capacity = unread_capacity(server, 1, kMiB);
  if (capacity >= kMiB) {
    GTEST_SKIP() << "a peer that never reads took " << capacity
                 << " bytes without blocking; a 1 MiB token send cannot be made to wait here";
  }
  Harness harness(token_timeout(60000), token_bytes(kMiB));
  const int fd = connect_endpoint(harness, server.port());
  ASSERT_GE(fd, 0);
  shrink_send_buffer(fd);
  ASSERT_TRUE(server.ready().wait_for(2, kWait));

  // The stop comes once the send buffer is full, that is, once the send has to wait.
  std::thread stopper([&] {
    const bool full = eventually(
        [&] {
          int queued = 0;
          pollfd entry{fd, POLLOUT, 0};
          return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && ::poll(&entry, 1, 0) == 0;
        },
        kWait);
    EXPECT_TRUE(full) << "the send buffer never filled";
    harness.stop();
  });
  const auto started = Clock::now();
  const zeva2::StepResult result = send_plain_token(harness.endpoint(), fd);
  const auto elapsed = Clock::now() - started;
  stopper.join();

  EXPECT_FALSE(sent(result));
  // A stop noticed by the flag gives 0; a send that meets the shutdown first gives EPIPE.
  EXPECT_TRUE(result.code == 0 || result.code == EPIPE) << "code " << result.code;
  EXPECT_LT(elapsed, 5s) << "the stop did not cut the 60 s token deadline short";
  EXPECT_EQ(harness.active_socket(), fd) << "send_token must not close or unregister";
  harness.endpoint().connection.release_socket(fd);
}

}  // namespace
