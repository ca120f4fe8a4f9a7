// SPDX-License-Identifier: Apache-2.0
// The client over a simulated network (scripts/netsim): z2-serve in the server's namespace, the
// client (netsim_driver or z2-recv) in the client's, a link with delay, jitter, loss or a rate
// limit between them, and partitions and resets made with nftables. Each case asserts what the
// client promises there: complete streams, dead peers detected by keep-alive in the configured
// time, connect and token time limits, and reconnects with the backoff.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "common/clock.hpp"
#include "driver_events.hpp"

namespace {

using std::chrono::milliseconds;
using zeva2::test::netsim::Child;
using zeva2::test::netsim::Driver;
using zeva2::test::netsim::Event;
using zeva2::test::netsim::is_state;
using zeva2::test::netsim::kEventTimeout;
using zeva2::test::netsim::run;
using zeva2::test::netsim::state_code;

constexpr std::int64_t kMs = 1'000'000;
// Upper bounds are generous: the sanitizer builds run on two busy cores.
constexpr std::int64_t kSlackNs = 5000 * kMs;
// The event thread stamps both ends of a measured sleep, each a little late.
constexpr std::int64_t kStampToleranceNs = 20 * kMs;

const std::string kNetsim = std::string(Z2_SOURCE_DIR) + "/scripts/netsim";
const std::string kServe = Z2_SERVE;
const std::string kRecv = Z2_RECV;
const std::string kDriver = Z2_NETSIM_DRIVER;
const char* const kServerAddress = "10.77.0.2";
const char* const kPort = "5555";

// Signed, for differences with the driver's stamps.
std::int64_t monotonic_ns() {
  return static_cast<std::int64_t>(z2tools::monotonic_ns());
}

// Every sleep between a DISCONNECTED and the next CONNECTING lasts at least its backoff base: the
// initial delay after a connection, doubling with each failure that follows, up to the maximum.
void expect_backoff(const std::vector<Event>& events, std::int64_t initial_ms,
                    std::int64_t max_ms) {
  std::int64_t base = initial_ms;
  std::optional<Event> disconnected;
  bool after_connection = false;
  for (const Event& e : events) {
    if (is_state(e, 2)) after_connection = true;
    if (is_state(e, 3)) {
      if (after_connection) base = initial_ms;
      disconnected = e;
    }
    if (is_state(e, 1) && disconnected) {
      EXPECT_GE(e.ns - disconnected->ns, base * kMs - kStampToleranceNs)
          << "a reconnect came before its backoff of " << base << " ms";
      base = std::min(base * 2, max_ms);
      after_connection = false;
      disconnected.reset();
    }
  }
}

// Every stream complete as far as it went, and one stream for every connection made.
void expect_gap_free(const std::map<std::string, std::uint64_t>& r, std::size_t connections) {
  EXPECT_GT(r.at("check checked"), 0u);
  EXPECT_EQ(r.at("check foreign"), 0u);
  EXPECT_EQ(r.at("check lost"), 0u);
  EXPECT_EQ(r.at("check duplicated"), 0u);
  EXPECT_EQ(r.at("check reordered"), 0u);
  EXPECT_EQ(r.at("check corrupt"), 0u);
  EXPECT_EQ(r.at("check streams"), connections);
}

class Netsim : public testing::Test {
 protected:
  void SetUp() override {
    const auto [status, reason] = run(kNetsim + " probe");
    if (status == 77) GTEST_SKIP() << "no simulated network here: " << reason;
    ASSERT_EQ(status, 0) << reason;
    static int serial = 0;
    prefix_ = "z2ns" + std::to_string(::getpid()) + "x" + std::to_string(++serial);
    dir_ = std::filesystem::temp_directory_path() / prefix_;
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    drivers_.clear();
    if (server_) {
      server_->terminate();
      server_.reset();
    }
    if (is_up_) {
      const auto [status, output] = run(kNetsim + " down " + prefix_);
      EXPECT_EQ(status, 0) << output;
      const auto [listed, namespaces] = run("ip netns list");
      EXPECT_EQ(namespaces.find(prefix_), std::string::npos) << namespaces;
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void up(const std::string& link) {
    const auto [status, output] = run(kNetsim + " up " + prefix_ + " " + link);
    ASSERT_EQ(status, 0) << output;
    is_up_ = true;
  }
  void net(const std::string& command) {
    const auto [status, output] = run(kNetsim + " " + command + " " + prefix_);
    ASSERT_EQ(status, 0) << output;
  }
  void cut(const std::string& way) {
    const auto [status, output] = run(kNetsim + " cut " + prefix_ + " " + way);
    ASSERT_EQ(status, 0) << output;
  }

  // z2-serve in the server's namespace; returns once it listens.
  void serve(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kNetsim,  "exec",    prefix_,  "s",  kServe,
                                     "--host", "0.0.0.0", "--port", kPort};
    argv.insert(argv.end(), args.begin(), args.end());
    server_ = std::make_unique<Child>(argv);
    ASSERT_TRUE(server_->wait_line([](const std::string&) { return true; }, kEventTimeout))
        << "z2-serve did not start";
  }

  Driver& driver(const std::vector<std::string>& args) {
    std::vector<std::string> all = {std::string("host=") + kServerAddress,
                                    std::string("port=") + kPort};
    all.insert(all.end(), args.begin(), args.end());
    drivers_.push_back(std::make_unique<Driver>(
        std::vector<std::string>{kNetsim, "exec", prefix_, "c", kDriver}, all));
    return *drivers_.back();
  }

  std::string prefix_;
  std::filesystem::path dir_;
  bool is_up_ = false;
  std::unique_ptr<Child> server_;
  std::vector<std::unique_ptr<Driver>> drivers_;
};

// ---- the harness itself --------------------------------------------------------------------

TEST_F(Netsim, HarnessSweepsASetWhoseOwnerHasGone) {
  // The owner lives while its set is built (so that no concurrent sweep takes the set early)
  // and ends before ours is: an interrupted run.
  int hold[2];
  // Close-on-exec, or the link's daemons would hold the pipe open.
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::close(hold[1]);
    char byte;
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ASSERT_GT(owner, 0);
  ::close(hold[0]);
  const std::string stale = "z2ns" + std::to_string(owner) + "x1";
  const auto [status, output] = run(kNetsim + " up " + stale + " --delay 5");
  ::close(hold[1]);
  ::waitpid(owner, nullptr, 0);
  ASSERT_EQ(status, 0) << output;
  up("");
  const auto [listed, namespaces] = run("ip netns list");
  EXPECT_EQ(namespaces.find(stale), std::string::npos) << namespaces;
  EXPECT_FALSE(std::filesystem::exists("/run/z2netsim/" + stale));
  EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + stale + "-c"));
  run(kNetsim + " down " + stale);
}

