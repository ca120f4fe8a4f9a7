// SPDX-License-Identifier: Apache-2.0
// The client over a simulated network (scripts/netsim): z2-serve in the server's namespace, the
// client (netsim_driver or z2-recv) in the client's, a link with delay, jitter, loss or a rate
// limit between them, and partitions and resets made with nftables. Each case asserts what the
// client promises there: complete streams at the offered rate, each queue-full policy, dead
// peers detected by keep-alive in the configured time, connect and token time limits, and
// reconnects with the backoff. The harness's sets outlive a killed test by design; the
// NetsimSweep cleanup test removes them (see CMakeLists.txt).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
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

// Every sleep between a DISCONNECTED and the next CONNECTING lasts at least its backoff base, as
// the library keeps it: the base starts at the initial delay and doubles (up to the maximum) after
// each failed attempt and each connection that was not stable; a stable connection (one that
// delivered a message and lasted stable_ms) sleeps the initial delay and sets the base back to
// it. A connection that may have been stable (its length too close to stable_ms to tell from the
// stamps, or its first message perhaps still queued) is given the lower of the two bases, so that
// the bound stays a lower bound.
void expect_backoff(const std::vector<Event>& events, std::int64_t initial_ms, std::int64_t max_ms,
                    std::int64_t stable_ms = 5000) {
  const auto doubled = [max_ms](std::int64_t base) {
    return base < max_ms / 2 ? base * 2 : max_ms;
  };
  std::int64_t base = initial_ms;
  std::int64_t sleep = 0;
  std::optional<Event> connected;
  std::optional<Event> disconnected;
  bool delivered = false;
  for (const Event& e : events) {
    if (e.kind == "stream") delivered = true;
    if (is_state(e, 2)) {
      connected = e;
      delivered = false;
    }
    if (is_state(e, 3)) {
      disconnected = e;
      std::int64_t lasted_ms = -1;
      if (connected) lasted_ms = (e.ns - connected->ns) / kMs;
      const bool stable = delivered && lasted_ms >= stable_ms + kStampToleranceNs / kMs;
      // A message may reach the callback after the disconnect is reported.
      const bool unclear = !stable && lasted_ms >= stable_ms - kStampToleranceNs / kMs;
      sleep = stable || unclear ? initial_ms : base;
      base = stable || unclear ? initial_ms : doubled(base);
      connected.reset();
    }
    if (is_state(e, 1) && disconnected) {
      EXPECT_GE(e.ns - disconnected->ns, std::min(sleep, max_ms) * kMs - kStampToleranceNs)
          << "a reconnect came before its backoff of " << sleep << " ms";
      disconnected.reset();
    }
  }
}

// The first event that `match` accepts, or nothing.
std::optional<Event> first_event(const std::vector<Event>& events,
                                 const std::function<bool(const Event&)>& match) {
  const auto found = std::find_if(events.begin(), events.end(), match);
  if (found == events.end()) return std::nullopt;
  return *found;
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

// The process's start time (field 22 of its stat), empty once it has ended (a zombie too).
std::string process_start(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = stat.rfind(") ");
  if (name_end == std::string::npos) return {};
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  std::vector<std::string> all;
  while (fields >> field) all.push_back(field);
  if (all.size() < 20 || all[0] == "Z") return {};
  return all[19];
}

// The pids of every process in the set's namespaces, each with its start time.
std::map<pid_t, std::string> set_processes(const std::string& prefix) {
  std::map<pid_t, std::string> found;
  for (const char* ns : {"-c", "-s", "-m"}) {
    const auto [status, pids] = run("ip netns pids " + prefix + ns + " 2>/dev/null");
    std::istringstream in(pids);
    for (pid_t pid = 0; in >> pid;) found[pid] = process_start(pid);
  }
  return found;
}

// The processes of `before` that still run (the same pid with the same start time).
std::vector<pid_t> still_running(const std::map<pid_t, std::string>& before) {
  std::vector<pid_t> running;
  for (const auto& [pid, start] : before) {
    const std::string now = process_start(pid);
    if (!now.empty() && now == start) running.push_back(pid);
  }
  return running;
}

std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Nothing of the set is left: namespaces, state folder, hosts folder, temporary folder, and the
// processes `processes` recorded while it was up.
void expect_set_gone(const std::string& prefix, const std::filesystem::path& temp,
                     const std::map<pid_t, std::string>& processes) {
  const auto [listed, namespaces] = run("ip netns list");
  EXPECT_EQ(namespaces.find(prefix + "-"), std::string::npos) << namespaces;
  EXPECT_FALSE(std::filesystem::exists("/run/z2netsim/" + prefix));
  EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + prefix + "-c"));
  EXPECT_FALSE(temp.empty() || std::filesystem::exists(temp)) << temp;
  for (const pid_t pid : still_running(processes))
    ADD_FAILURE() << prefix << "'s process " << pid << " still runs: " << command_line(pid);
}

