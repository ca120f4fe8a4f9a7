// SPDX-License-Identifier: Apache-2.0
// Resources after thousands of cycles: descriptors and threads counted in /proc/self before and
// after connection cycles that end in every way and after start/stop cycles, and resident
// memory over repeated create/start/stop/destroy. Each comes back to where it was. (In the
// AddressSanitizer build, LeakSanitizer checks the heap of this binary at exit as well.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "sanitizers.hpp"
#include "thread_state.hpp"

namespace {

using namespace e2e;
using zeva2::test::frame_header;
using zeva2::test::RefusingPort;
using zeva2::test::sequence_frames;

#ifdef Z2_TEST_SANITIZED
constexpr std::size_t kConnectCycles = 500;
constexpr std::size_t kStartStopCycles = 300;
constexpr std::size_t kLifeCycles = 120;
#else
constexpr std::size_t kConnectCycles = 2000;
constexpr std::size_t kStartStopCycles = 2000;
constexpr std::size_t kLifeCycles = 600;
#endif

std::size_t entries(const char* directory) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}
std::size_t open_descriptors() {
  return entries("/proc/self/fd");
}
std::size_t threads() {
  return zeva2::test::thread_count();
}
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Waits for the process to settle back to `descriptors` and `thread_count`: the fixture's
// handler threads close their sockets and end on their own time.
void expect_back_to(std::size_t descriptors, std::size_t thread_count) {
  EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; }))
      << open_descriptors() << " descriptors open, " << descriptors << " before";
  EXPECT_TRUE(eventually([&] { return threads() == thread_count; }))
      << threads() << " threads, " << thread_count << " before";
}

// A third endpoint whose every attempt fails: left pending and timed out where the stack
// allows it, refused otherwise. Both paths open and close a socket per attempt.
struct FailingPort {
  RefusingPort refusing;
  std::unique_ptr<FixtureServer> unanswered;
  FailingPort() {
    if (FixtureServer::never_accept_supported()) {
      unanswered = std::make_unique<FixtureServer>(FixtureServer::never_accept);
    }
  }
  std::uint16_t port() const { return unanswered ? unanswered->port() : refusing.port(); }
};

// Connections that end in each way the client meets: an orderly close after frames, a reset,
// a protocol error, a close before the token was read, and one cut inside a frame.
void serve_briefly(Peer& peer) {
  switch (peer.index() % 5) {
    case 0:
      expect_token(peer, token_for(1));
      peer.send(sequence_frames(2, 32, 0));
      peer.close();
      break;
    case 1:
      expect_token(peer, token_for(1));
      peer.reset();
      break;
    case 2:
      expect_token(peer, token_for(1));
      peer.send(frame_header(1001));
      peer.wait_closed_by_client();
      break;
    case 3:
      peer.close(Millis{200});  // the token may still be on its way: it is drained, not read
      break;
    default: {
      expect_token(peer, token_for(1));
      Bytes cut = sequence_frames(1, 500, 0);
      cut.resize(100);
      peer.send(cut);
      peer.close();
      break;
    }
  }
}

TEST(Leaks, ThousandsOfConnectionsLeaveNoDescriptorOrThreadBehind) {
  FixtureServer server(serve_briefly);
  FailingPort failing;
  const std::size_t descriptors = open_descriptors();
  const std::size_t thread_count = threads();
  {
    Recorder recorder;
    ClientBuilder builder;
    builder.endpoint(1, server.port()).endpoint(2, failing.port());
    builder.user_data(&recorder);
    builder.config.message_callback = &Recorder::on_message;
    builder.config.log_callback = &Recorder::on_log;
    builder.config.connect_timeout_ms = 5;
    builder.config.poll_interval_ms = 5;
    builder.config.reconnect_initial_delay_ms = 1;
    builder.config.reconnect_max_delay_ms = 2;
    ClientHandle client = builder.create();
    ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);

    ASSERT_TRUE(server.wait_for_connections(kConnectCycles / 2, Millis{120000}));
    // Midway, only the sockets in use are open: the client's own and those of handlers that
    // are finishing. Handlers end on their own time, so the count is waited for, not sampled.
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors + 16; }))
        << open_descriptors() << " descriptors open, " << descriptors << " before";
    ASSERT_TRUE(server.wait_for_connections(kConnectCycles, Millis{120000}))
        << server.connection_count() << " connections";
    ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);

    const z2_ezovev_stats served = stats_of(client.get(), 1);
    const z2_ezovev_stats failed = stats_of(client.get(), 2);
    EXPECT_GE(served.connect_attempts, kConnectCycles);
    EXPECT_GT(served.protocol_errors, 0u);
    EXPECT_GT(served.receive_errors, 0u);
    EXPECT_GT(served.messages_delivered, 0u) << "no message cycle ran";
    EXPECT_GT(failed.connect_attempts, 10u);
    EXPECT_EQ(failed.messages_received, 0u);
  }
  EXPECT_TRUE(server.wait_for_handlers_done(server.connection_count()));
  expect_back_to(descriptors, thread_count);
}

