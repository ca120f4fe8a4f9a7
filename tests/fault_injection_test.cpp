// SPDX-License-Identifier: Apache-2.0
// Faults injected by real loopback servers, seen through the C interface: connections reset or
// half-closed mid-frame, oversized frames, a trickling, a stalled and a never-accepting server,
// a server restarting on its port, slow consumers under each queue-full policy, lifecycle
// storms from several threads while servers flap, several clients side by side, and a numbered
// stream cut over a hundred times that must arrive exactly once and in order.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "continuing_stream.hpp"
#include "e2e_support.hpp"
#include "sanitizers.hpp"

namespace {

using namespace e2e;
using zeva2::test::ContinuingStream;
using zeva2::test::frame_header;
using zeva2::test::parse_sequence;
using zeva2::test::pick_fixed_port;
using zeva2::test::RefusingPort;
using zeva2::test::sequence_frames;

#ifdef Z2_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A stop that takes longer than this is a hang, not slowness.
constexpr Millis kStopBound{10000};

std::uint64_t test_seed() {
  return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

// Sequence numbers of the delivered payloads, -1 for one that is not a sequence payload.
std::vector<std::int64_t> sequences(const std::vector<Message>& messages) {
  std::vector<std::int64_t> out;
  out.reserve(messages.size());
  for (const Message& m : messages) out.push_back(sequence_of(m.payload.data(), m.payload.size()));
  return out;
}

std::vector<std::int64_t> iota_seq(std::int64_t first, std::size_t count) {
  std::vector<std::int64_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = first + static_cast<std::int64_t>(i);
  return out;
}

std::vector<std::int64_t> joined(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool has_log(const std::vector<Event>& events, std::uint32_t level, const std::string& text) {
  return std::any_of(events.begin(), events.end(), [&](const Event& e) {
    return e.kind == Event::Log && e.value == level && e.text == text;
  });
}

std::vector<std::pair<std::uint32_t, std::int32_t>> state_codes(const Recorder& recorder) {
  std::vector<std::pair<std::uint32_t, std::int32_t>> out;
  for (const Event& e : recorder.states()) out.emplace_back(e.value, e.code);
  return out;
}

ClientBuilder& record_all(ClientBuilder& builder, Recorder& recorder) {
  builder.user_data(&recorder);
  builder.config.message_callback = &Recorder::on_message;
  builder.config.log_callback = &Recorder::on_log;
  builder.config.state_callback = &Recorder::on_state;
  return builder;
}

// Stops within kStopBound or ends the binary: a hung stop cannot be failed gracefully.
void stop_promptly(z2_ezovev* handle, const char* what) {
  auto done = std::async(std::launch::async, [handle] { return z2_ezovev_stop(handle); });
  EXPECT_EQ(finish_within(done, kStopBound, what), Z2_EZOVEV_OK);
}

// A thread told to finish and joined when it leaves scope, also after a failed assertion;
// declared after the client it reads from, so that it ends first.
class ScopedThread {
 public:
  template <typename Body>
  explicit ScopedThread(Body body) : thread_([this, body] { body(running_); }) {}
  ~ScopedThread() { finish(); }
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;
  void finish() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// ---- connections cut by the server ----------------------------------------------------------

enum class Ending { Reset, HalfClose, ClientCloses };

struct CutCase {
  const char* name;
  std::size_t frames;  // whole frames on the first connection
  Bytes tail;          // sent right after them: part of a frame, or a header above the limit
  Ending ending;
  std::int32_t code;  // of the DISCONNECTED that follows
  std::uint32_t level;
  const char* line;
  bool protocol_error;
};
void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

Bytes partial_frame(std::uint32_t length, std::size_t bytes) {
  Bytes out = sequence_frames(1, length, 999);
  out.resize(bytes);
  return out;
}

Bytes oversized_then_payload() {
  Bytes out = frame_header(1001);
  out.resize(out.size() + 1001, 0x5a);
  return out;
}

const CutCase kCutCases[] = {
    {"ResetMidFrame", 5, partial_frame(500, 4 + 3), Ending::Reset, ECONNRESET,
     Z2_EZOVEV_LOG_WARNING, "receive failed, socket_error=104", false},
    {"ResetMidHeader", 3, partial_frame(64, 2), Ending::Reset, ECONNRESET, Z2_EZOVEV_LOG_WARNING,
     "receive failed, socket_error=104", false},
    {"HalfCloseMidFrame", 5, partial_frame(100, 4 + 10), Ending::HalfClose, 0, Z2_EZOVEV_LOG_INFO,
     "peer closed connection", false},
    {"HalfCloseMidHeader", 4, partial_frame(100, 3), Ending::HalfClose, 0, Z2_EZOVEV_LOG_INFO,
     "peer closed connection", false},
    {"HalfCloseAtBoundary",
     6,
     {},
     Ending::HalfClose,
     0,
     Z2_EZOVEV_LOG_INFO,
     "peer closed connection",
     false},
    {"OversizedFrame", 4, oversized_then_payload(), Ending::ClientCloses, Z2_EZOVEV_PROTOCOL_ERROR,
     Z2_EZOVEV_LOG_ERROR, "protocol error: payload length exceeds configured maximum", true},
    {"AllOnesHeader", 2, Bytes{0xff, 0xff, 0xff, 0xff}, Ending::ClientCloses,
     Z2_EZOVEV_PROTOCOL_ERROR, Z2_EZOVEV_LOG_ERROR,
     "protocol error: payload length exceeds configured maximum", true},
};

class CutConnection : public testing::TestWithParam<CutCase> {};

// The first connection sends whole frames, then the fault; the second sends a few more and
// stays up. The whole frames of both arrive in order, the unfinished one is counted nowhere,
// and the cut is reported with its own code, log line and counters.
TEST_P(CutConnection, WholeFramesArriveTheFaultIsReportedAndTheClientReconnects) {
  const CutCase& param = GetParam();
  constexpr std::uint32_t kId = 7;
  constexpr std::size_t kSecond = 3;
  Signal delivered_first;
  std::atomic<bool> client_closed_first{false};
  FixtureServer server([&](Peer& peer) {
    expect_token(peer, token_for(kId));
    if (peer.index() != 0) {
      peer.send(sequence_frames(kSecond, 40, 100));
      peer.wait_closed_by_client(kHold);
      return;
    }
    peer.send(zeva2::test::concat_bytes({sequence_frames(param.frames, 40, 0), param.tail}));
    switch (param.ending) {
      case Ending::Reset:
        // Only once the whole frames are taken: a reset may discard data still in flight.
        if (!delivered_first.wait(kWait)) throw std::runtime_error("first frames never delivered");
        peer.reset();
        return;
      case Ending::HalfClose:
        if (::shutdown(peer.fd(), SHUT_WR) != 0) throw std::runtime_error("shutdown failed");
        [[fallthrough]];
      case Ending::ClientCloses:
        client_closed_first = peer.wait_closed_by_client(kWait);
        return;
    }
  });

  Recorder recorder;
  ClientBuilder builder;
  record_all(builder.endpoint(kId, server.port()), recorder);
  ClientHandle client = builder.create();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(recorder.wait_messages(param.frames));
  delivered_first.set();
  ASSERT_TRUE(recorder.wait_messages(param.frames + kSecond))
      << "delivered " << recorder.messages().size();
  ASSERT_TRUE(recorder.wait_state(kId, Z2_EZOVEV_STATE_CONNECTED, 2));
  stop_promptly(client.get(), "stop after the reconnect");

  EXPECT_EQ(sequences(recorder.messages()),
            joined(iota_seq(0, param.frames), iota_seq(100, kSecond)));
  const std::vector<std::pair<std::uint32_t, std::int32_t>> expected_states = {
      {Z2_EZOVEV_STATE_CONNECTING, 0},
      {Z2_EZOVEV_STATE_CONNECTED, 0},
      {Z2_EZOVEV_STATE_DISCONNECTED, param.code},
      {Z2_EZOVEV_STATE_CONNECTING, 0},
      {Z2_EZOVEV_STATE_CONNECTED, 0},
      {Z2_EZOVEV_STATE_STOPPED, 0}};
  EXPECT_EQ(state_codes(recorder), expected_states);
  EXPECT_TRUE(has_log(recorder.events(), param.level, param.line)) << param.line;

  const z2_ezovev_stats stats = stats_of(client.get(), kId);
  EXPECT_EQ(stats.messages_received, param.frames + kSecond) << "the unfinished frame counted";
  EXPECT_EQ(stats.messages_enqueued, param.frames + kSecond);
  EXPECT_EQ(stats.messages_dropped, 0u);
  EXPECT_EQ(stats.connect_attempts, 2u);
  EXPECT_EQ(stats.reconnect_attempts, 1u);
  EXPECT_EQ(stats.protocol_errors, param.protocol_error ? 1u : 0u);
  EXPECT_EQ(stats.receive_errors, param.ending == Ending::Reset ? 1u : 0u);
  if (param.protocol_error) {
    EXPECT_EQ(last_error(client.get()), "client 7 received a payload length greater than 1000");
  } else {
    EXPECT_EQ(last_error(client.get()), "");
  }
  if (param.ending != Ending::Reset) {
    EXPECT_TRUE(server.wait_for_handlers_done(2));
    EXPECT_TRUE(client_closed_first.load()) << "the client never closed the cut connection";
  }
  EXPECT_TRUE(server.handler_errors().empty()) << server.handler_errors().front();
}

INSTANTIATE_TEST_SUITE_P(Faults, CutConnection, testing::ValuesIn(kCutCases), CaseName());

// ---- slow, stalled and absent servers -------------------------------------------------------

// A byte per millisecond, frames of every small size including empty ones: the messages come
// out exactly as framed, over the one connection.
TEST(ServerFaults, TrickledStreamArrivesExactlyOverOneConnection) {
  constexpr std::uint32_t kId = 3;
  Bytes stream;
  std::vector<Bytes> payloads;
  for (std::uint32_t size : {0u, 1u, 2u, 3u, 5u, 8u, 13u, 0u, 21u, 34u, 1u, 55u}) {
    Bytes payload(size);
    for (std::uint32_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(size * 7 + i);
    const Bytes framed = zeva2::test::frame(payload);
    stream.insert(stream.end(), framed.begin(), framed.end());
    payloads.push_back(std::move(payload));
  }
  FixtureServer server([&](Peer& peer) {
    expect_token(peer, token_for(kId));
    peer.send_chunked(stream, 1, Millis{1});
    peer.wait_closed_by_client(kHold);
  });
  Recorder recorder;
  ClientBuilder builder;
  record_all(builder.endpoint(kId, server.port()), recorder);
  builder.config.poll_interval_ms = 1;
  ClientHandle client = builder.create();
  const auto started = Clock::now();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(recorder.wait_messages(payloads.size(), 60s));
  const auto elapsed = Clock::now() - started;
  // Every byte after the first waited at least one pause.
  EXPECT_GE(elapsed, Millis(static_cast<Millis::rep>(stream.size()) - 1));
  stop_promptly(client.get(), "stop after the trickle");

  const std::vector<Message> got = recorder.messages();
  ASSERT_EQ(got.size(), payloads.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].payload, payloads[i]) << "message " << i;
    EXPECT_FALSE(got[i].data_was_null) << "message " << i;
  }
  const z2_ezovev_stats stats = stats_of(client.get(), kId);
  EXPECT_EQ(stats.connect_attempts, 1u);
  EXPECT_EQ(stats.bytes_received, stream.size());
  EXPECT_EQ(Recorder::count(recorder.events(), kId, Z2_EZOVEV_STATE_DISCONNECTED), 0u);
}

// A server that goes silent while keeping the connection: the client stays connected, its
// stop ends the wait promptly, and the server sees the client go.
TEST(ServerFaults, StalledServerKeepsTheConnectionAndStopEndsItPromptly) {
  constexpr std::uint32_t kId = 11;
  std::atomic<bool> saw_client_close{false};
  FixtureServer server([&](Peer& peer) {
    expect_token(peer, token_for(kId));
    peer.send(sequence_frames(10, 100, 0));
    saw_client_close = peer.stall(kHold);
  });
  Recorder recorder;
  ClientBuilder builder;
  record_all(builder.endpoint(kId, server.port()), recorder);
  builder.config.poll_interval_ms = 50;
  ClientHandle client = builder.create();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(recorder.wait_messages(10));
  // Several receive waits pass in silence without the client giving up on the connection.
  const bool disconnected = recorder.wait_events(
      [](const std::vector<e2e::Event>& events) {
        return Recorder::count(events, kId, Z2_EZOVEV_STATE_DISCONNECTED) > 0;
      },
      Millis{400});
  EXPECT_FALSE(disconnected);
  EXPECT_EQ(stats_of(client.get(), kId).connected, 1u);
  stop_promptly(client.get(), "stop of a stalled connection");
  EXPECT_TRUE(server.wait_for_handlers_done(1));
  EXPECT_TRUE(saw_client_close.load());
  EXPECT_EQ(stats_of(client.get(), kId).connect_attempts, 1u);
  EXPECT_EQ(sequences(recorder.messages()), iota_seq(0, 10));
}

// Connects that stay pending end with the library's own time-out, 110, over and over; a stop
// with a long connect time-out pending returns long before it.
TEST(ServerFaults, NeverAcceptingServerTimesOutWith110AndStopStaysPrompt) {
  std::string why;
  if (!FixtureServer::never_accept_supported(&why)) GTEST_SKIP() << why;
  FixtureServer server(FixtureServer::never_accept);
  constexpr std::uint32_t kId = 5;
  {
    Recorder recorder;
    ClientBuilder builder;
    record_all(builder.endpoint(kId, server.port()), recorder);
    builder.config.connect_timeout_ms = 150;
    ClientHandle client = builder.create();
    const auto started = Clock::now();
    ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
    ASSERT_TRUE(recorder.wait_state(kId, Z2_EZOVEV_STATE_DISCONNECTED, 1));
    // The wait polls whole milliseconds and gives up when poll does, up to 1 ms early.
    EXPECT_GE(Clock::now() - started, Millis{149});
    ASSERT_TRUE(recorder.wait_state(kId, Z2_EZOVEV_STATE_DISCONNECTED, 2));
    stop_promptly(client.get(), "stop between time-outs");
    for (const Event& e : recorder.states()) {
      if (e.value == Z2_EZOVEV_STATE_DISCONNECTED) {
        EXPECT_EQ(e.code, ETIMEDOUT);
      }
    }
    EXPECT_TRUE(
        has_log(recorder.events(), Z2_EZOVEV_LOG_WARNING, "connect failed, socket_error=110"));
    EXPECT_EQ(stats_of(client.get(), kId).last_socket_error, ETIMEDOUT);
    EXPECT_EQ(Recorder::count(recorder.events(), kId, Z2_EZOVEV_STATE_CONNECTED), 0u);
  }
  {
    Recorder recorder;
    ClientBuilder builder;
    record_all(builder.endpoint(kId, server.port()), recorder);
    builder.config.connect_timeout_ms = 120000;
    ClientHandle client = builder.create();
    ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
    ASSERT_TRUE(recorder.wait_state(kId, Z2_EZOVEV_STATE_CONNECTING, 1));
    const auto stopping = Clock::now();
    stop_promptly(client.get(), "stop during a pending connect");
    EXPECT_LT(Clock::now() - stopping, Millis{5000});
    const std::vector<std::pair<std::uint32_t, std::int32_t>> expected = {
        {Z2_EZOVEV_STATE_CONNECTING, 0}, {Z2_EZOVEV_STATE_STOPPED, 0}};
    EXPECT_EQ(state_codes(recorder), expected);
  }
}

// The server goes away and comes back on the same port, again and again; each time the client
// finds it and receives that life's frames.
TEST(ServerFaults, ServerRestartingOnTheSamePortIsFollowedEveryTime) {
  constexpr std::uint32_t kId = 21;
  constexpr std::size_t kLives = 12;
  constexpr std::size_t kFramesPerLife = 10;
  const std::uint16_t port = pick_fixed_port(test_seed());
  std::atomic<std::size_t> life{0};
  const FixtureServer::Handler handler = [&](Peer& peer) {
    expect_token(peer, token_for(kId));
    if (peer.index() == 0) peer.send(sequence_frames(kFramesPerLife, 32, life * kFramesPerLife));
    peer.wait_closed_by_client(kHold);
  };
  Recorder recorder;
  ClientBuilder builder;
  record_all(builder.endpoint(kId, port), recorder);
  builder.config.reconnect_initial_delay_ms = 2;
  builder.config.reconnect_max_delay_ms = 10;
  ClientHandle client = builder.create();
  const auto refused_in = [](const std::vector<Event>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) {
      return e.kind == Event::State && e.value == Z2_EZOVEV_STATE_DISCONNECTED &&
             e.code == ECONNREFUSED;
    }));
  };
  auto server = std::make_unique<FixtureServer>(handler, port);
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  for (std::size_t i = 0; i < kLives; ++i) {
    ASSERT_TRUE(recorder.wait_messages((i + 1) * kFramesPerLife)) << "life " << i;
    ASSERT_TRUE(server->wait_for_connections(1));
    EXPECT_EQ(server->connection_count(), 1u) << "life " << i;
    const std::size_t refused_before = refused_in(recorder.events());
    server.reset();
    // The client notices the end, then finds the port closed, before the next life begins.
    ASSERT_TRUE(recorder.wait_events([&](const std::vector<Event>& events) {
      return refused_in(events) > refused_before;
    })) << "life "
        << i;
    life = i + 1;
    if (i + 1 < kLives) server = std::make_unique<FixtureServer>(handler, port);
  }
  stop_promptly(client.get(), "stop after the restarts");

