// SPDX-License-Identifier: Apache-2.0
// z2_ezovev_get_stats through the C interface: the record's size rules, the values of a client
// that never ran, and the counters as real traffic, drops and restarts move them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace {

using namespace e2e;
using zeva2::test::concat_bytes;
using zeva2::test::frame;
using zeva2::test::sequence_frames;

constexpr std::uint32_t kId = 23;
// The fill byte is non-zero, so a call that writes zeros still changes the area and shows up in
// untouched_from.
constexpr std::uint8_t kPattern = 0xA5;

// A record area larger than the record, filled with a pattern so that writes show.
struct alignas(8) Area {
  std::uint8_t bytes[256];
  // The pattern goes in first and the size then overwrites bytes 0 to 3; in the other order the
  // memset would wipe the size. From then on byte 4 is the first one that must still hold the
  // pattern after a refused call.
  explicit Area(std::uint32_t struct_size) {
    std::memset(bytes, kPattern, sizeof bytes);
    std::memcpy(bytes, &struct_size, sizeof struct_size);
  }
  // The cast relies on the alignas(8) above, because a plain byte array would not guarantee the
  // alignment that the record's 64-bit counters need.
  z2_ezovev_stats* stats() { return reinterpret_cast<z2_ezovev_stats*>(bytes); }
  // Scans from offset to the end of all 256 bytes, not just to struct_size, so a write past the
  // size the caller declared is caught as well.
  bool untouched_from(std::size_t offset) const {
    for (std::size_t i = offset; i < sizeof bytes; ++i) {
      if (bytes[i] != kPattern) return false;
    }
    return true;
  }
};

struct SizeCase {
  const char* name;
  std::uint32_t struct_size;
  z2_ezovev_result expected;
};
// Test names and failure output show the case by its name.
void PrintTo(const SizeCase& param, std::ostream* os) {
  *os << param.name;
}

class StatsRecordSize : public testing::TestWithParam<SizeCase> {};