class Netsim : public testing::Test {
 protected:
  void SetUp() override {
    const auto [status, reason] = run(kNetsim + " probe");
    if (status == 77) GTEST_SKIP() << "no simulated network here: " << reason;
    ASSERT_EQ(status, 0) << reason;
    static int serial = 0;
    prefix_ = "z2ns" + std::to_string(::getpid()) + "x" + std::to_string(++serial);
  }
  void TearDown() override {
    // The children's own error output, which stays out of the test's.
    if (HasFailure()) {
      if (server_) std::cerr << "z2-serve's standard error:\n" << server_->error_text();
      for (std::size_t i = 0; i < drivers_.size(); ++i)
        std::cerr << "driver " << i << "'s standard error:\n" << drivers_[i]->child().error_text();
    }
    drivers_.clear();
    if (server_) {
      server_->terminate();
      server_.reset();
    }
    if (is_up_) {
      const auto [status, output] = run(kNetsim + " down " + prefix_);
      EXPECT_EQ(status, 0) << output;
      expect_set_gone(prefix_, dir_, {});
    }
  }

  // Builds the set; its temporary folder, dir_, is the harness's and goes with the set.
  void up(const std::string& link) {
    const auto [status, output] = run(kNetsim + " up " + prefix_ + " " + link);
    ASSERT_EQ(status, 0) << output;
    is_up_ = true;
    dir_ = temp_dir(prefix_);
    ASSERT_TRUE(std::filesystem::is_directory(dir_)) << dir_;
  }
  static std::filesystem::path temp_dir(const std::string& prefix) {
    const auto [status, output] = run(kNetsim + " tmpdir " + prefix);
    if (status != 0 || output.empty()) return {};
    return output.substr(0, output.find('\n'));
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
    server_ = std::make_unique<Child>(argv, (dir_ / "z2-serve.err").string());
    ASSERT_TRUE(server_->wait_line([](const std::string&) { return true; }, kEventTimeout))
        << "z2-serve did not start: " << server_->error_text();
  }