  EXPECT_EQ(sequences(recorder.messages()), iota_seq(0, kLives * kFramesPerLife));
  EXPECT_GE(refused_in(recorder.events()), kLives) << "every downtime shows as refused connects";
  // One connection per life: the client never reaches a server on its way out.
  EXPECT_EQ(Recorder::count(recorder.events(), kId, Z2_EZOVEV_STATE_CONNECTED), kLives);
}

// ---- a slow consumer under each policy ------------------------------------------------------

struct SlowCase {
  const char* name;
  std::uint32_t policy;
  bool polling;
};
void PrintTo(const SlowCase& c, std::ostream* os) {
  *os << c.name;
}

// Holds the callback on its first message until released, so the ring fills behind it.
struct GatedConsumer {
  Recorder recorder;
  Signal release;
  std::atomic<bool> held_once{false};
  static void on_message(void* user, std::uint32_t id, const std::uint8_t* data, std::uint32_t n) {
    auto& self = *static_cast<GatedConsumer*>(user);
    if (!self.held_once.exchange(true)) self.release.wait(kWait);
    self.recorder.add_message(id, data, n);
  }
  static void on_state(void* user, std::uint32_t id, std::uint32_t state, std::int32_t code) {
    Recorder::on_state(&static_cast<GatedConsumer*>(user)->recorder, id, state, code);
  }
  static void on_log(void* user, std::uint32_t id, std::uint32_t level, const char* text) {
    Recorder::on_log(&static_cast<GatedConsumer*>(user)->recorder, id, level, text);
  }
};