TEST_P(StatsRecordSize, SmallerIsRefusedUntouchedLargerIsFilledOnlyToItsKnownSize) {
  FixtureServer server;
  ClientBuilder builder;
  builder.endpoint(kId, server.port());
  ClientHandle client = builder.create();
  Area area(GetParam().struct_size);
  ASSERT_EQ(z2_ezovev_get_stats(client.get(), kId, area.stats()), GetParam().expected);
  std::uint32_t size_after = 0;
  std::memcpy(&size_after, area.bytes, sizeof size_after);
  EXPECT_EQ(size_after, GetParam().struct_size) << "struct_size must never be written";
  if (GetParam().expected == Z2_EZOVEV_OK) {
    EXPECT_EQ(area.stats()->client_id, kId);
    // With a struct_size of 200, bytes 144 to 199 lie inside the size the caller declared, yet
    // they must keep the pattern just like bytes 200 to 255.
    EXPECT_TRUE(area.untouched_from(sizeof(z2_ezovev_stats))) << "bytes beyond 144 written";
  } else {
    EXPECT_TRUE(area.untouched_from(4)) << "a refused call wrote into the record";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StatsRecordSize,
                         testing::Values(SizeCase{"Zero", 0, Z2_EZOVEV_INVALID_ARGUMENT},
                                         SizeCase{"OneShort", 143, Z2_EZOVEV_INVALID_ARGUMENT},
                                         SizeCase{"Exact", 144, Z2_EZOVEV_OK},
                                         SizeCase{"Larger", 200, Z2_EZOVEV_OK}),
                         CaseName());

TEST(Stats, NullArgumentsAndUnknownClientWriteNothing) {
  FixtureServer server;
  ClientBuilder builder;
  builder.endpoint(kId, server.port());
  ClientHandle client = builder.create();
  Area area(sizeof(z2_ezovev_stats));
  EXPECT_EQ(z2_ezovev_get_stats(nullptr, kId, area.stats()), Z2_EZOVEV_INVALID_ARGUMENT);
  EXPECT_EQ(z2_ezovev_get_stats(client.get(), kId + 1, area.stats()), Z2_EZOVEV_INVALID_ARGUMENT);
  // One check covers both refused calls, since they share the area and a write by either would
  // remain visible.
  EXPECT_TRUE(area.untouched_from(4));
  EXPECT_EQ(z2_ezovev_get_stats(client.get(), kId, nullptr), Z2_EZOVEV_INVALID_ARGUMENT);
}

TEST(Stats, NeverStartedClientReportsZerosAndItsCapacity) {
  FixtureServer server;
  ClientBuilder builder;
  builder.endpoint(kId, server.port()).endpoint(kId + 1, server.port());
  builder.config.queue_capacity_messages = 77;
  ClientHandle client = builder.create();
  for (const std::uint32_t id : {kId, kId + 1}) {
    Area area(sizeof(z2_ezovev_stats));
    ASSERT_EQ(z2_ezovev_get_stats(client.get(), id, area.stats()), Z2_EZOVEV_OK);
    // The whole record is compared, struct_size included, so the initialiser must produce the same
    // size that Area was given. As the area began as pattern bytes, a field the call forgot to
    // fill fails the comparison too, not only one with a wrong value.
    z2_ezovev_stats expected;
    z2_ezovev_stats_init(&expected);
    expected.client_id = id;
    expected.queue_capacity = 77;
    EXPECT_EQ(std::memcmp(area.stats(), &expected, sizeof expected), 0)
        << "a field other than client_id and queue_capacity is not 0";
  }
}

TEST(Stats, DropPolicyCountsEveryFrameThatFoundTheRingFull) {
  constexpr std::size_t kFrames = 6;
  FixtureServer server(send_then_hold(token_for(kId), sequence_frames(kFrames, 12)));
  ClientBuilder builder;
  builder.endpoint(kId, server.port());
  // Nothing reads while the client runs, so the single slot goes to the first frame and stays
  // taken: of 6 frames, 1 is enqueued and 5 are dropped, each drop also counting as one queue-full
  // event.
  builder.config.queue_capacity_messages = 1;
  builder.config.queue_full_policy = Z2_EZOVEV_QUEUE_FULL_DROP;
  ClientHandle client = builder.create();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(eventually([&] { return stats_of(client.get(), kId).messages_received >= kFrames; }));
  // A skipped frame counts as received just before it counts as dropped: read once stopped.
  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);

  const z2_ezovev_stats stats = stats_of(client.get(), kId);
  EXPECT_EQ(stats.messages_received, kFrames);
  EXPECT_EQ(stats.messages_enqueued, 1u);
  EXPECT_EQ(stats.messages_dropped, kFrames - 1);
  EXPECT_EQ(stats.queue_full_events, kFrames - 1);
  EXPECT_EQ(stats.queue_depth, 1u);
  EXPECT_EQ(stats.queue_capacity, 1u);
  // Dropped frames count in full, with their 4-byte header: 6 * (4 + 12) = 96 bytes.
  EXPECT_EQ(stats.bytes_received, kFrames * (4 + 12));
  EXPECT_EQ(stats.connect_attempts, 1u) << "the drop policy must keep the connection";
  EXPECT_EQ(stats.queue_blocked_ns, 0u);

  // The message kept is the first; the later ones were dropped.
  std::uint8_t buffer[16];
  std::uint32_t length = 0;
  // The client is already stopped here, and the message left in its queue can still be read.
  ASSERT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 0), Z2_EZOVEV_OK);
  EXPECT_EQ(sequence_of(buffer, length), 0);
  // Needs a fresh snapshot, because the one above was taken before the read that moves this
  // counter.
  EXPECT_EQ(stats_of(client.get(), kId).messages_delivered, 1u);
}