  Driver& driver(const std::vector<std::string>& args) {
    std::vector<std::string> all = {std::string("host=") + kServerAddress,
                                    std::string("port=") + kPort};
    all.insert(all.end(), args.begin(), args.end());
    const std::string error = (dir_ / ("driver-" + std::to_string(drivers_.size()) + ".err"));
    drivers_.push_back(std::make_unique<Driver>(
        std::vector<std::string>{kNetsim, "exec", prefix_, "c", kDriver}, all, error));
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
  up("");
  // The owner lives while its set is built (so that no concurrent sweep takes the set early)
  // and ends before the sweep: an interrupted run.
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
  // Ends the owner, also when an assertion below returns early.
  struct Owner {
    int hold;
    pid_t pid;
    void end() {
      if (hold < 0) return;
      ::close(hold);
      ::waitpid(pid, nullptr, 0);
      hold = -1;
    }
    ~Owner() { end(); }
  } owning{hold[1], owner};
  const std::string stale = "z2ns" + std::to_string(owner) + "x1";
  const auto [status, output] = run(kNetsim + " up " + stale + " --delay 5");
  // A server its owner did not stop, as a killed test leaves one: in its own session, with
  // nothing of ours open.
  const auto [started, serve_output] =
      run(kNetsim + " exec " + stale + " s setsid -f " + kServe +
          " --host 0.0.0.0 --port 5555 </dev/null >/dev/null 2>&1");
  const std::filesystem::path stale_temp = temp_dir(stale);
  ASSERT_EQ(status, 0) << output;
  ASSERT_EQ(started, 0) << serve_output;
  ASSERT_FALSE(stale_temp.empty());
  std::ofstream(stale_temp / "left") << "what the owner kept there\n";

  // The link's daemons, their shells and the server, while the owner lives (a sweep run by
  // anyone may take the set once it has gone); waited for, since the server starts after
  // setsid has returned.
  std::map<pid_t, std::string> processes;
  for (int i = 0; i < 200; ++i) {
    processes = set_processes(stale);
    if (std::any_of(processes.begin(), processes.end(), [](const auto& p) {
          return command_line(p.first).find(kServe) != std::string::npos;
        }))
      break;
    std::this_thread::sleep_for(milliseconds{25});
  }
  std::size_t daemons = 0;
  for (const auto& [pid, start] : processes) {
    const std::string line = command_line(pid);
    daemons += line.rfind("vde_switch", 0) == 0 || line.rfind("wirefilter", 0) == 0 ||
               line.rfind(kServe, 0) == 0;
  }
  EXPECT_EQ(daemons, 3u) << "expected vde_switch, wirefilter and z2-serve in the stale set";
  owning.end();

  const auto [swept, sweep_output] = run(kNetsim + " sweep");
  EXPECT_EQ(swept, 0) << sweep_output;
  expect_set_gone(stale, stale_temp, processes);
  // Our own set, whose owner lives, stays.
  const auto [listed, namespaces] = run("ip netns list");
  EXPECT_NE(namespaces.find(prefix_ + "-c"), std::string::npos) << namespaces;
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
  run(kNetsim + " down " + stale);
}

TEST_F(Netsim, AKilledCaseLeavesNothingOnceSwept) {
  up("");
  // A partition case of this program in a process of its own, killed while the partition lasts.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Both its outputs on one pipe, as under ctest.
  Child killed({self, "--gtest_filter=Netsim/NetsimPartition.*/BothWays"}, "");
  const std::string prefix = "z2ns" + std::to_string(killed.pid()) + "x1";
  bool cut_made = false;
  for (int i = 0; i < 600 && !cut_made; ++i) {
    const auto [status, rules] =
        run(kNetsim + " exec " + prefix + " s nft list chain inet z2netsim input 2>/dev/null");
    cut_made = status == 0 && rules.find("drop") != std::string::npos;
    if (!cut_made) std::this_thread::sleep_for(milliseconds{50});
  }
  ASSERT_TRUE(cut_made) << "the case never cut its link";
  const std::map<pid_t, std::string> processes = set_processes(prefix);
  const std::filesystem::path temp = temp_dir(prefix);
  std::map<pid_t, std::string> children;  // the case's own: the server and the driver
  for (const auto& [pid, start] : processes) {
    const std::string line = command_line(pid);
    if (line.rfind(kServe, 0) == 0 || line.rfind(kDriver, 0) == 0) children[pid] = start;
  }
  EXPECT_EQ(children.size(), 2u) << "expected z2-serve and netsim_driver";

  killed.kill();
  EXPECT_EQ(killed.wait(), -1);
  // Nothing the case started holds its output open, so whoever reads it sees the end now.
  EXPECT_TRUE(killed.wait_end(milliseconds{5000})) << "an orphan holds the killed case's output";
  // Its children end with it, before any sweep.
  for (int i = 0; i < 100 && !still_running(children).empty(); ++i)
    std::this_thread::sleep_for(milliseconds{50});
  for (const pid_t pid : still_running(children))
    ADD_FAILURE() << "the killed case's child " << pid << " outlived it: " << command_line(pid);

  const auto [swept, sweep_output] = run(kNetsim + " sweep");
  EXPECT_EQ(swept, 0) << sweep_output;
  expect_set_gone(prefix, temp, processes);
}

// ---- a lossy, jittery link ----------------------------------------------------------------

// A 25 ms round trip, give or take 5, with 0.5 % of the packets lost each way.
const char* const kLossyLink = "--delay 12.5+2.5 --loss 0.5";
constexpr std::int64_t kLossyRate = 2000;

const char* const kPolicies[] = {"block", "drop", "disconnect"};

TEST_F(Netsim, LossyLinkKeepsOneConnectionAtTheOfferedRate) {
  up(kLossyLink);
  serve({"--rate", std::to_string(kLossyRate), "--size", "16-1000"});
  std::vector<Driver*> clients;
  for (const char* policy : kPolicies)
    clients.push_back(&driver({std::string("policy=") + policy}));
  for (Driver* client : clients) ASSERT_TRUE(client->wait_stream(1)) << "no stream arrived";
  // Long enough for hundreds of losses and their retransmissions.
  std::this_thread::sleep_for(milliseconds{3000});
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(kPolicies[i]);
    const auto r = clients[i]->stop();
    const auto events = clients[i]->events();
    EXPECT_EQ(clients[i]->count_state(2), 1u) << "the connection did not last";
    EXPECT_EQ(clients[i]->count_state(3), 0u);
    expect_gap_free(r, 1);
    EXPECT_EQ(r.at("stats queue_full_events"), 0u);
    EXPECT_EQ(r.at("stats messages_dropped"), 0u);
    // The server paces by the clock from its accept, a little after CONNECTED; what is still
    // on the link or held for a retransmission at the stop is missing.
    const auto connected = first_event(events, [](const Event& e) { return is_state(e, 2); });
    const auto stopped = first_event(events, [](const Event& e) { return e.kind == "stop"; });
    ASSERT_TRUE(connected && stopped);
    const std::int64_t offered = kLossyRate * (stopped->ns - connected->ns) / (1000 * kMs);
    const auto delivered = static_cast<std::int64_t>(r.at("check checked"));
    EXPECT_GE(delivered, offered - kLossyRate * 300 / 1000) << "of " << offered << " offered";
    EXPECT_LE(delivered, offered + kLossyRate * 100 / 1000) << "of " << offered << " offered";
  }
}