class SlowConsumer : public testing::TestWithParam<SlowCase> {};

// A ring of four and a consumer that holds still while a hundred frames arrive. Block loses
// nothing and accounts the wait; drop keeps the first four, counts the rest once each and stays
// connected; disconnect gives up the connection with -8 and carries on over a new one.
TEST_P(SlowConsumer, EachPolicyKeepsItsPromise) {
  const SlowCase& param = GetParam();
  constexpr std::uint32_t kId = 9;
  constexpr std::uint32_t kCapacity = 4;
  constexpr std::size_t kBurst = 100;
  constexpr std::size_t kLater = 3;  // fits the ring, so none of them can find it full
  Signal send_later;
  FixtureServer server([&](Peer& peer) {
    expect_token(peer, token_for(kId));
    if (peer.index() == 0) peer.send(sequence_frames(kBurst, 100, 0));
    if (!send_later.wait(kWait)) throw std::runtime_error("never released");
    peer.send(sequence_frames(kLater, 100, 1000 + 100 * peer.index()));
    peer.wait_closed_by_client(kHold);
  });

  GatedConsumer consumer;
  ClientBuilder builder;
  builder.endpoint(kId, server.port()).user_data(&consumer);
  builder.config.message_callback = param.polling ? nullptr : &GatedConsumer::on_message;
  builder.config.state_callback = &GatedConsumer::on_state;
  builder.config.log_callback = &GatedConsumer::on_log;
  builder.config.queue_capacity_messages = kCapacity;
  builder.config.queue_full_policy = param.policy;
  builder.config.receive_chunk_bytes = 4096;
  ClientHandle client = builder.create();
  const auto stats = [&] { return stats_of(client.get(), kId); };

  std::optional<ScopedThread> reader;
  const auto start_reader = [&] {
    reader.emplace([&](const std::atomic<bool>& reading) {
      std::uint8_t buffer[Z2_EZOVEV_MAX_PAYLOAD];
      const auto deadline = Clock::now() + kWait * 4;
      while (reading && Clock::now() < deadline) {
        std::uint32_t length = 0;
        const z2_ezovev_result r =
            z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 20);
        if (r == Z2_EZOVEV_OK) consumer.recorder.add_message(kId, buffer, length);
        if (r == Z2_EZOVEV_STOPPED) break;
      }
    });
  };
  const auto release_consumer = [&] {
    if (param.polling) {
      start_reader();
    } else {
      consumer.release.set();
    }
  };

  // The later frames are sent only into an empty ring: the last delivered message leaves its
  // slot just after the callback returns.
  const auto drained = [&] {
    return consumer.recorder.wait_messages(kCapacity) &&
           eventually([&] { return stats().queue_depth == 0; });
  };

  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  std::vector<std::int64_t> expected;
  Clock::time_point blocked_seen;
  Clock::time_point released;
  switch (param.policy) {
    case Z2_EZOVEV_QUEUE_FULL_BLOCK:
      ASSERT_TRUE(eventually([&] { return stats().queue_full_events >= 1; }));
      blocked_seen = Clock::now();
      ASSERT_TRUE(eventually([&] { return stats().queue_depth == kCapacity; }));
      released = Clock::now();
      release_consumer();
      send_later.set();
      ASSERT_TRUE(consumer.recorder.wait_messages(kBurst + kLater));
      expected = joined(iota_seq(0, kBurst), iota_seq(1000, kLater));
      break;
    case Z2_EZOVEV_QUEUE_FULL_DROP:
      ASSERT_TRUE(eventually([&] { return stats().messages_received == kBurst; }));
      release_consumer();
      ASSERT_TRUE(drained());
      send_later.set();
      ASSERT_TRUE(consumer.recorder.wait_messages(kCapacity + kLater));
      expected = joined(iota_seq(0, kCapacity), iota_seq(1000, kLater));
      break;
    case Z2_EZOVEV_QUEUE_FULL_DISCONNECT:
      ASSERT_TRUE(consumer.recorder.wait_state(kId, Z2_EZOVEV_STATE_CONNECTED, 2));
      release_consumer();
      ASSERT_TRUE(drained());
      send_later.set();
      ASSERT_TRUE(consumer.recorder.wait_messages(kCapacity + kLater));
      expected = joined(iota_seq(0, kCapacity), iota_seq(1100, kLater));
      break;
  }
  stop_promptly(client.get(), "stop after the slow consumer");
  if (reader) reader->finish();

  // A message reaches the consumer before its counters are bumped (and a callback's before
  // messages_delivered is): the counters are read once the client has stopped.
  const z2_ezovev_stats s = stats();
  std::vector<std::int32_t> disconnect_codes;
  for (const Event& e : consumer.recorder.states()) {
    if (e.value == Z2_EZOVEV_STATE_DISCONNECTED) disconnect_codes.push_back(e.code);
  }
  EXPECT_EQ(sequences(consumer.recorder.messages()), expected);
  EXPECT_EQ(s.messages_delivered, expected.size());
  switch (param.policy) {
    case Z2_EZOVEV_QUEUE_FULL_BLOCK:
      EXPECT_EQ(s.messages_dropped, 0u);
      EXPECT_GE(s.queue_blocked_ns,
                static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(released - blocked_seen)
                        .count()));
      EXPECT_GT(s.queue_blocked_ns, 0u);
      break;
    case Z2_EZOVEV_QUEUE_FULL_DROP:
      EXPECT_EQ(s.messages_received, s.messages_enqueued + s.messages_dropped);
      EXPECT_EQ(s.messages_dropped, kBurst - kCapacity);
      EXPECT_EQ(s.queue_full_events, kBurst - kCapacity);
      break;
    case Z2_EZOVEV_QUEUE_FULL_DISCONNECT:
      EXPECT_EQ(s.messages_dropped, 1u);
      EXPECT_EQ(s.queue_full_events, 1u);
      EXPECT_EQ(s.messages_received, kCapacity + kLater) << "the refused frame counted";
      EXPECT_EQ(last_error(client.get()),
                "client 9 disconnected because its message queue was full");
      EXPECT_TRUE(has_log(consumer.recorder.events(), Z2_EZOVEV_LOG_WARNING,
                          "message queue full; disconnecting to avoid TCP backpressure"));
      break;
  }
  if (param.policy == Z2_EZOVEV_QUEUE_FULL_DISCONNECT) {
    EXPECT_EQ(disconnect_codes, std::vector<std::int32_t>{Z2_EZOVEV_QUEUE_FULL});
    EXPECT_EQ(s.connect_attempts, 2u);
  } else {
    EXPECT_TRUE(disconnect_codes.empty());
    EXPECT_EQ(s.connect_attempts, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, SlowConsumer,
    testing::Values(SlowCase{"BlockCallback", Z2_EZOVEV_QUEUE_FULL_BLOCK, false},
                    SlowCase{"BlockPolling", Z2_EZOVEV_QUEUE_FULL_BLOCK, true},
                    SlowCase{"DropCallback", Z2_EZOVEV_QUEUE_FULL_DROP, false},
                    SlowCase{"DropPolling", Z2_EZOVEV_QUEUE_FULL_DROP, true},
                    SlowCase{"DisconnectCallback", Z2_EZOVEV_QUEUE_FULL_DISCONNECT, false},
                    SlowCase{"DisconnectPolling", Z2_EZOVEV_QUEUE_FULL_DISCONNECT, true}),
    CaseName());

// ---- several clients ------------------------------------------------------------------------

// Tokens of one length, so that a server reads exactly one and learns whose it is.
std::string fixed_token(std::uint32_t client_id) {
  char text[17];
  std::snprintf(text, sizeof text, "tk-%013u", client_id);
  return text;
}
constexpr std::size_t kFixedTokenLength = 16;

std::uint32_t id_of_token(const Bytes& token) {
  if (token.size() != kFixedTokenLength || token[0] != 't' || token[1] != 'k') {
    throw std::runtime_error("not a fixed token: " + zeva2::test::fingerprint(token));
  }
  return static_cast<std::uint32_t>(std::stoul(std::string(token.begin() + 3, token.end())));
}

struct Inbox {
  std::mutex mutex;
  std::map<std::uint32_t, std::vector<std::int64_t>> by_id;
  std::atomic<std::size_t> total{0};
  void add(std::uint32_t id, const std::uint8_t* data, std::uint32_t length) {
    {
      const std::lock_guard lock(mutex);
      by_id[id].push_back(sequence_of(data, length));
    }
    total.fetch_add(1);
  }
  static void on_message(void* user, std::uint32_t id, const std::uint8_t* data,
                         std::uint32_t length) {
    static_cast<Inbox*>(user)->add(id, data, length);
  }
};

// Four clients, three endpoints each, on three shared servers, half by callback and half by
// polling: every endpoint sends its own token and gets exactly the stream made for it.
TEST(ManyClients, EveryEndpointGetsExactlyItsOwnStream) {
  constexpr std::size_t kClients = 4;
  constexpr std::size_t kFrames = 300;
  const FixtureServer::Handler handler = [](Peer& peer) {
    const std::uint32_t id = id_of_token(peer.read_exact(kFixedTokenLength));
    peer.send(sequence_frames(kFrames, 8 + id % 300, std::uint64_t{id} * 1000000));
    peer.wait_closed_by_client(kHold);
  };
  FixtureServer servers[3] = {FixtureServer(handler), FixtureServer(handler),
                              FixtureServer(handler)};
  Inbox inboxes[kClients];
  std::vector<ClientHandle> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    ClientBuilder builder;
    for (std::uint32_t e = 0; e < 3; ++e) {
      const auto id = static_cast<std::uint32_t>(100 * (c + 1) + e);
      builder.endpoint(id, servers[e].port(), fixed_token(id));
    }
    builder.user_data(&inboxes[c]);
    builder.config.message_callback = c % 2 == 0 ? &Inbox::on_message : nullptr;
    builder.config.queue_capacity_messages = 64;
    builder.config.queue_full_policy = Z2_EZOVEV_QUEUE_FULL_BLOCK;
    clients.push_back(builder.create());
    ASSERT_NE(clients.back().get(), nullptr);
  }
  std::vector<std::unique_ptr<ScopedThread>> readers;
  for (std::size_t c = 0; c < kClients; ++c) {
    ASSERT_EQ(z2_ezovev_start(clients[c].get()), Z2_EZOVEV_OK);
    if (c % 2 == 0) continue;
    for (std::uint32_t e = 0; e < 3; ++e) {
      readers.push_back(
          std::make_unique<ScopedThread>([&, c, id = static_cast<std::uint32_t>(100 * (c + 1) + e)](
                                             const std::atomic<bool>& reading) {
            std::uint8_t buffer[Z2_EZOVEV_MAX_PAYLOAD];
            const auto deadline = Clock::now() + kWait * 4;
            while (reading && Clock::now() < deadline) {
              std::uint32_t length = 0;
              if (z2_ezovev_read(clients[c].get(), id, buffer, sizeof buffer, &length, 20) ==
                  Z2_EZOVEV_OK) {
                inboxes[c].add(id, buffer, length);
              }
            }
          }));
    }
  }
  for (std::size_t c = 0; c < kClients; ++c) {
    EXPECT_TRUE(eventually([&] { return inboxes[c].total.load() >= 3 * kFrames; }, kWait * 2))
        << "client " << c << " got " << inboxes[c].total.load();
  }
  readers.clear();
  for (ClientHandle& client : clients) stop_promptly(client.get(), "stop of one of many");

  for (std::size_t c = 0; c < kClients; ++c) {
    const std::lock_guard lock(inboxes[c].mutex);
    EXPECT_EQ(inboxes[c].by_id.size(), 3u) << "client " << c;
    for (std::uint32_t e = 0; e < 3; ++e) {
      const auto id = static_cast<std::uint32_t>(100 * (c + 1) + e);
      EXPECT_EQ(inboxes[c].by_id[id], iota_seq(std::int64_t{id} * 1000000, kFrames))
          << "endpoint " << id;
      EXPECT_EQ(stats_of(clients[c].get(), id).connect_attempts, 1u) << "endpoint " << id;
    }
  }
  for (const FixtureServer& server : servers) {
    EXPECT_EQ(server.connection_count(), kClients);
    EXPECT_TRUE(server.handler_errors().empty());
  }
}

