// SPDX-License-Identifier: Apache-2.0
// The endpoint worker cycle seen from the outside: a started client against real loopback
// servers, observed through its log and state callbacks, its statistics and its last error.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_server.hpp"
#include "recorder.hpp"
#include "sockets.hpp"
#include "zeva2_roz_ovudid.h"

namespace {

using namespace zeva2::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint32_t kClientId = 7;
// Long enough for a loaded two-core machine under a sanitizer.
constexpr milliseconds kEventWait{10000};
constexpr milliseconds kStopBound{3000};
// Added to every expected sleep; time only ever makes a measured gap longer.
constexpr milliseconds kGapSlack{1000};
// A backoff that never ends within a test: exactly one attempt per run.
constexpr std::uint32_t kEndlessDelayMs = 60000;

// Printable so that a search of the log lines and the last error for it means something.
const std::string kToken = "zv-tok-5c1e0d2a-never-logged";

Bytes short_token() {
  return to_bytes(kToken);
}

// Larger than the send path to a peer that never reads can absorb (probed below).
Bytes large_token() {
  Bytes token(1048576);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 131u);
  return token;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---- recorded events ------------------------------------------------------------------------

enum class Kind { Log, State };

// What a callback reported, without the client_id and the time.
struct Sig {
  Kind kind;
  std::uint32_t value;  // level or state
  std::int32_t code;    // state only
  std::string text;     // log only
  bool operator==(const Sig&) const = default;
};

Sig state(std::uint32_t value, std::int32_t code = 0) {
  return {Kind::State, value, code, {}};
}
Sig log(std::uint32_t level, std::string text) {
  return {Kind::Log, level, 0, std::move(text)};
}

// Failure output never shows a text that contains the token.
std::string printable(const std::string& text) {
  if (text.find(kToken) != std::string::npos) return "<a text containing the token>";
  if (text.size() > 200) return text.substr(0, 200) + "...";
  return text;
}

void PrintTo(const Sig& sig, std::ostream* os) {
  if (sig.kind == Kind::State) {
    *os << "state " << sig.value << " code " << sig.code;
  } else {
    *os << "log " << sig.value << " \"" << printable(sig.text) << "\"";
  }
}

struct Event {
  std::uint32_t client_id;
  Sig sig;
  Clock::time_point at;  // when the callback ran
};

// Socket-option warnings come from the socket tuning, not from the cycle, and depend on the
// network stack; they are left out where the cycle's own sequence is compared.
bool is_option_warning(const Event& e) {
  return e.sig.kind == Kind::Log && e.sig.text.rfind("failed to ", 0) == 0;
}

using Match = std::function<bool(const Event&)>;

Match is_state(std::uint32_t value) {
  return [value](const Event& e) { return e.sig.kind == Kind::State && e.sig.value == value; };
}
Match is_log(const std::string& text) {
  return [text](const Event& e) { return e.sig.kind == Kind::Log && e.sig.text == text; };
}

// Records every callback with its time, and lets a test wait for the k-th event that matches.
class Recorder {
 public:
  static void on_log(void* self, std::uint32_t client_id, std::uint32_t level, const char* text) {
    const Clock::time_point now = Clock::now();
    static_cast<Recorder*>(self)->events_.add({client_id, log(level, text), now});
  }
  static void on_state(void* self, std::uint32_t client_id, std::uint32_t value,
                       std::int32_t code) {
    const Clock::time_point now = Clock::now();
    static_cast<Recorder*>(self)->events_.add({client_id, state(value, code), now});
  }

  std::vector<Event> all() const { return events_.all(); }
  std::size_t size() const { return events_.size(); }
  std::optional<std::size_t> wait_nth(const Match& match, std::size_t k,
                                      milliseconds timeout = kEventWait, std::size_t from = 0) {
    return events_.wait_nth(match, k, timeout, from);
  }

 private:
  zeva2::test::Recorder<Event> events_;
};

// The cycle's events in [from, to), without socket-option warnings.
std::vector<Sig> cycle_sigs(const std::vector<Event>& events, std::size_t from = 0,
                            std::size_t to = SIZE_MAX) {
  std::vector<Sig> out;
  for (std::size_t i = from; i < std::min(to, events.size()); ++i) {
    if (!is_option_warning(events[i])) out.push_back(events[i].sig);
  }
  return out;
}

// Indices of all events that match, in order.
std::vector<std::size_t> indices(const std::vector<Event>& events, const Match& match) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (match(events[i])) out.push_back(i);
  }
  return out;
}

// ---- the client under test ------------------------------------------------------------------

struct Target {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  Bytes token = short_token();
};

using Tweak = std::function<void(z2_ezovev_config&)>;