// ---- a queue that fills ---------------------------------------------------------------------

struct QueueCase {
  const char* name;
  const char* policy;
};

std::ostream& operator<<(std::ostream& out, const QueueCase& c) {
  return out << c.name;
}

class NetsimQueueFull : public Netsim, public testing::WithParamInterface<QueueCase> {};

// The server offers twice what a consumer of a millisecond per message takes, into a queue of
// 64 messages: the queue fills within a tenth of a second.
TEST_P(NetsimQueueFull, LossyLinkAndASlowConsumer) {
  constexpr std::int64_t initial_ms = 100, max_ms = 400;
  up(kLossyLink);
  serve({"--rate", std::to_string(kLossyRate), "--size", "16-1000"});
  const std::string policy = GetParam().policy;
  Driver& client =
      driver({"policy=" + policy, "queue=64", "work_us=1000",
              "initial=" + std::to_string(initial_ms), "max=" + std::to_string(max_ms)});
  ASSERT_TRUE(client.wait_stream(1)) << "no stream arrived";
  if (policy == "disconnect") {
    const auto full =
        client.wait_event([](const Event& e) { return is_state(e, 3) && state_code(e) == -8; });
    ASSERT_TRUE(full) << "no disconnect for the full queue";
    ASSERT_TRUE(client.wait_state(2, full->ns)) << "no reconnect after it";
    ASSERT_TRUE(client.wait_stream(2));
  } else {
    std::this_thread::sleep_for(milliseconds{2000});
  }
  const auto r = client.stop();
  const auto events = client.events();
  const std::size_t connections = client.count_state(2);
  EXPECT_GT(r.at("stats queue_full_events"), 0u) << "the queue never filled";
  EXPECT_EQ(r.at("check foreign"), 0u);
  EXPECT_EQ(r.at("check duplicated"), 0u);
  EXPECT_EQ(r.at("check reordered"), 0u);
  EXPECT_EQ(r.at("check corrupt"), 0u);
  if (policy == "block") {
    EXPECT_EQ(connections, 1u);
    EXPECT_EQ(client.count_state(3), 0u);
    expect_gap_free(r, 1);
    EXPECT_EQ(r.at("stats messages_dropped"), 0u);
    EXPECT_EQ(r.at("stats messages_received"), r.at("stats messages_enqueued"));
    EXPECT_GT(r.at("stats queue_blocked_ns"), 0u);
  } else if (policy == "drop") {
    EXPECT_EQ(connections, 1u);
    EXPECT_EQ(client.count_state(3), 0u);
    EXPECT_EQ(r.at("check streams"), 1u);
    EXPECT_GT(r.at("stats messages_dropped"), 0u);
    EXPECT_EQ(r.at("stats messages_received"),
              r.at("stats messages_enqueued") + r.at("stats messages_dropped"));
    // Drops show as gaps in the stream, except those after its last delivered message.
    EXPECT_GT(r.at("check lost"), 0u);
    EXPECT_LE(r.at("check lost"), r.at("stats messages_dropped"));
    EXPECT_EQ(r.at("stats queue_blocked_ns"), 0u);
  } else {
    std::size_t full = 0;
    for (const Event& e : events) {
      if (!is_state(e, 3)) continue;
      EXPECT_EQ(state_code(e), -8) << "a disconnect for another reason";
      ++full;
    }
    EXPECT_GE(full, 1u);
    EXPECT_GE(connections, 2u);
    EXPECT_GE(r.at("stats queue_full_events"), full);
    // Each connection's stream complete as far as it went; the last connection's first message
    // may not have reached the callback at the stop.
    EXPECT_EQ(r.at("check lost"), 0u);
    EXPECT_GE(r.at("check streams") + 1, connections);
    EXPECT_LE(r.at("check streams"), connections);
    EXPECT_EQ(r.at("stats queue_blocked_ns"), 0u);
    expect_backoff(events, initial_ms, max_ms);
  }
}

