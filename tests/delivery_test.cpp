// SPDX-License-Identifier: Apache-2.0
// Callback delivery seen from the application: order, concurrency across endpoints, callbacks
// that throw, empty messages, and messages left queued at a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "runtime/client_link.hpp"

namespace {

using namespace e2e;
using zeva2::test::concat_bytes;
using zeva2::test::frame;
using zeva2::test::sequence_frames;
using zeva2::test::to_bytes;

// Checks every delivery against the next expected sequence number as it happens, so that a
// loss, a duplicate or a reordering is caught at the message where it occurs.
struct OrderChecker {
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> first_bad{-1};  // index of the first unexpected delivery
  std::atomic<std::uint32_t> wrong_client{0};
  std::uint32_t client_id = 0;

  static void on_message(void* user, std::uint32_t client_id, const std::uint8_t* data,
                         std::uint32_t length) {
    auto& self = *static_cast<OrderChecker*>(user);
    const std::int64_t index = self.next.load();
    if (client_id != self.client_id) self.wrong_client.fetch_add(1);
    if (sequence_of(data, length) != index && self.first_bad.load() < 0) {
      self.first_bad.store(index);
    }
    self.next.store(index + 1);
  }
};

struct StreamCase {
  const char* name;
  std::uint32_t capacity;
  std::uint32_t policy;
  std::uint32_t chunk_bytes;
};
// Test names and failure output show the case by its name.
void PrintTo(const StreamCase& param, std::ostream* os) {
  *os << param.name;
}

class InOrderDelivery : public testing::TestWithParam<StreamCase> {};

// A few thousand frames of mixed sizes, cut across receives. With a tiny ring under the block
// policy the indices wrap hundreds of times while producer and consumer wait on each other.
TEST_P(InOrderDelivery, EveryMessageOnceAndInOrder) {
  const StreamCase& param = GetParam();
  constexpr std::uint32_t kId = 4000000001u;
  Bytes stream;
  std::uint64_t seq = 0;
  for (const std::size_t size : {64u, 1000u, 8u, 333u}) {
    const Bytes part = sequence_frames(1000, size, seq);
    stream.insert(stream.end(), part.begin(), part.end());
    seq += 1000;
  }
  FixtureServer server(send_then_hold(token_for(kId), stream));

  OrderChecker checker;
  checker.client_id = kId;
  ClientBuilder builder;
  builder.endpoint(kId, server.port()).user_data(&checker);
  builder.config.message_callback = &OrderChecker::on_message;
  builder.config.queue_capacity_messages = param.capacity;
  builder.config.queue_full_policy = param.policy;
  builder.config.receive_chunk_bytes = param.chunk_bytes;
  ClientHandle client = builder.create();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);

  ASSERT_TRUE(
      eventually([&] { return checker.next.load() >= static_cast<std::int64_t>(seq); }, 60s))
      << "delivered " << checker.next.load() << " of " << seq;
  EXPECT_EQ(checker.first_bad.load(), -1) << "first out-of-order delivery at this index";
  EXPECT_EQ(checker.wrong_client.load(), 0u);
  // The callback sees a message before the counters do: read them once the client stopped.
  EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  EXPECT_EQ(checker.next.load(), static_cast<std::int64_t>(seq)) << "deliveries beyond the stream";
  const z2_ezovev_stats stats = stats_of(client.get(), kId);
  EXPECT_EQ(stats.messages_delivered, seq);
  EXPECT_EQ(stats.messages_enqueued, seq);
  EXPECT_EQ(stats.messages_dropped, 0u);
  EXPECT_EQ(stats.connect_attempts, 1u) << "the stream must arrive over one connection";
  EXPECT_TRUE(server.handler_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rings, InOrderDelivery,
    testing::Values(StreamCase{"DefaultRing", 16384, Z2_EZOVEV_QUEUE_FULL_DISCONNECT, 262144},
                    StreamCase{"TinyRingBlocking", 3, Z2_EZOVEV_QUEUE_FULL_BLOCK, 4096},
                    StreamCase{"OneSlotBlocking", 1, Z2_EZOVEV_QUEUE_FULL_BLOCK, 4096}),
    CaseName());

// Each callback holds its endpoint's delivery thread until all three are inside at once, which
// only works if the endpoints are delivered on separate threads.
struct Rendezvous {
  static constexpr int kParties = 3;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int met = 0;  // callbacks that saw all parties inside before the deadline
  std::vector<std::pair<std::uint32_t, std::string>> seen;