// ---- storms ---------------------------------------------------------------------------------

// A server on a fixed port that flap() takes down and brings back. Payloads carry the life and
// the accept index, so that each endpoint's connections are numbered in the order it made them.
class FlappingServer {
 public:
  static constexpr std::uint64_t kPerConnection = 1000000;

  explicit FlappingServer(std::uint64_t seed) : port_(pick_fixed_port(seed)) { open(); }

  std::uint16_t port() const { return port_; }
  std::size_t lives() const { return life_.load(); }

  void flap() {
    server_.reset();
    open();
  }

  // The first frame number of connection `index` of the current life.
  static std::uint64_t first_seq(std::uint64_t life, std::size_t index) {
    return (life * 100000 + index) * kPerConnection;
  }

 private:
  void open() {
    const std::uint64_t life = life_.fetch_add(1);
    // The port was free when probed and is released between lives, so a bind can only fail
    // in the instant another program takes it; retry briefly rather than fail the storm.
    for (int attempt = 0;; ++attempt) {
      try {
        server_ = std::make_unique<FixtureServer>([life](Peer& peer) { serve(peer, life); }, port_);
        return;
      } catch (const std::system_error&) {
        if (attempt == 50) throw;
        std::this_thread::sleep_for(Millis{2});
      }
    }
  }