TEST(Stats, TrafficFiguresWhileConnected) {
  // Sizes from empty to the largest, so the header bytes count visibly.
  std::vector<Bytes> frames;
  std::uint64_t expected_bytes = 0;
  for (const std::size_t size : {0u, 1u, 999u, 1000u, 8u, 0u, 500u}) {
    frames.push_back(frame(Bytes(size, static_cast<std::uint8_t>(size))));
    // The seven payloads add up to 2508 bytes and their headers to 28, so 2536 are expected; the
    // two empty frames contribute 4 bytes each.
    expected_bytes += 4 + size;
  }
  Bytes stream;
  for (const Bytes& one : frames) stream.insert(stream.end(), one.begin(), one.end());
  // Holds the server's data back until the connected but idle figures have been checked; otherwise
  // last_receive_unix_ns could already be set by then. It is declared before the server, whose
  // handler refers to it, so it is destroyed after it.
  Signal send;
  FixtureServer server([&](Peer& peer) {
    expect_token(peer, token_for(kId));
    if (send.wait(kHold)) peer.send(stream);
    peer.wait_closed_by_client(kHold);
  });
  ClientBuilder builder;
  builder.endpoint(kId, server.port());
  builder.config.receive_chunk_bytes = 4096;
  ClientHandle client = builder.create();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(wait_connected(client.get(), kId));
  z2_ezovev_stats stats = stats_of(client.get(), kId);
  EXPECT_GT(stats.effective_receive_buffer_bytes, 0u);
  EXPECT_EQ(stats.last_receive_unix_ns, 0) << "no data has been received yet";
  EXPECT_EQ(stats.last_socket_error, 0);

  // The system clock is used because the receive time is a Unix timestamp; a steady clock has an
  // unrelated epoch.
  const auto wall_now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Must be taken before the signal is set, so that the receive time cannot precede it. The later
  // reading, taken after the snapshot, closes the interval from above.
  const std::int64_t before = wall_now();
  send.set();
  // The counters are bumped one after another: wait for the last of them, on one snapshot.
  ASSERT_TRUE(eventually([&] {
    // Assigns the outer variable, so the checks below judge the same snapshot that met the
    // condition. The wait accepts larger values, and the exact comparisons afterwards catch
    // overcounting.
    stats = stats_of(client.get(), kId);
    return stats.messages_received >= frames.size() && stats.messages_enqueued >= frames.size() &&
           stats.bytes_received >= expected_bytes;
  }));
  const std::int64_t after = wall_now();
  EXPECT_EQ(stats.bytes_received, expected_bytes);
  EXPECT_EQ(stats.messages_received, frames.size());
  EXPECT_EQ(stats.messages_enqueued, frames.size());
  EXPECT_EQ(stats.queue_depth, frames.size());
  EXPECT_EQ(stats.connected, 1u);
  EXPECT_GE(stats.last_receive_unix_ns, before);
  EXPECT_LE(stats.last_receive_unix_ns, after);
  EXPECT_EQ(stats.receive_errors, 0u);
  EXPECT_EQ(stats.protocol_errors, 0u);
  EXPECT_EQ(stats.reserved, 0u);

  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  stats = stats_of(client.get(), kId);
  EXPECT_EQ(stats.connected, 0u);
  EXPECT_EQ(stats.bytes_received, expected_bytes);
  EXPECT_EQ(stats.queue_depth, frames.size()) << "a stop must leave queued messages";
}

TEST(Stats, CountersContinueOverRestarts) {
  constexpr std::size_t kPerConnection = 2;
  // The handler serves each connection anew, so every run brings two more frames of 8 bytes.
  FixtureServer server(send_then_hold(token_for(kId), sequence_frames(kPerConnection, 8)));
  ClientBuilder builder;
  builder.endpoint(kId, server.port());
  ClientHandle client = builder.create();
  std::uint64_t attempts_before = 0;
  for (std::size_t run = 1; run <= 3; ++run) {
    ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
    // The server's count spans all runs, hence the wait for run connections rather than for one.
    ASSERT_TRUE(server.wait_for_connections(run, kWait));
    // Read this run's messages so that the next start has nothing to drop.
    for (std::size_t i = 0; i < kPerConnection; ++i) {
      std::uint8_t buffer[16];
      std::uint32_t length = 0;
      // Reading both messages also makes sure they have arrived before the stop, which the exact
      // totals below depend on.
      ASSERT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 10000),
                Z2_EZOVEV_OK);
    }
    ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
    const z2_ezovev_stats stats = stats_of(client.get(), kId);
    EXPECT_GT(stats.connect_attempts, attempts_before) << "run " << run;
    // Only the very first attempt in the client's life is not a reconnect; the first attempt after
    // a restart counts as one. With one attempt per run, the third run ends at 3 attempts and 2
    // reconnects.
    EXPECT_EQ(stats.reconnect_attempts, stats.connect_attempts - 1) << "run " << run;
    EXPECT_EQ(stats.messages_received, run * kPerConnection);
    EXPECT_EQ(stats.messages_delivered, run * kPerConnection);
    // The total grows by 2 * 12 bytes a run: 24, 48, then 72.
    EXPECT_EQ(stats.bytes_received, run * kPerConnection * (4 + 8));
    EXPECT_EQ(stats.messages_dropped, 0u);
    EXPECT_NE(stats.last_receive_unix_ns, 0);
    attempts_before = stats.connect_attempts;
  }
}

}  // namespace