  static void on_message(void* user, std::uint32_t client_id, const std::uint8_t* data,
                         std::uint32_t length) {
    auto& self = *static_cast<Rendezvous*>(user);
    std::unique_lock lock(self.mutex);
    self.seen.emplace_back(client_id, std::string(reinterpret_cast<const char*>(data), length));
    ++self.inside;
    self.changed.notify_all();
    if (self.changed.wait_for(lock, kWait, [&] { return self.inside >= kParties; })) ++self.met;
    self.changed.notify_all();
  }
};

TEST(CallbackDelivery, EndpointsAreDeliveredConcurrentlyWithTheirOwnClientIds) {
  const std::uint32_t ids[] = {7, 0, 4294967295u};
  std::vector<std::unique_ptr<FixtureServer>> servers;
  for (const std::uint32_t id : ids) {
    servers.push_back(std::make_unique<FixtureServer>(
        send_then_hold(token_for(id), frame(to_bytes("from " + std::to_string(id))))));
  }
  Rendezvous rendezvous;
  ClientBuilder builder;
  for (std::size_t i = 0; i < 3; ++i) builder.endpoint(ids[i], servers[i]->port());
  builder.user_data(&rendezvous);
  builder.config.message_callback = &Rendezvous::on_message;
  ClientHandle client = builder.create();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);

  {
    // Serial delivery would let the first callback give up after its deadline, alone.
    std::unique_lock lock(rendezvous.mutex);
    EXPECT_TRUE(rendezvous.changed.wait_for(lock, kWait * 2, [&] { return rendezvous.met == 3; }))
        << rendezvous.seen.size() << " callbacks entered, " << rendezvous.met
        << " saw all three inside";
  }
  EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);

  std::lock_guard lock(rendezvous.mutex);
  ASSERT_EQ(rendezvous.seen.size(), 3u);
  for (const auto& [client_id, text] : rendezvous.seen) {
    EXPECT_EQ(text, "from " + std::to_string(client_id)) << "message reached the wrong client_id";
  }
}

struct ThrowCase {
  const char* name;
  void (*callback)(void*, std::uint32_t, const std::uint8_t*, std::uint32_t);
};
void PrintTo(const ThrowCase& param, std::ostream* os) {
  *os << param.name;
}

// Calls of the throwing callbacks, by sequence number.
struct ThrowLog {
  std::mutex mutex;
  std::vector<std::int64_t> seqs;
  void add(const std::uint8_t* data, std::uint32_t length) {
    const std::lock_guard lock(mutex);
    seqs.push_back(sequence_of(data, length));
  }
};

const ThrowCase kThrowCases[] = {
    {"StdException",
     [](void* user, std::uint32_t, const std::uint8_t* data, std::uint32_t length) {
       static_cast<ThrowLog*>(user)->add(data, length);
       throw std::runtime_error("application failure");
     }},
    {"NonStdException",
     [](void* user, std::uint32_t, const std::uint8_t* data, std::uint32_t length) {
       static_cast<ThrowLog*>(user)->add(data, length);
       throw 42;
     }},
};

class ThrowingCallback : public testing::TestWithParam<ThrowCase> {};

TEST_P(ThrowingCallback, EachMessageIsConsumedOnceAndCounted) {
  constexpr std::uint32_t kId = 3;
  constexpr std::size_t kCount = 25;
  FixtureServer server(send_then_hold(token_for(kId), sequence_frames(kCount, 16)));
  ThrowLog log;
  ClientBuilder builder;
  builder.endpoint(kId, server.port()).user_data(&log);
  builder.config.message_callback = GetParam().callback;
  ClientHandle client = builder.create();
  EXPECT_EQ(last_error(client.get()), "");
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);

  ASSERT_TRUE(eventually([&] {
    const z2_ezovev_stats stats = stats_of(client.get(), kId);
    return stats.messages_delivered >= kCount && stats.callback_exceptions >= kCount;
  }));
  // The slot is handed back after the count: read the depth once the client stopped.
  EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  const z2_ezovev_stats stats = stats_of(client.get(), kId);
  EXPECT_EQ(stats.messages_delivered, kCount);
  EXPECT_EQ(stats.callback_exceptions, kCount);
  EXPECT_EQ(stats.queue_depth, 0u);
  EXPECT_EQ(stats.connect_attempts, 1u) << "a throwing callback must not disturb the connection";
  EXPECT_EQ(last_error(client.get()), "message callback threw an exception");

  std::vector<std::int64_t> expected(kCount);
  for (std::size_t i = 0; i < kCount; ++i) expected[i] = static_cast<std::int64_t>(i);
  const std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.seqs, expected);
}