  // Each connection ends in one of four ways, by its index.
  static void serve(Peer& peer, std::uint64_t life) {
    peer.read_exact(kFixedTokenLength, Millis{2000});
    const std::uint64_t first = first_seq(life, peer.index());
    switch (peer.index() % 4) {
      case 0:
        peer.send(sequence_frames(30, 16 + peer.index() % 200, first), Millis{2000});
        peer.close(Millis{2000});
        break;
      case 1:
        peer.send(sequence_frames(30, 64, first), Millis{2000});
        peer.reset();
        break;
      case 2:
        peer.send(sequence_frames(10, 200, first), Millis{2000});
        peer.wait_closed_by_client(kHold);
        break;
      default:
        peer.send(zeva2::test::concat_bytes({sequence_frames(5, 32, first), frame_header(1001)}),
                  Millis{2000});
        peer.wait_closed_by_client(Millis{5000});
        break;
    }
  }

  const std::uint16_t port_;
  std::atomic<std::uint64_t> life_{0};
  std::unique_ptr<FixtureServer> server_;
};

// Per endpoint, checks each delivery against the one before, on the endpoint's single consumer.
struct StreamWatch {
  std::uint32_t policy = Z2_EZOVEV_QUEUE_FULL_BLOCK;
  std::int64_t previous = -1;
  std::atomic<std::uint64_t> seen{0};
  std::atomic<std::uint64_t> faults{0};
  std::string first_fault;  // read once the consumer has ended

