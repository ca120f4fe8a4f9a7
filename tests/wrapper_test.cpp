// SPDX-License-Identifier: Apache-2.0
// The C++ wrapper against a real server: builder, callables, read with a timeout, stats, errors.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture_server.hpp"
#include "zeva2_roz_ovudid.hpp"

namespace {

using namespace std::chrono_literals;
using zeva2::test::Bytes;
using zeva2::test::FixtureServer;
using zeva2::test::Peer;
namespace z2 = zeva2_roz_ovudid;

// Serves `frames` after reading a token of `token_size` bytes, then holds the connection open.
FixtureServer serving(Bytes frames, std::size_t token_size) {
  // The lambda captures copies because it runs for a connection after this call has returned and
  // its parameters are gone.
  return FixtureServer([frames, token_size](Peer& peer) {
    peer.read_exact(token_size);
    peer.send(frames);
    // A peer that closed straight after sending would show up at the client as a lost connection,
    // and a reconnect could then disturb the counts the tests check.
    peer.stall(10000ms);
  });
}

Bytes payload(std::initializer_list<std::uint8_t> bytes) {
  return Bytes(bytes);
}

}  // namespace

TEST(Wrapper, InvalidConfigurationIsAResultValue) {
  // The constructor does not throw on a bad configuration. The failure is kept in created(), and a
  // later start() returns the same result.
  z2::Client client{z2::Config{}};  // no endpoint
  EXPECT_EQ(client.created(), z2::Result(Z2_EZOVEV_INVALID_ARGUMENT));
  EXPECT_STREQ(client.created().text(), "invalid argument");
  EXPECT_EQ(client.start(), z2::Result(Z2_EZOVEV_INVALID_ARGUMENT));
  z2::Stats stats;
  EXPECT_FALSE(client.stats(1, stats));
  EXPECT_EQ(client.last_error(), "");
}

TEST(Wrapper, CallbacksReceiveMessagesInOrderAndMoveWithTheClient) {
  const std::vector<std::uint8_t> token = {1, 2, 3};
  // The middle frame has a zero length, so the test also proves that an empty payload arrives as a
  // message of its own and is not skipped.
  FixtureServer server = serving(
      zeva2::test::concat_bytes({zeva2::test::frame(payload({10})), zeva2::test::frame(payload({})),
                                 zeva2::test::frame(payload({30, 31}))}),
      token.size());
  // The mutex, condition variable and vector are declared before the clients because the callback
  // refers to them. Locals are destroyed in reverse order, so the client goes first.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Bytes> received;
  z2::Config config;
  config.endpoint(5, "127.0.0.1", server.port(), token)
      .reconnect_delay(20ms, 100ms)
      .on_message([&](std::uint32_t id, const std::uint8_t* data, std::uint32_t length) {
        EXPECT_EQ(id, 5u);
        const std::lock_guard lock(mutex);
        received.emplace_back(data, data + length);
        changed.notify_all();
      });
  z2::Client first(config);
  ASSERT_TRUE(first.created());
  z2::Client client = std::move(first);  // the handlers must survive the move
  ASSERT_TRUE(client.start());
  {
    std::unique_lock lock(mutex);
    // The predicate is checked before the first wait, so messages that arrived earlier still
    // count. The lock is released while waiting, which lets the callback append.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return received.size() == 3; }));
    EXPECT_EQ(received, (std::vector<Bytes>{payload({10}), payload({}), payload({30, 31})}));
  }
  ASSERT_TRUE(server.wait_for_received(0, token.size()));
  EXPECT_EQ(server.received(0), Bytes(token.begin(), token.end()));

  // The delivery thread counts a message once its callback has returned: read after the stop.
  EXPECT_TRUE(client.stop());
  z2::Stats stats;
  ASSERT_TRUE(client.stats(5, stats));
  EXPECT_EQ(stats.messages_delivered, 3u);
}