// ---- a lossy, jittery link ----------------------------------------------------------------

TEST_F(Netsim, LossyLinkGivesEveryPolicyCompleteStreams) {
  // A 25 ms round trip, give or take 5, with 0.5 % of the packets lost each way.
  up("--delay 12.5+2.5 --loss 0.5");
  serve({"--rate", "2000", "--size", "16-1000"});
  const char* const policies[] = {"block", "drop", "disconnect"};
  std::vector<Driver*> clients;
  for (const char* policy : policies) clients.push_back(&driver({std::string("policy=") + policy}));
  for (Driver* client : clients) ASSERT_TRUE(client->wait_stream(1)) << "no stream arrived";
  // Long enough for hundreds of losses and their retransmissions.
  std::this_thread::sleep_for(milliseconds{3000});
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(policies[i]);
    const std::size_t connections = clients[i]->count_state(2);
    const auto r = clients[i]->stop();
    expect_gap_free(r, connections);
    EXPECT_EQ(r.at("stats queue_full_events"), 0u);
    EXPECT_EQ(r.at("stats messages_dropped"), 0u);
    EXPECT_GT(r.at("check checked"), 2000u);
  }
}

// ---- dead peers -----------------------------------------------------------------------------

struct PartitionCase {
  const char* name;
  const char* way;  // what scripts/netsim cut drops
};

std::ostream& operator<<(std::ostream& out, const PartitionCase& c) {
  return out << c.name;
}

class NetsimPartition : public Netsim, public testing::WithParamInterface<PartitionCase> {};