// One polling-mode client with one endpoint, reporting into a Recorder.
class TestClient {
 public:
  TestClient(Recorder& recorder, Target target, const Tweak& tweak = {})
      : recorder_(recorder), target_(std::move(target)) {
    z2_ezovev_endpoint_config_init(&endpoint_);
    endpoint_.client_id = kClientId;
    endpoint_.host = target_.host.c_str();
    endpoint_.port = target_.port;
    endpoint_.token = target_.token.data();
    endpoint_.token_length = static_cast<std::uint32_t>(target_.token.size());
    z2_ezovev_config_init(&config_);
    config_.endpoints = &endpoint_;
    config_.endpoint_count = 1;
    config_.queue_capacity_messages = 64;
    config_.log_callback = &Recorder::on_log;
    config_.state_callback = &Recorder::on_state;
    config_.user_data = &recorder_;
    if (tweak) tweak(config_);
  }
  ~TestClient() {
    if (handle_ == nullptr) return;
    EXPECT_EQ(last_error().find(kToken), std::string::npos) << "the last error shows the token";
    EXPECT_EQ(z2_ezovev_destroy(handle_), Z2_EZOVEV_OK);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  void create() {
    if (handle_ == nullptr) {
      ASSERT_EQ(z2_ezovev_create(&config_, &handle_), Z2_EZOVEV_OK);
    }
  }
  void start() {
    ASSERT_NO_FATAL_FAILURE(create());
    ASSERT_EQ(z2_ezovev_start(handle_), Z2_EZOVEV_OK);
  }

  // How long z2_ezovev_stop took.
  milliseconds stop() {
    const Clock::time_point begin = Clock::now();
    EXPECT_EQ(z2_ezovev_stop(handle_), Z2_EZOVEV_OK);
    return std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
  }

  z2_ezovev_stats stats() const {
    z2_ezovev_stats out;
    z2_ezovev_stats_init(&out);
    EXPECT_EQ(z2_ezovev_get_stats(handle_, kClientId, &out), Z2_EZOVEV_OK);
    return out;
  }

  std::string last_error() const {
    std::vector<char> buffer(512);
    std::uint32_t needed = z2_ezovev_copy_last_error(handle_, buffer.data(), 512);
    if (needed > buffer.size()) {
      buffer.resize(needed);
      needed = z2_ezovev_copy_last_error(handle_, buffer.data(), needed);
    }
    return std::string(buffer.data(), needed - 1);
  }

  const std::string& host() const { return target_.host; }

 private:
  Recorder& recorder_;
  Target target_;
  z2_ezovev_endpoint_config endpoint_{};
  z2_ezovev_config config_{};
  z2_ezovev* handle_ = nullptr;
};

std::string connecting_line(const std::string& host, std::uint16_t port) {
  return "connecting to " + host + ":" + std::to_string(port);
}

// Every test owns a Recorder that outlives its clients and servers; its checks run last.
class WorkerCycle : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const Event& e : recorder.all()) {
      EXPECT_EQ(e.client_id, kClientId);
      if (e.sig.kind == Kind::Log) {
        EXPECT_EQ(e.sig.text.find(kToken), std::string::npos) << "a log line shows the token";
      }
    }
  }

  Recorder recorder;
};

// Whatever was recorded after `from` at the time of a stop must be exactly one STOPPED.
void expect_only_stopped_after(const Recorder& recorder, std::size_t from) {
  const std::vector<Event> events = recorder.all();
  EXPECT_EQ(cycle_sigs(events, from), std::vector<Sig>{state(Z2_EZOVEV_STATE_STOPPED)});
}

// ---- probes of the network stack ------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A connected loopback pair: `client` connected to `server`, accepted.
struct Pair {
  Fd listener, client, server;
};