TEST(Wrapper, ReadWithSpanAndTimeout) {
  FixtureServer server = serving(zeva2::test::frame(payload({7, 8, 9})), 0);
  z2::Config config;
  config.endpoint(2, "localhost", server.port()).poll_interval(10ms);
  z2::Client client(config);
  ASSERT_TRUE(client.start());

  // Two bytes of room for a three-byte message: the read fails but reports the full length, 3, and
  // the message stays available, since the next read with 16 bytes gets it.
  std::array<std::uint8_t, 2> small{};
  z2::ReadResult result = client.read(2, std::span<std::uint8_t>(small), 10s);
  EXPECT_EQ(result.result, z2::Result(Z2_EZOVEV_BUFFER_TOO_SMALL));
  EXPECT_EQ(result.length, 3u);

  std::array<std::uint8_t, 16> buffer{};
  result = client.read(2, std::span<std::uint8_t>(buffer), 10s);
  ASSERT_TRUE(result.result) << result.result.text();
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + result.length), payload({7, 8, 9}));

  // The only message has been consumed, so this read has to wait out its whole timeout.
  const auto before = std::chrono::steady_clock::now();
  result = client.read(2, buffer.data(), buffer.size(), 50ms);
  EXPECT_EQ(result.result, z2::Result(Z2_EZOVEV_TIMEOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

  EXPECT_TRUE(client.stop());
  // Once stopped, a read with no time to wait reports the stop and not a timeout.
  EXPECT_EQ(client.read(2, buffer.data(), buffer.size(), 0ms).result,
            z2::Result(Z2_EZOVEV_STOPPED));
}

TEST(Wrapper, LastErrorAndStateHandlerReportAProtocolError) {
  // The header alone announces 1001 bytes, one over the limit. No payload follows, so the error
  // must come from the length itself.
  FixtureServer server = serving(zeva2::test::frame_header(1001), 0);
  std::atomic<int> disconnects{0};
  z2::Config config;
  // The 10 s reconnect delay keeps a second connection, which would get the same bad header, from
  // raising the count before it is compared with exactly 1.
  config.endpoint(7, "127.0.0.1", server.port())
      .reconnect_delay(10s, 10s)
      .on_state([&](std::uint32_t, std::uint32_t state, std::int32_t code) {
        if (state == Z2_EZOVEV_STATE_DISCONNECTED && code == Z2_EZOVEV_PROTOCOL_ERROR)
          ++disconnects;
      });
  z2::Client client(config);
  ASSERT_TRUE(client.start());
  // The loop gives up after 10 s without failing by itself. The assertion after it tells a timeout
  // from success.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (disconnects.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(disconnects.load(), 1);
  // The text is recorded after the state change is posted: read it once the client stopped.
  EXPECT_TRUE(client.stop());
  EXPECT_EQ(client.last_error(), "client 7 received a payload length greater than 1000");
  z2::Stats stats;
  ASSERT_TRUE(client.stats(7, stats));
  EXPECT_EQ(stats.protocol_errors, 1u);
}

// The builder's values reach the library: a DROP policy keeps the one connection and counts
// every frame that found the one-message queue full, and the wrapper's statistics carry the
// C record's figures.
TEST(Wrapper, DropPolicyReachesTheLibraryAndEveryFigureIsCopied) {
  constexpr std::size_t kFrames = 50;
  FixtureServer server = serving(zeva2::test::sequence_frames(kFrames, 16), 0);
  z2::Config config;
  config.endpoint(3, "127.0.0.1", server.port())
      .queue_capacity(1)
      .queue_full_policy(z2::QueueFullPolicy::drop)
      .reconnect_delay(20ms, 100ms);
  z2::Client client(config);
  ASSERT_TRUE(client.start());
  const auto c_stats = [&] {
    z2_ezovev_stats s;
    z2_ezovev_stats_init(&s);
    EXPECT_EQ(z2_ezovev_get_stats(client.native_handle(), 3, &s), Z2_EZOVEV_OK);
    return s;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (c_stats().messages_received < kFrames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(client.stop());
  const z2_ezovev_stats c = c_stats();
  EXPECT_EQ(c.messages_received, kFrames);
  EXPECT_EQ(c.messages_dropped, kFrames - 1) << "the queue holds one; DROP skips the rest";
  EXPECT_EQ(c.connect_attempts, 1u) << "DROP keeps the connection";
  z2::Stats stats;
  ASSERT_TRUE(client.stats(3, stats));
  EXPECT_EQ(stats.client_id, c.client_id);
  EXPECT_EQ(stats.connected, c.connected != 0);
  EXPECT_EQ(stats.effective_receive_buffer_bytes, c.effective_receive_buffer_bytes);
  EXPECT_EQ(stats.bytes_received, c.bytes_received);
  EXPECT_EQ(stats.messages_received, c.messages_received);
  EXPECT_EQ(stats.messages_enqueued, c.messages_enqueued);
  EXPECT_EQ(stats.messages_delivered, c.messages_delivered);
  EXPECT_EQ(stats.messages_dropped, c.messages_dropped);
  EXPECT_EQ(stats.queue_full_events, c.queue_full_events);
  EXPECT_EQ(stats.queue_blocked.count(), static_cast<std::int64_t>(c.queue_blocked_ns));
  EXPECT_EQ(stats.connect_attempts, c.connect_attempts);
  EXPECT_EQ(stats.reconnect_attempts, c.reconnect_attempts);
  EXPECT_EQ(stats.receive_errors, c.receive_errors);
  EXPECT_EQ(stats.protocol_errors, c.protocol_errors);
  EXPECT_EQ(stats.callback_exceptions, c.callback_exceptions);
  EXPECT_EQ(stats.queue_depth, c.queue_depth);
  EXPECT_EQ(stats.queue_capacity, c.queue_capacity);
  EXPECT_EQ(stats.last_receive_unix_ns, c.last_receive_unix_ns);
  EXPECT_EQ(stats.last_socket_error, c.last_socket_error);
}

// A connect to a server whose accept queue is full stays pending until the builder's time-out,
// not the library's default of 3 s.
TEST(Wrapper, ConnectTimeoutReachesTheLibrary) {
  std::string why;
  if (!FixtureServer::never_accept_supported(&why)) GTEST_SKIP() << why;
  FixtureServer server(FixtureServer::never_accept);
  constexpr auto kTimeout = 300ms;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::int32_t, std::chrono::steady_clock::time_point>> ended;
  z2::Config config;
  config.endpoint(4, "127.0.0.1", server.port())
      .connect_timeout(kTimeout)
      .reconnect_delay(60s, 60s)
      .on_state([&](std::uint32_t, std::uint32_t state, std::int32_t code) {
        if (state != Z2_EZOVEV_STATE_DISCONNECTED) return;
        const std::lock_guard lock(mutex);
        ended.emplace_back(code, std::chrono::steady_clock::now());
        changed.notify_all();
      });
  z2::Client client(config);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.start());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !ended.empty(); }));
    EXPECT_EQ(ended[0].first, ETIMEDOUT);
    // Up to 2 ms early: the wait's poll time is truncated to whole milliseconds.
    EXPECT_GE(ended[0].second - started, kTimeout - 2ms);
    EXPECT_LE(ended[0].second - started, kTimeout + 2000ms);
  }
  EXPECT_TRUE(client.stop());
}