  void add(const std::uint8_t* data, std::uint32_t length) {
    const auto seq = parse_sequence(data, length);
    seen.fetch_add(1);
    if (!seq) {
      faults.fetch_add(1);
      return;
    }
    const auto s = static_cast<std::int64_t>(*seq);
    const auto connection = [](std::int64_t v) {
      return v / static_cast<std::int64_t>(FlappingServer::kPerConnection);
    };
    const bool same = previous >= 0 && connection(s) == connection(previous);
    bool ok = false;
    if (policy == Z2_EZOVEV_QUEUE_FULL_DROP) {
      ok = s > previous;  // gaps are drops; going back is not
    } else if (same) {
      ok = s == previous + 1;
    } else {
      // A new connection: later than the last one, and from its first frame.
      ok = (previous < 0 || connection(s) > connection(previous)) &&
           s % static_cast<std::int64_t>(FlappingServer::kPerConnection) == 0;
    }
    if (!ok && faults.fetch_add(1) == 0) {
      first_fault = std::to_string(previous) + " then " + std::to_string(s);
    }
    previous = s;
  }
};

struct StormClient {
  std::uint32_t ids[3];
  std::uint32_t policy;
  bool polling;
  StreamWatch watch[3];
  ClientHandle handle;

  StreamWatch* watch_of(std::uint32_t id) {
    for (int i = 0; i < 3; ++i) {
      if (ids[i] == id) return &watch[i];
    }
    return nullptr;
  }
  static void on_message(void* user, std::uint32_t id, const std::uint8_t* data,
                         std::uint32_t length) {
    StreamWatch* w = static_cast<StormClient*>(user)->watch_of(id);
    if (w != nullptr) w->add(data, length);
  }
  static void on_event(void*, std::uint32_t, std::uint32_t, std::int32_t) {}
  static void ignore_message(void*, std::uint32_t, const std::uint8_t*, std::uint32_t) {}
  static void on_log(void*, std::uint32_t, std::uint32_t, const char*) {}
};

// Counts results that a call is never allowed to return.
struct Verdicts {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> wrong{0};
  void check(bool allowed) {
    calls.fetch_add(1, std::memory_order_relaxed);
    if (!allowed) wrong.fetch_add(1);
  }
};