struct CycleCase {
  const char* name;
  bool polling;
};
void PrintTo(const CycleCase& c, std::ostream* os) {
  *os << c.name;
}

class StartStopCycles : public testing::TestWithParam<CycleCase> {};

// Every fourth run waits until the first endpoint is connected and receiving, so that stops
// find live sockets, rings with messages and busy threads as well as attempts just begun.
TEST_P(StartStopCycles, LeaveNoDescriptorOrThreadBehind) {
  FixtureServer server([](Peer& peer) {
    peer.read_exact(token_for(1).size());
    peer.send(sequence_frames(50, 100, 0));
    peer.wait_closed_by_client(kHold);
  });
  FailingPort failing;
  RefusingPort refusing;
  const std::size_t descriptors = open_descriptors();
  const std::size_t thread_count = threads();
  {
    Recorder recorder;
    ClientBuilder builder;
    builder.endpoint(1, server.port()).endpoint(2, failing.port()).endpoint(3, refusing.port());
    builder.user_data(&recorder);
    if (!GetParam().polling) builder.config.message_callback = &Recorder::on_message;
    builder.config.state_callback = &Recorder::on_state;
    builder.config.connect_timeout_ms = 5;
    builder.config.queue_capacity_messages = 64;
    ClientHandle client = builder.create();
    std::size_t live_stops = 0;
    for (std::size_t i = 0; i < kStartStopCycles; ++i) {
      // Read before the start: the messages may all be in before the test looks.
      const std::uint64_t before = stats_of(client.get(), 1).messages_enqueued;
      ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK) << "cycle " << i;
      if (i % 4 == 0) {
        ASSERT_TRUE(eventually([&] {
          return stats_of(client.get(), 1).messages_enqueued > before;
        })) << "cycle "
            << i;
        ++live_stops;
      }
      ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK) << "cycle " << i;
    }
    EXPECT_EQ(Recorder::count(recorder.events(), 1, Z2_EZOVEV_STATE_STOPPED), kStartStopCycles);
    EXPECT_GE(server.connection_count(), live_stops);
  }
  EXPECT_TRUE(server.wait_for_handlers_done(server.connection_count()));
  expect_back_to(descriptors, thread_count);
}

INSTANTIATE_TEST_SUITE_P(Delivery, StartStopCycles,
                         testing::Values(CycleCase{"Callback", false}, CycleCase{"Polling", true}),
                         CaseName());

// Resident memory over hundreds of whole client lives, each with messages through every ring,
// after a warm-up that lets the allocator settle: a leak of a ring or a receive buffer per life
// would add megabytes each time.
TEST(Leaks, CreateStartStopDestroyCyclesDoNotGrowResidentMemory) {
#ifdef Z2_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine by design; LeakSanitizer "
                  "checks this binary's heap at exit instead";
#endif
  FixtureServer server([](Peer& peer) {
    peer.read_exact(token_for(1).size());
    peer.send(sequence_frames(200, 1000, 0));
    peer.wait_closed_by_client(kHold);
  });
  const auto life = [&](bool polling) {
    Recorder recorder;
    ClientBuilder builder;
    // The tokens of ids 1 to 3 have one length, which is all the server reads.
    builder.endpoint(1, server.port()).endpoint(2, server.port()).endpoint(3, server.port());
    builder.user_data(&recorder);
    if (!polling) builder.config.message_callback = &Recorder::on_message;
    builder.config.queue_capacity_messages = 1024;
    ClientHandle client = builder.create();
    ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
    for (const std::uint32_t id : {1u, 2u, 3u}) {
      ASSERT_TRUE(eventually([&] { return stats_of(client.get(), id).messages_enqueued >= 200; }));
    }
  };
  constexpr std::size_t kWarmUp = 40;
  for (std::size_t i = 0; i < kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(life(i % 2 == 1));
  ASSERT_TRUE(server.wait_for_handlers_done(server.connection_count()));
  const std::size_t before = resident_bytes();
  for (std::size_t i = 0; i < kLifeCycles; ++i) ASSERT_NO_FATAL_FAILURE(life(i % 2 == 1));
  ASSERT_TRUE(server.wait_for_handlers_done(server.connection_count()));
  const std::size_t after = resident_bytes();
  // Each life touches 200 KiB of each of its three rings: a leaked ring or two shows at once;
  // the bound leaves room for allocator caches.
  constexpr std::size_t kBound = 24u << 20;
  EXPECT_LT(after, before + kBound) << "resident " << (before >> 10) << " KiB before, "
                                    << (after >> 10) << " KiB after " << kLifeCycles << " lives";
  std::printf("resident memory: %zu KiB before, %zu KiB after %zu lives\n", before >> 10,
              after >> 10, kLifeCycles);
}

}  // namespace