TEST_P(NetsimPartition, KeepAliveFindsTheDeadPeerAndTheClientComesBack) {
  constexpr std::int64_t idle_ms = 1000, interval_ms = 1000, probes = 2;
  constexpr std::int64_t initial_ms = 200, max_ms = 800, connect_timeout_ms = 1000;
  up("--delay 5");
  serve({"--rate", "200", "--size", "100"});
  Driver& client = driver(
      {"idle=" + std::to_string(idle_ms), "interval=" + std::to_string(interval_ms),
       "probes=" + std::to_string(probes), "initial=" + std::to_string(initial_ms),
       "max=" + std::to_string(max_ms), "connect_timeout=" + std::to_string(connect_timeout_ms)});
  ASSERT_TRUE(client.wait_stream(1));

  const std::int64_t cut_begun = monotonic_ns();
  cut(GetParam().way);
  const std::int64_t cut_done = monotonic_ns();
  const auto dead = client.wait_state(3, cut_begun);
  ASSERT_TRUE(dead) << "the dead peer was never noticed";
  EXPECT_EQ(state_code(*dead), 110);
  EXPECT_GE(dead->ns - cut_begun, (idle_ms + interval_ms * (probes - 1)) * kMs);
  EXPECT_LE(dead->ns - cut_done, (idle_ms + interval_ms * probes) * kMs + kSlackNs);
  EXPECT_TRUE(client.wait_log("receive failed, socket_error=110", cut_begun));

  // While the partition lasts every attempt times out; none connects.
  const auto failed = client.wait_state(3, dead->ns + 1);
  ASSERT_TRUE(failed) << "no attempt during the partition";
  EXPECT_EQ(state_code(*failed), 110);
  const std::int64_t healed = monotonic_ns();
  net("heal");
  const auto back = client.wait_state(2, cut_begun);
  ASSERT_TRUE(back) << "the client did not come back";
  EXPECT_GE(back->ns, healed);
  EXPECT_LE(back->ns - healed, (max_ms + max_ms / 4 + connect_timeout_ms) * kMs + kSlackNs);
  ASSERT_TRUE(client.wait_stream(2));

  const auto events = client.events();
  const std::size_t connections = client.count_state(2);
  const auto r = client.stop();
  expect_gap_free(r, connections);
  EXPECT_EQ(connections, 2u);
  expect_backoff(events, initial_ms, max_ms);
}