// Three clients of three endpoints (two flapping servers and one that never answers) are
// started and stopped from two threads each, read from when polling, and have their statistics
// and last error copied from a third; meanwhile two more threads create, start and destroy
// clients of their own. Nothing may crash or hang; every result must be one the call may give;
// each endpoint's stream stays in order; and once quiet, every counter agrees with the others.
TEST(Storm, StartStopDestroyFromManyThreadsWhileServersFlap) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  FlappingServer flapping[2] = {FlappingServer(seed), FlappingServer(seed * 31 + 7)};
  RefusingPort refusing;
  std::unique_ptr<FixtureServer> unanswered;
  if (FixtureServer::never_accept_supported()) {
    unanswered = std::make_unique<FixtureServer>(FixtureServer::never_accept);
  }
  const std::uint16_t third_port = unanswered ? unanswered->port() : refusing.port();
  const auto storm_time = Millis{kSanitized ? 2500 : 3000};

  const std::uint32_t policies[3] = {Z2_EZOVEV_QUEUE_FULL_BLOCK, Z2_EZOVEV_QUEUE_FULL_DROP,
                                     Z2_EZOVEV_QUEUE_FULL_DISCONNECT};
  std::unique_ptr<StormClient> clients[3];
  for (std::uint32_t c = 0; c < 3; ++c) {
    auto client = std::make_unique<StormClient>();
    client->policy = policies[c];
    client->polling = c == 2;
    ClientBuilder builder;
    const std::uint16_t ports[3] = {flapping[0].port(), flapping[1].port(), third_port};
    for (std::uint32_t e = 0; e < 3; ++e) {
      client->ids[e] = 10 * (c + 1) + e;
      client->watch[e].policy = policies[c];
      builder.endpoint(client->ids[e], ports[e], fixed_token(client->ids[e]));
    }
    builder.user_data(client.get());
    builder.config.message_callback = client->polling ? nullptr : &StormClient::on_message;
    builder.config.state_callback = &StormClient::on_event;
    builder.config.log_callback = c == 1 ? &StormClient::on_log : nullptr;
    builder.config.queue_capacity_messages = 8;
    builder.config.queue_full_policy = policies[c];
    builder.config.receive_chunk_bytes = 4096;
    builder.config.connect_timeout_ms = 100;
    builder.config.poll_interval_ms = 10;
    builder.config.reconnect_initial_delay_ms = 1;
    builder.config.reconnect_max_delay_ms = 20;
    client->handle = builder.create();
    ASSERT_NE(client->handle.get(), nullptr);
    clients[c] = std::move(client);
  }

  Verdicts verdicts;
  std::atomic<bool> storming{true};
  std::atomic<std::uint64_t> flaps{0};
  std::atomic<std::uint64_t> own_cycles{0};
  std::vector<std::future<void>> workers;
  const auto run = [&](auto body) { workers.push_back(std::async(std::launch::async, body)); };

  run([&] {  // the servers come and go
    std::mt19937_64 random(seed + 1);
    std::mutex mutex;
    std::condition_variable never;
    while (storming) {
      {
        std::unique_lock lock(mutex);
        never.wait_for(lock, Millis{10 + random() % 50});
      }
      flapping[random() % 2].flap();
      flaps.fetch_add(1);
    }
  });
  for (std::uint32_t c = 0; c < 3; ++c) {
    z2_ezovev* handle = clients[c]->handle.get();
    for (int t = 0; t < 2; ++t) {
      run([&, handle, c, t] {  // start and stop at random, from two threads at once
        std::mt19937_64 random(seed + 10 * c + static_cast<std::uint64_t>(t));
        while (storming) {
          const z2_ezovev_result started = z2_ezovev_start(handle);
          verdicts.check(started == Z2_EZOVEV_OK || started == Z2_EZOVEV_INVALID_STATE);
          const auto until = Clock::now() + Millis{random() % 40};
          while (storming && Clock::now() < until) std::this_thread::yield();
          verdicts.check(z2_ezovev_stop(handle) == Z2_EZOVEV_OK);
        }
      });
    }
    run([&, handle, c] {  // statistics and last error, all the time
      char text[256];
      z2_ezovev_stats stats;
      while (storming) {
        std::this_thread::yield();  // hammer, but leave the client's own threads some time
        for (const std::uint32_t id : clients[c]->ids) {
          z2_ezovev_stats_init(&stats);
          verdicts.check(z2_ezovev_get_stats(handle, id, &stats) == Z2_EZOVEV_OK &&
                         stats.client_id == id && stats.queue_capacity == 8);
        }
        verdicts.check(z2_ezovev_get_stats(handle, 999, &stats) == Z2_EZOVEV_INVALID_ARGUMENT);
        for (const std::uint32_t size : {0u, 1u, 7u, 256u}) {
          const std::uint32_t n = z2_ezovev_copy_last_error(handle, size ? text : nullptr, size);
          verdicts.check(n >= 1 && (size == 0 || std::strlen(text) + 1 == std::min(n, size)));
        }
      }
    });
    if (!clients[c]->polling) continue;
    for (std::uint32_t e = 0; e < 3; ++e) {
      run([&, handle, c, e] {  // one reader per endpoint
        std::uint8_t buffer[Z2_EZOVEV_MAX_PAYLOAD];
        const std::uint32_t id = clients[c]->ids[e];
        while (storming) {
          std::uint32_t length = 0;
          const z2_ezovev_result r = z2_ezovev_read(handle, id, buffer, sizeof buffer, &length, 5);
          verdicts.check(r == Z2_EZOVEV_OK || r == Z2_EZOVEV_TIMEOUT || r == Z2_EZOVEV_STOPPED);
          if (r == Z2_EZOVEV_OK) clients[c]->watch[e].add(buffer, length);
          if (r == Z2_EZOVEV_STOPPED) std::this_thread::yield();
        }
      });
    }
  }
  for (std::uint32_t t = 0; t < 2; ++t) {
    run([&, t] {  // clients that live briefly and end in a destroy
      std::mt19937_64 random(seed + 100 + t);
      while (storming) {
        ClientBuilder builder;
        builder.endpoint(900 + t, flapping[t].port(), fixed_token(900 + t));
        builder.endpoint(910 + t, third_port, fixed_token(910 + t));
        builder.config.connect_timeout_ms = 100;
        builder.config.reconnect_initial_delay_ms = 1;
        if (random() % 2 == 0) builder.config.message_callback = &StormClient::ignore_message;
        z2_ezovev* handle = nullptr;
        const z2_ezovev_result created = builder.try_create(&handle);
        verdicts.check(created == Z2_EZOVEV_OK);
        if (created != Z2_EZOVEV_OK) continue;
        const auto mode = random() % 3;
        if (mode != 0) {
          verdicts.check(z2_ezovev_start(handle) == Z2_EZOVEV_OK);
          // Into the connection cycle, so the destroy finds it at work.
          const bool attempting = eventually(
              [&] {
                z2_ezovev_stats s;
                z2_ezovev_stats_init(&s);
                z2_ezovev_get_stats(handle, 900 + t, &s);
                return s.connect_attempts >= 1 || !storming;
              },
              kWait);
          verdicts.check(attempting);
        }
        if (mode == 2) verdicts.check(z2_ezovev_stop(handle) == Z2_EZOVEV_OK);
        verdicts.check(z2_ezovev_destroy(handle) == Z2_EZOVEV_OK);
        own_cycles.fetch_add(1);
      }
    });
  }

  {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, storm_time);
  }
  storming = false;
  for (std::future<void>& worker : workers) finish_within(worker, Millis{60000}, "a storm thread");

  for (const auto& client : clients) stop_promptly(client->handle.get(), "the final stop");
  EXPECT_EQ(verdicts.wrong.load(), 0u) << "of " << verdicts.calls.load() << " calls";
  EXPECT_GT(flaps.load(), 5u);
  EXPECT_GT(own_cycles.load(), 0u);
  std::uint64_t delivered_total = 0;
  for (const auto& client : clients) {
    for (std::uint32_t e = 0; e < 3; ++e) {
      const std::uint32_t id = client->ids[e];
      SCOPED_TRACE("endpoint " + std::to_string(id));
      const z2_ezovev_stats s = stats_of(client->handle.get(), id);
      EXPECT_EQ(client->watch[e].faults.load(), 0u)
          << "out-of-order or foreign payloads, first " << client->watch[e].first_fault;
      EXPECT_EQ(client->watch[e].seen.load(), s.messages_delivered);
      EXPECT_EQ(s.connected, 0u);
      if (s.connect_attempts > 0) {
        EXPECT_EQ(s.reconnect_attempts, s.connect_attempts - 1);
      }
      // Frames that found the ring full and count as dropped. Under the drop policy a frame is
      // counted at its header as a queue-full event but received and dropped only once its
      // payload has been skipped, so each connection cut or stopped inside such a frame leaves
      // one queue-full event over; a connection ends at most once.
      std::uint64_t policy_drops = 0;
      if (client->policy == Z2_EZOVEV_QUEUE_FULL_DROP) {
        ASSERT_GE(s.messages_received, s.messages_enqueued);
        policy_drops = s.messages_received - s.messages_enqueued;
        EXPECT_GE(s.queue_full_events, policy_drops);
        EXPECT_LE(s.queue_full_events, policy_drops + s.connect_attempts);
      } else {
        EXPECT_EQ(s.messages_received, s.messages_enqueued);
        if (client->policy == Z2_EZOVEV_QUEUE_FULL_DISCONNECT) policy_drops = s.queue_full_events;
      }
      // Every stored message was delivered, discarded at a start, or is still queued.
      ASSERT_GE(s.messages_dropped, policy_drops);
      EXPECT_EQ(s.messages_enqueued,
                s.messages_delivered + (s.messages_dropped - policy_drops) + s.queue_depth);
      delivered_total += s.messages_delivered;
    }
  }
  EXPECT_GT(delivered_total, 0u);
  std::printf("storm: %llu calls, %llu server flaps, %llu short-lived clients, %llu delivered\n",
              static_cast<unsigned long long>(verdicts.calls.load()),
              static_cast<unsigned long long>(flaps.load()),
              static_cast<unsigned long long>(own_cycles.load()),
              static_cast<unsigned long long>(delivered_total));
}