INSTANTIATE_TEST_SUITE_P(Netsim, NetsimQueueFull,
                         testing::Values(QueueCase{"BlockLosesNothing", "block"},
                                         QueueCase{"DropKeepsTheConnection", "drop"},
                                         QueueCase{"DisconnectReconnects", "disconnect"}),
                         [](const auto& test) { return std::string(test.param.name); });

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
  // Every probe is sent and goes unanswered: the last message came at most a few milliseconds
  // before the cut, and the kernel's timers run on its tick.
  const std::int64_t nominal_ns = (idle_ms + interval_ms * probes) * kMs;
  RecordProperty("dead_after_cut_ms", std::to_string((dead->ns - cut_begun) / kMs));
  EXPECT_GE(dead->ns - cut_begun, nominal_ns - 50 * kMs);
  EXPECT_LE(dead->ns - cut_done, nominal_ns + kSlackNs);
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
    const auto again = client.wait_state(1, disconnected->ns);
    ASSERT_TRUE(again) << "no reconnect after the failure";
    // A connection that never carried a message is no reason to start the backoff over: the
    // second failure doubles it.
    const auto second = client.wait_state(3, again->ns + 1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(client.wait_state(1, second->ns + 1)) << "no reconnect after the second failure";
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
    // Any text that names the connection will do: the warning comes only once it is made.
    std::string lower = output;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_NE(lower.find("connected"), std::string::npos) << output;
    EXPECT_EQ(output.find("net.core.rmem_max") != std::string::npos, c.warns) << output;
  }
}

}  // namespace