INSTANTIATE_TEST_SUITE_P(Exceptions, ThrowingCallback, testing::ValuesIn(kThrowCases), CaseName());

TEST(CallbackDelivery, EmptyMessagesGetAValidPointerAndLengthZero) {
  constexpr std::uint32_t kId = 11;
  const Bytes one = {0x5a};
  const Bytes stream = concat_bytes({frame({}), frame(one), frame({}), frame({})});
  FixtureServer server(send_then_hold(token_for(kId), stream));
  Recorder recorder;
  ClientBuilder builder;
  builder.endpoint(kId, server.port()).user_data(&recorder);
  builder.config.message_callback = &Recorder::on_message;
  ClientHandle client = builder.create();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(recorder.wait_messages(4));
  EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);

  const std::vector<Message> messages = recorder.messages();
  ASSERT_EQ(messages.size(), 4u);
  const std::size_t lengths[] = {0, 1, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(messages[i].data_was_null) << "message " << i;
    EXPECT_EQ(messages[i].payload.size(), lengths[i]) << "message " << i;
  }
  EXPECT_EQ(messages[1].payload, one);
  EXPECT_EQ(stats_of(client.get(), kId).messages_delivered, 4u);
}

// The first callback holds its delivery thread until the stop has ended the connection; the
// messages queued behind it must then stay undelivered, and the next start drops them.
struct HoldFirst {
  z2_ezovev* handle = nullptr;
  std::uint32_t client_id = 0;
  std::atomic<int> calls{0};
  std::atomic<bool> saw_disconnect{false};

  static void on_message(void* user, std::uint32_t, const std::uint8_t*, std::uint32_t) {
    auto& self = *static_cast<HoldFirst*>(user);
    if (self.calls.fetch_add(1) != 0) return;
    // The server never closes, so the connection ends only when a stop has cleared the run
    // flag and shut the socket down.
    self.saw_disconnect.store(eventually(
        [&] { return stats_of(self.handle, self.client_id).connected == 0; }, kWait * 2));
  }
};

TEST(CallbackDelivery, StopLeavesQueuedMessagesForTheNextStartToDrop) {
  constexpr std::uint32_t kId = 21;
  FixtureServer server([](Peer& peer) {
    expect_token(peer, token_for(kId));
    // The second connection, after the restart, only holds.
    if (peer.index() == 0) peer.send(sequence_frames(5, 8));
    peer.wait_closed_by_client(kHold);
  });
  HoldFirst hold;
  hold.client_id = kId;
  ClientBuilder builder;
  builder.endpoint(kId, server.port()).user_data(&hold);
  builder.config.message_callback = &HoldFirst::on_message;
  ClientHandle client = builder.create();
  hold.handle = client.get();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(eventually([&] { return stats_of(client.get(), kId).messages_enqueued == 5; }));
  ASSERT_TRUE(eventually([&] { return hold.calls.load() == 1; }));

  EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  EXPECT_TRUE(hold.saw_disconnect.load());
  EXPECT_EQ(hold.calls.load(), 1) << "messages were delivered after the stop began";
  z2_ezovev_stats stats = stats_of(client.get(), kId);
  EXPECT_EQ(stats.messages_delivered, 1u);
  EXPECT_EQ(stats.queue_depth, 4u);
  EXPECT_EQ(stats.messages_dropped, 0u);

  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  stats = stats_of(client.get(), kId);
  EXPECT_EQ(stats.messages_dropped, 4u);
  EXPECT_EQ(stats.queue_depth, 0u);
  ASSERT_TRUE(server.wait_for_connections(2, kWait));
  EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  EXPECT_EQ(hold.calls.load(), 1) << "a dropped leftover was delivered after the restart";
}

// An endpoint outlives the parts of its client that `owner` links to; Debug builds catch a use
// of them once the client's teardown has begun.
TEST(ClientLinkDeathTest, UseAfterTeardownBeganTripsInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out of this build";
#else
  const zeva2::Callbacks callbacks{};
  zeva2::RunFlag run;
  zeva2::EventChannel events{callbacks};
  zeva2::LastError errors;
  const zeva2::ClientLink link{callbacks, run, events, errors};
  EXPECT_EQ(&link.run(), &run);
  EXPECT_EQ(&link.errors(), &errors);
  link.begin_teardown();
  EXPECT_DEATH((void)link.run(), "teardown");
  EXPECT_DEATH((void)link.events(), "teardown");
#endif
}

}  // namespace