// ---- the numbered stream cut over a hundred times -------------------------------------------

struct ReconnectCase {
  const char* name;
  bool polling;
};
void PrintTo(const ReconnectCase& c, std::ostream* os) {
  *os << c.name;
}

class ForcedReconnects : public testing::TestWithParam<ReconnectCase> {};

// Under the block policy with a ring of four, the server cuts each connection after a random
// number of frames (at a boundary, inside a header, inside a payload, or by a reset once all
// was taken) and continues the numbering on the next one from the first frame it had not
// completed. What arrives must be exactly the completed frames: the numbers 0, 1, 2, ... with
// nothing missing, repeated or out of place.
TEST_P(ForcedReconnects, BlockPolicyDeliversExactlyTheCompletedFrames) {
  const ReconnectCase& param = GetParam();
  constexpr std::uint32_t kId = 77;
  constexpr std::size_t kCuts = 120;
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));

  ContinuingStream::Checker checker;
  ContinuingStream::Options options;
  options.seed = seed;
  options.token_length = token_for(kId).size();
  options.cuts = kCuts;
  options.max_frames_per_cut = 30;
  options.delivered = [&checker] { return checker.delivered_in_order(); };
  ContinuingStream stream(std::move(options));
  FixtureServer server(stream.handler());

  struct Sink {
    ContinuingStream::Checker* checker;
    static void on_message(void* user, std::uint32_t, const std::uint8_t* data, std::uint32_t n) {
      static_cast<Sink*>(user)->checker->add(data, n);
    }
  } sink{&checker};
  ClientBuilder builder;
  builder.endpoint(kId, server.port()).user_data(&sink);
  builder.config.message_callback = param.polling ? nullptr : &Sink::on_message;
  builder.config.queue_capacity_messages = 4;
  builder.config.queue_full_policy = Z2_EZOVEV_QUEUE_FULL_BLOCK;
  builder.config.receive_chunk_bytes = 4096;
  builder.config.poll_interval_ms = 10;
  builder.config.reconnect_initial_delay_ms = 1;
  builder.config.reconnect_max_delay_ms = 4;
  ClientHandle client = builder.create();
  ASSERT_NE(client.get(), nullptr);
  std::optional<ScopedThread> reader;
  if (param.polling) {
    reader.emplace([&](const std::atomic<bool>& reading) {
      std::uint8_t buffer[Z2_EZOVEV_MAX_PAYLOAD];
      const auto deadline = Clock::now() + Millis{120000};
      while (reading && Clock::now() < deadline) {
        std::uint32_t length = 0;
        if (z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 20) == Z2_EZOVEV_OK) {
          checker.add(buffer, length);
        }
      }
    });
  }
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  const bool caught_up = eventually(
      [&] { return stream.held() >= 1 && checker.delivered_in_order() == stream.completed(); },
      Millis{90000});
  stop_promptly(client.get(), "stop after the forced reconnects");
  if (reader) reader->finish();

  ASSERT_TRUE(caught_up) << "cuts " << stream.cuts_done() << ", delivered "
                         << checker.delivered_in_order() << " of " << stream.completed();
  EXPECT_TRUE(checker.clean()) << "lost " << checker.lost() << ", duplicated "
                               << checker.duplicated() << ", corrupt " << checker.corrupt()
                               << ", first at " << checker.first_fault().value_or(0);
  const z2_ezovev_stats stats = stats_of(client.get(), kId);
  EXPECT_EQ(stats.messages_delivered, stream.completed());
  EXPECT_EQ(stats.messages_received, stream.completed()) << "an unfinished frame was counted";
  EXPECT_EQ(stats.messages_dropped, 0u);
  EXPECT_GE(stats.reconnect_attempts, kCuts);
  for (const ContinuingStream::Cut kind : ContinuingStream::kAllCuts) {
    EXPECT_GT(stream.cuts_of(kind), 0u) << "cut kind " << static_cast<int>(kind) << " never ran";
  }
  EXPECT_TRUE(server.handler_errors().empty()) << server.handler_errors().front();
}

INSTANTIATE_TEST_SUITE_P(Delivery, ForcedReconnects,
                         testing::Values(ReconnectCase{"Callback", false},
                                         ReconnectCase{"Polling", true}),
                         CaseName());

}  // namespace