bool open_pair(Pair& pair) {
  pair.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (pair.listener.get() < 0 ||
      ::bind(pair.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(pair.listener.get(), 4) != 0 ||
      ::getsockname(pair.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  pair.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (pair.client.get() < 0 ||
      ::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return false;
  }
  pair.server.reset(::accept4(pair.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return pair.server.get() >= 0;
}

// The errno of a plain connect to a port that nothing listens on.
int probe_refusal(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  return errno;
}

// The errno that recv reports after the peer closed with RST; 0 if recv saw no error.
int probe_reset_errno() {
  Pair pair;
  if (!open_pair(pair)) return 0;
  const linger abortive{1, 0};
  ::setsockopt(pair.server.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  pair.server.reset();
  pollfd entry{pair.client.get(), POLLIN, 0};
  if (::poll(&entry, 1, 5000) <= 0) return 0;
  char byte = 0;
  return ::recv(pair.client.get(), &byte, 1, 0) < 0 ? errno : 0;
}

// Whether sending the large token to a loopback peer that never reads would block; probed once.
bool large_token_send_blocks() {
  static const bool blocks = [] {
    const std::size_t size = large_token().size();
    Pair pair;
    if (!open_pair(pair)) return false;
    const Bytes data(size, 0x5a);
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n =
          ::send(pair.client.get(), data.data() + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A short pause lets the stack move what it can before the verdict.
      pollfd entry{pair.client.get(), POLLOUT, 0};
      if (::poll(&entry, 1, 200) == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    return false;
  }();
  return blocks;
}

// What the resolver answers for `host` when asked the way the client asks.
int probe_resolver(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (code == 0) ::freeaddrinfo(results);
  return code;
}

// A label longer than 63 bytes: the resolver rejects the name without sending a query.
const std::string kUnresolvableHost = std::string(70, 'x') + ".example.test";

// Waits until the kernel shows a connect to 127.0.0.1:`port` waiting for its SYN to be answered.
// Best effort: false when the table cannot be read or never shows it.
bool wait_for_syn_sent(std::uint16_t port, milliseconds timeout) {
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  const Clock::time_point deadline = Clock::now() + timeout;
  for (int round = 0; round < 10000 && Clock::now() < deadline; ++round) {
    std::ifstream table("/proc/net/tcp");
    if (!table) return false;
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st;
      fields >> slot >> local >> remote >> st;
      if (remote == wanted && st == "02") return true;
    }
    // Re-reading the table is all that happens here; yield between rounds.
    ::poll(nullptr, 0, 5);
  }
  return false;
}

// ---- how each kind of ending is reported ------------------------------------------------------

// The server's side of one row; null for rows that never reach a server.
using Script = std::function<void(Peer&, std::size_t token_size)>;

struct ReportCase {
  const char* name = "";
  Script script = nullptr;  // null: the endpoint targets a refusing port or an unresolvable host
  bool unresolvable = false;
  bool large_token = false;
  Tweak tweak = nullptr;
  // The DISCONNECTED code, probed where the stack decides it; nullopt skips with `why`.
  std::function<std::optional<int>(std::uint16_t port, std::string* why)> code = nullptr;
  bool connects = false;
  bool log_before_state = false;  // token failures log first, then post the state
  std::uint32_t level = 0;
  std::function<std::string(int code)> line = nullptr;
  std::function<std::string(const std::string& host, int code)> last_error = nullptr;
  bool last_socket_error_is_code = false;  // otherwise 0
  std::uint64_t protocol_errors = 0;
  std::uint64_t receive_errors = 0;
};

std::optional<int> fixed(int code) {
  return code;
}

std::string no_last_error(const std::string&, int) {
  return "";
}

const ReportCase kReportCases[] = {
    {
        .name = "ConnectRefused",
        .code = [](std::uint16_t port, std::string* why) -> std::optional<int> {
          const int probed = probe_refusal(port);
          if (probed == ECONNREFUSED) return probed;
          *why = "a connect to a closed loopback port ended with errno " + std::to_string(probed) +
                 " here, not ECONNREFUSED";
          return std::nullopt;
        },
        .level = Z2_EZOVEV_LOG_WARNING,
        .line = [](int code) { return "connect failed, socket_error=" + std::to_string(code); },
        .last_error = no_last_error,
        .last_socket_error_is_code = true,
    },
    {
        .name = "HostDoesNotResolve",
        .unresolvable = true,
        .code = [](std::uint16_t, std::string* why) -> std::optional<int> {
          const int probed = probe_resolver(kUnresolvableHost);
          if (probed < 0) return probed;
          *why = "the resolver answered " + std::to_string(probed) + " for an overlong label";
          return std::nullopt;
        },
        .level = Z2_EZOVEV_LOG_WARNING,
        .line =
            [](int code) {
              return "host resolution failed, resolver_error=" + std::to_string(code);
            },
        .last_error =
            [](const std::string& host, int code) {
              return "client 7 failed to resolve host " + host + ": " + std::to_string(code);
            },
        .last_socket_error_is_code = true,
    },
    {
        .name = "PeerClosesAfterToken",
        .script =
            [](Peer& peer, std::size_t token_size) {
              peer.read_exact(token_size);
              peer.close();
            },
        .code = [](std::uint16_t, std::string*) { return fixed(0); },
        .connects = true,
        .level = Z2_EZOVEV_LOG_INFO,
        .line = [](int) { return std::string("peer closed connection"); },
        .last_error = no_last_error,
    },
    {
        .name = "PeerResetsAfterToken",
        .script =
            [](Peer& peer, std::size_t token_size) {
              peer.read_exact(token_size);
              peer.reset();
            },
        .code = [](std::uint16_t, std::string* why) -> std::optional<int> {
          const int probed = probe_reset_errno();
          if (probed != 0) return probed;
          *why = "recv after a peer's RST reported no error on this network stack";
          return std::nullopt;
        },
        .connects = true,
        .level = Z2_EZOVEV_LOG_WARNING,
        .line = [](int code) { return "receive failed, socket_error=" + std::to_string(code); },
        .last_error = no_last_error,
        .last_socket_error_is_code = true,
        .receive_errors = 1,
    },
    {
        .name = "PayloadLengthOverLimit",
        .script =
            [](Peer& peer, std::size_t token_size) {
              peer.read_exact(token_size);
              peer.send(frame_header(1001));
              peer.wait_closed_by_client();
            },
        .code = [](std::uint16_t, std::string*) { return fixed(Z2_EZOVEV_PROTOCOL_ERROR); },
        .connects = true,
        .level = Z2_EZOVEV_LOG_ERROR,
        .line =
            [](int) {
              return std::string("protocol error: payload length exceeds configured maximum");
            },
        .last_error =
            [](const std::string&, int) {
              return std::string("client 7 received a payload length greater than 1000");
            },
        .protocol_errors = 1,
    },
    {
        .name = "QueueFullDisconnects",
        .script =
            [](Peer& peer, std::size_t token_size) {
              peer.read_exact(token_size);
              const Bytes payload = to_bytes("0123456789");
              peer.send(concat_bytes({frame(payload), frame(payload), frame(payload)}));
              peer.wait_closed_by_client();
            },
        .tweak =
            [](z2_ezovev_config& config) {
              config.queue_capacity_messages = 1;
              config.queue_full_policy = Z2_EZOVEV_QUEUE_FULL_DISCONNECT;
            },
        .code = [](std::uint16_t, std::string*) { return fixed(Z2_EZOVEV_QUEUE_FULL); },
        .connects = true,
        .level = Z2_EZOVEV_LOG_WARNING,
        .line =
            [](int) {
              return std::string("message queue full; disconnecting to avoid TCP backpressure");
            },
        .last_error =
            [](const std::string&, int) {
              return std::string("client 7 disconnected because its message queue was full");
            },
    },
    {
        .name = "TokenSendTimesOut",
        .script = [](Peer& peer, std::size_t) { peer.stall(milliseconds{30000}); },
        .large_token = true,
        .tweak = [](z2_ezovev_config& config) { config.token_send_timeout_ms = 300; },
        .code = [](std::uint16_t, std::string* why) -> std::optional<int> {
          if (large_token_send_blocks()) return ETIMEDOUT;
          *why = "a 1 MiB send to a loopback peer that never reads does not block here";
          return std::nullopt;
        },
        .connects = true,
        .log_before_state = true,
        .level = Z2_EZOVEV_LOG_WARNING,
        .line = [](int code) { return "token send failed, socket_error=" + std::to_string(code); },
        .last_error = no_last_error,
        .last_socket_error_is_code = true,
    },
};

void PrintTo(const ReportCase& c, std::ostream* os) {
  *os << c.name;
}

class WorkerReport : public WorkerCycle, public ::testing::WithParamInterface<ReportCase> {};

// One attempt (the backoff outlasts the test), reported in order, with the
// statistics and last error it leaves; then a stop ends the backoff sleep at once, and nothing
// but STOPPED follows.
TEST_P(WorkerReport, FirstAttemptIsReportedInOrderAndStopEndsTheBackoff) {
  const ReportCase& c = GetParam();
  const RefusingPort refusing;
  const std::size_t descriptors = open_descriptor_count();
  std::optional<FixtureServer> server;
  if (c.script) {
    const Script script = c.script;
    const std::size_t token_size = c.large_token ? large_token().size() : kToken.size();
    server.emplace([script, token_size](Peer& peer) { script(peer, token_size); });
  }
  const std::uint16_t port = server ? server->port() : refusing.port();
  std::string why;
  const std::optional<int> code = c.code(port, &why);
  if (!code) GTEST_SKIP() << why;

  Target target;
  target.port = port;
  if (c.unresolvable) target.host = kUnresolvableHost;
  if (c.large_token) target.token = large_token();
  TestClient client(recorder, target, [&](z2_ezovev_config& config) {
    config.reconnect_initial_delay_ms = kEndlessDelayMs;
    config.reconnect_max_delay_ms = kEndlessDelayMs;
    if (c.tweak) c.tweak(config);
  });
  ASSERT_NO_FATAL_FAILURE(client.start());

  const Match report = is_log(c.line(*code));
  ASSERT_TRUE(recorder.wait_nth(report, 1)) << "no line \"" << c.line(*code) << "\"";
  // The report's state event may follow its line (token failures).
  ASSERT_TRUE(recorder.wait_nth(is_state(Z2_EZOVEV_STATE_DISCONNECTED), 1));

  std::vector<Sig> expected = {state(Z2_EZOVEV_STATE_CONNECTING),
                               log(Z2_EZOVEV_LOG_INFO, connecting_line(client.host(), port))};
  if (c.connects) {
    expected.push_back(state(Z2_EZOVEV_STATE_CONNECTED));
    expected.push_back(log(Z2_EZOVEV_LOG_INFO, "connected"));
  }
  if (c.log_before_state) {
    expected.push_back(log(c.level, c.line(*code)));
    expected.push_back(state(Z2_EZOVEV_STATE_DISCONNECTED, *code));
  } else {
    expected.push_back(state(Z2_EZOVEV_STATE_DISCONNECTED, *code));
    expected.push_back(log(c.level, c.line(*code)));
  }
  const std::size_t reported = recorder.size();
  EXPECT_EQ(cycle_sigs(recorder.all()), expected);

  // The endpoint now sleeps its backoff: the statistics hold still.
  const z2_ezovev_stats stats = client.stats();
  EXPECT_EQ(stats.connected, 0u);
  EXPECT_EQ(stats.last_socket_error, c.last_socket_error_is_code ? *code : 0);
  EXPECT_EQ(stats.connect_attempts, 1u);
  EXPECT_EQ(stats.reconnect_attempts, 0u);
  EXPECT_EQ(stats.protocol_errors, c.protocol_errors);
  EXPECT_EQ(stats.receive_errors, c.receive_errors);
  EXPECT_EQ(client.last_error(), c.last_error(client.host(), *code));

  EXPECT_LT(client.stop(), kStopBound) << "the stop waited for the backoff sleep";
  expect_only_stopped_after(recorder, reported);

  if (server) {
    // A connect completes before the server's accept, which may come later still.
    EXPECT_TRUE(server->wait_for_connections(1));
    EXPECT_EQ(server->connection_count(), 1u);
  }
  // A client that closes over an unsent token leaves its FIN behind the unsent bytes, so the
  // stalled handler of that row only ends with the server.
  if (server && !c.large_token) {
    EXPECT_TRUE(server->wait_for_handlers_done(1));
    EXPECT_TRUE(server->received(0) == short_token())
        << "the server received " << server->received(0).size() << " bytes, not the "
        << kToken.size() << "-byte token";
    for (const std::string& error : server->handler_errors()) ADD_FAILURE() << error;
  }
  // Whatever ended the attempt closed its socket: with the server gone, the process holds the
  // descriptors it held before either existed.
  server.reset();
  EXPECT_EQ(open_descriptor_count(), descriptors) << "the attempt left a descriptor open";
}

INSTANTIATE_TEST_SUITE_P(Endings, WorkerReport, ::testing::ValuesIn(kReportCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- reconnecting -----------------------------------------------------------------------------

// With the default delays a refused endpoint keeps trying, reports every attempt the same way,
// and sleeps 100-125, 200-250, 400-500 and 800-1000 ms between its first attempts.
TEST_F(WorkerCycle, RefusedEndpointKeepsRetryingWithGrowingDefaultSleeps) {
  const RefusingPort refusing;
  if (probe_refusal(refusing.port()) != ECONNREFUSED) {
    GTEST_SKIP() << "a connect to a closed loopback port is not refused with ECONNREFUSED here";
  }
  Target target;
  target.port = refusing.port();
  TestClient client(recorder, target);
  const Clock::time_point started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(client.start());

  constexpr std::size_t kAttempts = 5;
  const std::string failed = "connect failed, socket_error=" + std::to_string(ECONNREFUSED);
  ASSERT_TRUE(recorder.wait_nth(is_log(failed), kAttempts, milliseconds{15000}));
  EXPECT_LT(client.stop(), kStopBound);

  const std::vector<Event> events = recorder.all();
  const std::vector<Sig> sigs = cycle_sigs(events);
  const std::vector<Sig> attempt = {
      state(Z2_EZOVEV_STATE_CONNECTING),
      log(Z2_EZOVEV_LOG_INFO, connecting_line("127.0.0.1", refusing.port())),
      state(Z2_EZOVEV_STATE_DISCONNECTED, ECONNREFUSED),
      log(Z2_EZOVEV_LOG_WARNING, failed),
  };
  ASSERT_GE(sigs.size(), kAttempts * attempt.size());
  for (std::size_t i = 0; i < kAttempts * attempt.size(); ++i) {
    EXPECT_EQ(sigs[i], attempt[i % attempt.size()]) << "event " << i;
  }

  const std::vector<std::size_t> connecting = indices(events, is_state(Z2_EZOVEV_STATE_CONNECTING));
  const std::vector<std::size_t> disconnected =
      indices(events, is_state(Z2_EZOVEV_STATE_DISCONNECTED));
  const std::uint32_t bands[][2] = {{100, 125}, {200, 250}, {400, 500}, {800, 1000}};
  ASSERT_GE(connecting.size(), std::size(bands) + 1);
  // A callback runs some time after its event, and a late DISCONNECTED shortens the gap seen
  // between two callbacks below the sleep between their events. The lower bounds therefore run
  // from before the start, which preceded every event: attempt k + 1 began no sooner than the
  // first k sleeps together.
  double least_so_far = 0;
  for (std::size_t gap = 0; gap < std::size(bands); ++gap) {
    least_so_far += bands[gap][0];
    EXPECT_GE(ms_between(started, events[connecting[gap + 1]].at), least_so_far)
        << "sleeps up to " << gap;
    const double slept = ms_between(events[disconnected[gap]].at, events[connecting[gap + 1]].at);
    EXPECT_LE(slept, bands[gap][1] + kGapSlack.count()) << "sleep " << gap;
  }

  const z2_ezovev_stats stats = client.stats();
  EXPECT_EQ(stats.last_socket_error, ECONNREFUSED);
  EXPECT_EQ(stats.connected, 0u);
  EXPECT_GE(stats.connect_attempts, kAttempts);
  EXPECT_EQ(stats.reconnect_attempts, stats.connect_attempts - 1);
  EXPECT_EQ(client.last_error(), "") << "a refused connect sets no last error";
}

// The first sleep is the configured initial delay, not a later step of the doubling: with a base
// large beside the slack, even the generous upper bound tells 3 s from 6 s.
TEST_F(WorkerCycle, FirstSleepAfterAFailureIsTheInitialDelay) {
  const RefusingPort refusing;
  if (probe_refusal(refusing.port()) != ECONNREFUSED) {
    GTEST_SKIP() << "a connect to a closed loopback port is not refused with ECONNREFUSED here";
  }
  constexpr std::uint32_t kInitialMs = 3000;
  Target target;
  target.port = refusing.port();
  TestClient client(recorder, target, [](z2_ezovev_config& config) {
    config.reconnect_initial_delay_ms = kInitialMs;
    config.reconnect_max_delay_ms = kEndlessDelayMs;
  });
  const Clock::time_point started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(client.start());
  ASSERT_TRUE(recorder.wait_nth(is_state(Z2_EZOVEV_STATE_CONNECTING), 2,
                                milliseconds{kInitialMs} * 2 + kEventWait));
  EXPECT_LT(client.stop(), kStopBound);

  const std::vector<Event> events = recorder.all();
  const std::vector<std::size_t> connecting = indices(events, is_state(Z2_EZOVEV_STATE_CONNECTING));
  const std::vector<std::size_t> disconnected =
      indices(events, is_state(Z2_EZOVEV_STATE_DISCONNECTED));
  ASSERT_GE(connecting.size(), 2u);
  ASSERT_GE(disconnected.size(), 1u);
  EXPECT_GE(ms_between(started, events[connecting[1]].at), kInitialMs);
  EXPECT_LE(ms_between(events[disconnected[0]].at, events[connecting[1]].at),
            kInitialMs + kInitialMs / 4 + kGapSlack.count());
}

// Delays of a few milliseconds, so that a test can go through connections quickly.
void reconnect_at_once(z2_ezovev_config& config) {
  config.reconnect_initial_delay_ms = 1;
  config.reconnect_max_delay_ms = 4;
}

// A connection clears the socket error that ended the one before it: the statistics describe
// the connection that is up.
TEST_F(WorkerCycle, AConnectionClearsTheErrorOfTheOneBefore) {
  FixtureServer server([](Peer& peer) {
    peer.read_exact(kToken.size());
    if (peer.index() == 0) {
      peer.reset();
    } else {
      peer.stall(milliseconds{30000});
    }
  });
  Target target;
  target.port = server.port();
  TestClient client(recorder, target, reconnect_at_once);
  ASSERT_NO_FATAL_FAILURE(client.start());
  ASSERT_TRUE(recorder.wait_nth(is_state(Z2_EZOVEV_STATE_DISCONNECTED), 1));
  ASSERT_TRUE(recorder.wait_nth(is_state(Z2_EZOVEV_STATE_CONNECTED), 2));
  const z2_ezovev_stats stats = client.stats();
  EXPECT_EQ(stats.connected, 1u);
  EXPECT_EQ(stats.connect_attempts, 2u);
  EXPECT_EQ(stats.receive_errors, 1u) << "the reset of the first connection";
  EXPECT_EQ(stats.last_socket_error, 0);
  EXPECT_LT(client.stop(), kStopBound);
}

// Short delays: many connections to a server that reads the token and closes. Each one is
// reported CONNECTING, CONNECTED, DISCONNECTED 0, and each carried exactly the token.
TEST_F(WorkerCycle, EveryConnectionSendsTheTokenAndReportsThePeerClosing) {
  FixtureServer server([](Peer& peer) {
    peer.read_exact(kToken.size());
    peer.close();
  });
  Target target;
  target.port = server.port();
  TestClient client(recorder, target, reconnect_at_once);
  ASSERT_NO_FATAL_FAILURE(client.start());

  constexpr std::size_t kConnections = 4;
  ASSERT_TRUE(recorder.wait_nth(is_log("peer closed connection"), kConnections));
  client.stop();

  const std::vector<Sig> sigs = cycle_sigs(recorder.all());
  const std::vector<Sig> connection = {
      state(Z2_EZOVEV_STATE_CONNECTING),
      log(Z2_EZOVEV_LOG_INFO, connecting_line("127.0.0.1", server.port())),
      state(Z2_EZOVEV_STATE_CONNECTED),
      log(Z2_EZOVEV_LOG_INFO, "connected"),
      state(Z2_EZOVEV_STATE_DISCONNECTED, 0),
      log(Z2_EZOVEV_LOG_INFO, "peer closed connection"),
  };
  ASSERT_GE(sigs.size(), kConnections * connection.size());
  for (std::size_t i = 0; i < kConnections * connection.size(); ++i) {
    EXPECT_EQ(sigs[i], connection[i % connection.size()]) << "event " << i;
  }
  EXPECT_EQ(sigs.back(), state(Z2_EZOVEV_STATE_STOPPED));

  const std::size_t accepted = server.connection_count();
  ASSERT_GE(accepted, kConnections);
  ASSERT_TRUE(server.wait_for_handlers_done(accepted));
  for (std::size_t i = 0; i < accepted; ++i) {
    const Bytes got = server.received(i);
    // A connection cut by the stop may not have carried the whole token yet.
    if (i + 1 == accepted && got.size() < kToken.size()) continue;
    EXPECT_TRUE(got == short_token()) << "connection " << i << " carried " << got.size()
                                      << " bytes, not the " << kToken.size() << "-byte token";
  }
  const z2_ezovev_stats stats = client.stats();
  EXPECT_EQ(stats.last_socket_error, 0);
  EXPECT_EQ(stats.reconnect_attempts, stats.connect_attempts - 1);
  EXPECT_GE(stats.connect_attempts, accepted);
}

// Each run starts its first attempt at once, whatever delay the previous run reached, and the
// attempt counters keep counting across runs: every attempt but the very first is a reconnect.
TEST_F(WorkerCycle, RestartsAttemptAtOnceAndKeepCountingReconnects) {
  const RefusingPort refusing;
  Target target;
  target.port = refusing.port();
  TestClient client(recorder, target, [](z2_ezovev_config& config) {
    config.reconnect_initial_delay_ms = kEndlessDelayMs;
    config.reconnect_max_delay_ms = kEndlessDelayMs;
  });
  ASSERT_NO_FATAL_FAILURE(client.create());
  const z2_ezovev_stats before = client.stats();
  EXPECT_EQ(before.connect_attempts, 0u);
  EXPECT_EQ(before.reconnect_attempts, 0u);

  for (std::uint64_t run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_NO_FATAL_FAILURE(client.start());
    // Far sooner than the 60 s backoff: no sleep comes before a run's first attempt.
    ASSERT_TRUE(recorder.wait_nth(is_state(Z2_EZOVEV_STATE_DISCONNECTED), run));
    const z2_ezovev_stats during = client.stats();
    EXPECT_EQ(during.connect_attempts, run);
    EXPECT_EQ(during.reconnect_attempts, run - 1);
    EXPECT_LT(client.stop(), kStopBound);
    ASSERT_TRUE(recorder.wait_nth(is_state(Z2_EZOVEV_STATE_STOPPED), run));
  }
  const z2_ezovev_stats after = client.stats();
  EXPECT_EQ(after.connect_attempts, 3u);
  EXPECT_EQ(after.reconnect_attempts, 2u);
  EXPECT_EQ(indices(recorder.all(), is_state(Z2_EZOVEV_STATE_CONNECTING)).size(), 3u);
}

// ---- the backoff after a connection -----------------------------------------------------------

// What the server does with one connection after reading the token.
struct Conn {
  bool frame;
  milliseconds hold;  // before closing
};

constexpr Conn kClose{false, milliseconds{0}};
constexpr Conn kFrameClose{true, milliseconds{0}};

struct StableCase {
  const char* name;
  std::uint32_t stable_connection_ms;
  std::vector<Conn> connections;
  // The base delay of the sleep after each connection. The jitter adds up to a quarter. Where a
  // base is the reset one, the case is built so that the unreset base would be at least
  // 1600 ms, beyond the reset band plus the slack.
  std::vector<std::uint32_t> bases;
};

const StableCase kStableCases[] = {
    {"StableConnectionResetsToInitialDelay",
     200,
     {kClose, kClose, kClose, kClose, {true, milliseconds{400}}, kClose, kClose},
     {100, 200, 400, 800, 100, 100, 200}},
    {"LongConnectionWithoutFrameDoesNotReset",
     200,
     {kClose, {false, milliseconds{400}}, kClose},
     {100, 200, 400}},
    {"ShortConnectionWithFrameDoesNotReset",
     5000,
     {kFrameClose, kFrameClose, kClose},
     {100, 200, 400}},
    {"ZeroStableTimeResetsAfterAnyFrame",
     0,
     {kClose, kClose, kClose, kClose, kFrameClose, kFrameClose, kClose, kClose},
     {100, 200, 400, 800, 100, 100, 100, 200}},
};

void PrintTo(const StableCase& c, std::ostream* os) {
  *os << c.name;
}

class WorkerStable : public WorkerCycle, public ::testing::WithParamInterface<StableCase> {};

// Each sleep is measured from the moment the server closed the connection, which comes before
// the client's DISCONNECTED and thus before its sleep, to the next CONNECTING, which comes after
// the sleep: the measured gap can only be longer than the sleep.
TEST_P(WorkerStable, SleepAfterConnectionFollowsTheResetRule) {
  const StableCase& c = GetParam();
  ASSERT_EQ(c.bases.size(), c.connections.size());

  std::mutex mutex;
  std::map<std::size_t, Clock::time_point> closed_at;
  const std::vector<Conn> script = c.connections;
  FixtureServer server([&, script](Peer& peer) {
    if (peer.index() >= script.size()) {
      // Held until the stop, which may come before the token.
      peer.wait_closed_by_client(milliseconds{30000});
      return;
    }
    peer.read_exact(kToken.size());
    const Conn& conn = script[peer.index()];
    if (conn.frame) peer.send(frame(to_bytes("stable-frame")));
    if (conn.hold.count() > 0) peer.pause(conn.hold);
    {
      std::lock_guard lock(mutex);
      closed_at[peer.index()] = Clock::now();
    }
    peer.close();
  });
  Target target;
  target.port = server.port();
  TestClient client(recorder, target, [&](z2_ezovev_config& config) {
    config.reconnect_initial_delay_ms = 100;
    config.reconnect_max_delay_ms = kEndlessDelayMs;
    config.stable_connection_ms = c.stable_connection_ms;
  });
  ASSERT_NO_FATAL_FAILURE(client.start());

  const std::size_t n = c.connections.size();
  // The attempt after the last scripted connection: its server side holds it open.
  ASSERT_TRUE(recorder.wait_nth(is_state(Z2_EZOVEV_STATE_CONNECTING), n + 1, milliseconds{20000}));
  ASSERT_TRUE(recorder.wait_nth(is_state(Z2_EZOVEV_STATE_CONNECTED), n + 1));
  client.stop();

  const std::vector<Event> events = recorder.all();
  const std::vector<std::size_t> connecting = indices(events, is_state(Z2_EZOVEV_STATE_CONNECTING));
  const std::vector<std::size_t> disconnected =
      indices(events, is_state(Z2_EZOVEV_STATE_DISCONNECTED));
  ASSERT_GE(disconnected.size(), n);
  std::lock_guard lock(mutex);
  ASSERT_GE(closed_at.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("sleep after connection " + std::to_string(i));
    EXPECT_EQ(events[disconnected[i]].sig, state(Z2_EZOVEV_STATE_DISCONNECTED, 0));
    const double slept = ms_between(closed_at.at(i), events[connecting[i + 1]].at);
    EXPECT_GE(slept, c.bases[i]);
    EXPECT_LE(slept, c.bases[i] + c.bases[i] / 4 + kGapSlack.count());
  }
  for (const std::string& error : server.handler_errors()) ADD_FAILURE() << error;
}

INSTANTIATE_TEST_SUITE_P(Backoff, WorkerStable, ::testing::ValuesIn(kStableCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- stops in the middle of an attempt --------------------------------------------------------

// A stop while the connect waits for an answer ends the wait; the attempt is not reported.
TEST_F(WorkerCycle, StopDuringPendingConnectReportsNoDisconnect) {
  std::string why;
  if (!FixtureServer::never_accept_supported(&why)) GTEST_SKIP() << why;
  const FixtureServer server(FixtureServer::never_accept);
  Target target;
  target.port = server.port();
  TestClient client(recorder, target, [](z2_ezovev_config& config) {
    config.connect_timeout_ms = kEndlessDelayMs;
    config.reconnect_initial_delay_ms = kEndlessDelayMs;
    config.reconnect_max_delay_ms = kEndlessDelayMs;
  });
  ASSERT_NO_FATAL_FAILURE(client.start());
  ASSERT_TRUE(recorder.wait_nth(is_log(connecting_line("127.0.0.1", server.port())), 1));
  // Where the kernel's table is readable, make sure the connect really is in flight; elsewhere
  // the stop may land just before the connect, which must end the same way.
  const bool in_flight = wait_for_syn_sent(server.port(), milliseconds{5000});
  RecordProperty("connect_seen_in_flight", in_flight ? "yes" : "no");
  const std::size_t before = recorder.size();

  EXPECT_LT(client.stop(), kStopBound) << "the stop waited for the connect time-out";
  expect_only_stopped_after(recorder, before);
  const z2_ezovev_stats stats = client.stats();
  EXPECT_EQ(stats.connect_attempts, 1u);
  EXPECT_EQ(stats.connected, 0u);
  EXPECT_EQ(stats.last_socket_error, 0) << "a stop is not a connect failure";
}

// A stop while the token is still going out is a token failure, reported before the thread
// ends: the code is 0 (the stop was seen) or the error the socket shutdown caused.
TEST_F(WorkerCycle, StopDuringTokenSendReportsTokenFailureThenEnds) {
  const Bytes token = large_token();
  if (!large_token_send_blocks()) {
    GTEST_SKIP() << "a 1 MiB send to a loopback peer that never reads does not block here";
  }
  FixtureServer server([](Peer& peer) { peer.stall(milliseconds{30000}); });
  Target target;
  target.port = server.port();
  target.token = token;
  TestClient client(recorder, target, [](z2_ezovev_config& config) {
    config.token_send_timeout_ms = kEndlessDelayMs;
    config.reconnect_initial_delay_ms = kEndlessDelayMs;
    config.reconnect_max_delay_ms = kEndlessDelayMs;
  });
  ASSERT_NO_FATAL_FAILURE(client.start());
  ASSERT_TRUE(recorder.wait_nth(is_log("connected"), 1));
  const std::size_t before = recorder.size();

  EXPECT_LT(client.stop(), kStopBound) << "the stop waited for the token time-out";
  const std::vector<Sig> after = cycle_sigs(recorder.all(), before);
  ASSERT_EQ(after.size(), 3u);
  const std::int32_t code = after[1].code;
  EXPECT_TRUE(code == 0 || code == EPIPE || code == ECONNRESET) << "code " << code;
  EXPECT_EQ(after[0],
            log(Z2_EZOVEV_LOG_WARNING, "token send failed, socket_error=" + std::to_string(code)));
  EXPECT_EQ(after[1], state(Z2_EZOVEV_STATE_DISCONNECTED, code));
  EXPECT_EQ(after[2], state(Z2_EZOVEV_STATE_STOPPED));

  const z2_ezovev_stats stats = client.stats();
  EXPECT_EQ(stats.connect_attempts, 1u) << "no attempt after the stop";
  EXPECT_EQ(stats.connected, 0u);
  EXPECT_EQ(stats.last_socket_error, code);
}

}  // namespace
