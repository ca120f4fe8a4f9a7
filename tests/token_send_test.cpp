// SPDX-License-Identifier: Apache-2.0
// A token send that blocks: to a server that never reads, in a network namespace of the test's
// own whose send buffers cannot grow, so that a 1 MiB token fills the path as on a slow link
// (on the host's loopback the kernel's buffers absorb it whole). Each attempt ends at its
// deadline or at a stop, and closes its socket either way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "sockets.hpp"

namespace {

using namespace e2e;
using zeva2::test::open_descriptor_count;

constexpr std::uint32_t kId = 5;
constexpr std::size_t kTokenBytes = 1048576;
constexpr Millis kStopBound{3000};
// Added to an expected duration; time only ever makes a measured one longer.
constexpr Millis kSlack{2000};

// Enters a new network namespace on the calling thread (threads it starts afterwards are in it
// too), brings its loopback up and fixes its TCP send buffers at 4 KiB; the destructor returns
// the thread to where it was. Everything made inside must be gone by then.
class OwnNetwork {
 public:
  OwnNetwork() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
      why_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (needs root)";
      return;
    }
    entered_ = true;
    if (!loopback_up()) {
      why_ = std::string("cannot bring loopback up: ") + std::strerror(errno);
      return;
    }
    std::ofstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    wmem << "4096 4096 4096\n";
    wmem.close();
    if (!wmem) {
      why_ = "cannot set net.ipv4.tcp_wmem in the test's namespace";
      return;
    }
    ready_ = true;
  }
  ~OwnNetwork() {
    if (entered_ && ::setns(home_, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot return to the original network namespace";
    }
    if (home_ >= 0) ::close(home_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }

 private:
  static bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
      up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
  }

  int home_ = -1;
  bool entered_ = false;
  bool ready_ = false;
  std::string why_;
};

struct StateEvent {
  std::uint32_t state;
  std::int32_t code;
  Clock::time_point at;
};
using States = zeva2::test::Recorder<StateEvent>;

void on_state(void* self, std::uint32_t, std::uint32_t state, std::int32_t code) {
  static_cast<States*>(self)->add(StateEvent{state, code, Clock::now()});
}

std::string large_token() {
  std::string token(kTokenBytes, '\0');
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<char>('a' + i % 26);
  return token;
}

// A client of one endpoint whose server accepts and never reads.
struct StalledTokenSend {
  explicit StalledTokenSend(std::uint32_t token_send_timeout_ms) {
    builder.endpoint(kId, server->port(), large_token());
    builder.user_data(&states);
    builder.config.state_callback = &on_state;
    builder.config.token_send_timeout_ms = token_send_timeout_ms;
    builder.config.reconnect_initial_delay_ms = 1;
    builder.config.reconnect_max_delay_ms = 4;
  }
  std::vector<StateEvent> with_state(std::uint32_t state) const {
    std::vector<StateEvent> out;
    for (const StateEvent& e : states.all()) {
      if (e.state == state) out.push_back(e);
    }
    return out;
  }

  States states;
  std::optional<FixtureServer> server{std::in_place, [](Peer& peer) { peer.stall(kHold); }};
  ClientBuilder builder;
};

TEST(TokenSendTimeout, EachAttemptEndsAtItsDeadlineAndClosesItsSocket) {
  OwnNetwork network;
  if (!network.ready()) GTEST_SKIP() << network.why();
  const std::size_t descriptors = open_descriptor_count();
  {
    constexpr std::uint32_t kTimeoutMs = 500;
    constexpr std::size_t kAttempts = 3;
    StalledTokenSend setup(kTimeoutMs);
    ClientHandle client = setup.builder.create();
    const Clock::time_point started = Clock::now();
    ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
    const auto timed_out = [](const StateEvent& e) {
      return e.state == Z2_EZOVEV_STATE_DISCONNECTED && e.code == ETIMEDOUT;
    };
    ASSERT_TRUE(setup.states.wait_nth(timed_out, kAttempts, kWait + kAttempts * kSlack))
        << "no token send timed out " << kAttempts << " times";
    const Clock::time_point stop_began = Clock::now();
    ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
    EXPECT_LT(Clock::now() - stop_began, kStopBound);

    const std::vector<StateEvent> connected = setup.with_state(Z2_EZOVEV_STATE_CONNECTED);
    const std::vector<StateEvent> ended = setup.with_state(Z2_EZOVEV_STATE_DISCONNECTED);
    ASSERT_GE(connected.size(), kAttempts);
    ASSERT_GE(ended.size(), kAttempts);
    for (std::size_t i = 0; i < kAttempts; ++i) {
      EXPECT_EQ(ended[i].code, ETIMEDOUT) << "attempt " << i;
      // Attempt i ended no sooner than i + 1 deadlines after the start; each may end up to 2 ms
      // early, since the time left is truncated to whole milliseconds twice: for the wait, and
      // by the wait for its poll.
      EXPECT_GE(ended[i].at - started, Millis{kTimeoutMs - 2} * (i + 1)) << "attempt " << i;
      EXPECT_LE(ended[i].at - connected[i].at, Millis{kTimeoutMs} + kSlack) << "attempt " << i;
    }
    const z2_ezovev_stats stats = stats_of(client.get(), kId);
    EXPECT_EQ(stats.connected, 0u);
    EXPECT_EQ(stats.last_socket_error, ETIMEDOUT);
    EXPECT_GE(stats.connect_attempts, kAttempts);
    setup.server.reset();
  }
  EXPECT_EQ(open_descriptor_count(), descriptors) << "an attempt left its socket open";
}

TEST(TokenSendTimeout, StopEndsABlockedSendPromptlyAndClosesItsSocket) {
  OwnNetwork network;
  if (!network.ready()) GTEST_SKIP() << network.why();
  const std::size_t descriptors = open_descriptor_count();
  {
    StalledTokenSend setup(60000);
    ClientHandle client = setup.builder.create();
    ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
    ASSERT_TRUE(setup.server->wait_for_connections(1));
    ASSERT_TRUE(setup.states.wait_until(
        [](const std::vector<StateEvent>& all) {
          for (const StateEvent& e : all) {
            if (e.state == Z2_EZOVEV_STATE_CONNECTED) return true;
          }
          return false;
        },
        kWait));
    const Clock::time_point stop_began = Clock::now();
    ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
    EXPECT_LT(Clock::now() - stop_began, kStopBound) << "the stop waited for the token deadline";
    EXPECT_EQ(setup.with_state(Z2_EZOVEV_STATE_CONNECTED).size(), 1u);
    EXPECT_EQ(stats_of(client.get(), kId).connected, 0u);
    setup.server.reset();
  }
  EXPECT_EQ(open_descriptor_count(), descriptors) << "the stopped attempt left its socket open";
}

}  // namespace