INSTANTIATE_TEST_SUITE_P(Netsim, NetsimPartition,
                         testing::Values(PartitionCase{"BothWays", "both"},
                                         PartitionCase{"ServerToClientOnly", "to-client"}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- connect and token time limits ------------------------------------------------------

TEST_F(Netsim, BlackholedSynsTimeOutOnEachAddressInTurn) {
  constexpr std::int64_t timeout_ms = 700;
  up("--delay 5");
  net("blackhole-syn");
  Driver& client = driver({"host=multi", "connect_timeout=" + std::to_string(timeout_ms)});
  const auto connecting = client.wait_state(1);
  ASSERT_TRUE(connecting);
  const auto failed = client.wait_state(3);
  ASSERT_TRUE(failed);
  EXPECT_EQ(state_code(*failed), 110);
  // A connect wait may end up to a millisecond early (it polls in whole milliseconds), and
  // CONNECTING is stamped late by the event thread.
  EXPECT_GE(failed->ns - connecting->ns, 3 * (timeout_ms - 1) * kMs - kStampToleranceNs);
  EXPECT_LE(failed->ns - connecting->ns, 3 * timeout_ms * kMs + kSlackNs);
  EXPECT_TRUE(client.wait_log("connect failed, socket_error=110"));
  client.stop();
  // Each of the name's three addresses saw its connection request.
  const auto [status, rules] =
      run(kNetsim + " exec " + prefix_ + " s nft list chain inet z2netsim input");
  ASSERT_EQ(status, 0) << rules;
  for (const std::string address : {"10.77.0.2", "10.77.0.3", "10.77.0.4"}) {
    const std::size_t rule = rules.find("ip daddr " + address + " ");
    ASSERT_NE(rule, std::string::npos) << rules;
    const std::string line = rules.substr(rule, rules.find('\n', rule) - rule);
    const std::size_t packets = line.find("packets ");
    ASSERT_NE(packets, std::string::npos) << line;
    EXPECT_GE(std::stoul(line.substr(packets + 8)), 1u) << address << " was never tried";
  }
}

struct TokenCase {
  const char* name;
  int timeout_ms;
  bool arrives;
};

std::ostream& operator<<(std::ostream& out, const TokenCase& c) {
  return out << c.name;
}

class NetsimToken : public Netsim, public testing::WithParamInterface<TokenCase> {};

TEST_P(NetsimToken, AMebibyteTokenOverAMegabytePerSecondLink) {
  up("--rate 1M --delay 5");
  const std::string token = (dir_ / "token").string();
  {
    std::vector<char> bytes(1 << 20);
    std::mt19937 random(7);
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream(token, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  serve({"--token-file", token, "--token-timeout", "30000", "--rate", "100"});
  Driver& client =
      driver({"token=" + token, "token_timeout=" + std::to_string(GetParam().timeout_ms),
              "initial=200", "max=400"});
  const auto connected = client.wait_state(2);
  ASSERT_TRUE(connected);
  if (GetParam().arrives) {
    const auto stream = client.wait_stream(1);
    ASSERT_TRUE(stream) << "the token was not accepted";
    // A mebibyte at a mebibyte per second cannot arrive sooner.
    EXPECT_GE(stream->ns - connected->ns, 900 * kMs);
    EXPECT_FALSE(client.wait_log("token send failed", 0, milliseconds{0}));
    const std::size_t connections = client.count_state(2);
    expect_gap_free(client.stop(), connections);
  } else {
    const auto failed = client.wait_log("token send failed, socket_error=110");
    ASSERT_TRUE(failed);
    EXPECT_GE(failed->ns - connected->ns, GetParam().timeout_ms * kMs - kStampToleranceNs);
    const auto disconnected = client.wait_state(3, connected->ns);
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(state_code(*disconnected), 110);
    ASSERT_TRUE(client.wait_state(1, disconnected->ns)) << "no reconnect after the failure";
    const auto events = client.events();
    const auto r = client.stop();
    EXPECT_EQ(r.at("check streams"), 0u);
    expect_backoff(events, 200, 400);
  }
}

INSTANTIATE_TEST_SUITE_P(Netsim, NetsimToken,
                         testing::Values(TokenCase{"FiveSecondsIsEnough", 5000, true},
                                         TokenCase{"ThreeHundredMillisecondsFails", 300, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- a middlebox reset -------------------------------------------------------------------

TEST_F(Netsim, MiddleboxResetMidStreamReconnectsWithTheBackoff) {
  up("--delay 12.5");
  serve({"--rate", "500", "--size", "200"});
  Driver& client = driver({"initial=200", "max=800"});
  ASSERT_TRUE(client.wait_stream(1));
  const std::int64_t reset = monotonic_ns();
  net("reset");
  const auto dropped = client.wait_state(3, reset);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(state_code(*dropped), 104);
  // Refused while the middlebox still resets; then let it through.
  ASSERT_TRUE(client.wait_state(3, dropped->ns + 1));
  net("heal");
  ASSERT_TRUE(client.wait_stream(2)) << "no stream after the reset";
  const auto events = client.events();
  const std::size_t connections = client.count_state(2);
  const auto r = client.stop();
  expect_gap_free(r, connections);
  EXPECT_EQ(connections, 2u);
  expect_backoff(events, 200, 800);
}

// ---- the receive buffer the kernel grants ------------------------------------------------

TEST_F(Netsim, ReceiverWarnsWhenTheGrantedBufferIsBelowTheAsked) {
  up("");
  serve({"--rate", "100"});
  const auto [status, text] =
      run(kNetsim + " exec " + prefix_ + " c cat /proc/sys/net/core/rmem_max");
  ASSERT_EQ(status, 0) << text;
  const std::uint64_t rmem_max = std::stoull(text);
  struct Case {
    std::uint64_t asked;
    bool warns;
  };
  // The kernel grants twice the asked size up to net.core.rmem_max, and no more.
  for (const Case c :
       {Case{std::min<std::uint64_t>(4 * rmem_max, 2147483647), true}, Case{rmem_max / 2, false}}) {
    SCOPED_TRACE("asked " + std::to_string(c.asked));
    const auto [recv_status, output] = run(
        kNetsim + " exec " + prefix_ + " c " + kRecv + " --duration 1 --status-interval 0" +
        " --socket-receive-buffer " + std::to_string(c.asked) + " " + kServerAddress + ":" + kPort);
    EXPECT_EQ(recv_status, 0) << output;
    EXPECT_NE(output.find("state: connected"), std::string::npos) << output;
    EXPECT_EQ(output.find("net.core.rmem_max") != std::string::npos, c.warns) << output;
  }
}

}  // namespace
