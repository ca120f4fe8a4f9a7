// SPDX-License-Identifier: Apache-2.0
// z2_ezovev_read against a live client: every result of its table, the waits with and without a
// deadline, the buffer-size rules, concurrent readers and reading after a stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "thread_state.hpp"

namespace {

using namespace e2e;
using zeva2::test::concat_bytes;
using zeva2::test::frame;
using zeva2::test::sequence_frames;
using zeva2::test::to_bytes;

// The one endpoint id the tests configure; kId + 1, which is 18, therefore serves as an id the
// client does not know.
constexpr std::uint32_t kId = 17;
// Loaded into a length before a read, so that any write by the read shows. No message here is
// nearly that long, and an empty one gives 0, so a reported length cannot be mistaken for it.
constexpr std::uint32_t kUntouched = 0xDEADBEEF;

// A polling client of one endpoint whose server sends `bytes` after the token, then holds.
class PollingClient {
 public:
  // The server must exist before the builder is filled in, because the endpoint needs its port.
  // The client is created but not started, so a test can also read before the start.
  explicit PollingClient(Bytes bytes) : server_(send_then_hold(token_for(kId), std::move(bytes))) {
    builder_.endpoint(kId, server_.port());
    client_ = builder_.create();
  }
  // Borrowed pointer: the handle stays in client_, so it must not be used after this object is
  // gone.
  z2_ezovev* get() const { return client_.get(); }
  FixtureServer& server() { return server_; }
  // Starts the client and polls its statistics until at least n messages are queued, so that reads
  // with timeout 0 then find them without a race. A failed ASSERT returns only from this helper;
  // the calling test goes on.
  void start_and_wait_queued(std::uint64_t n) {
    ASSERT_EQ(z2_ezovev_start(get()), Z2_EZOVEV_OK);
    ASSERT_TRUE(eventually([&] { return stats_of(get(), kId).queue_depth >= n; }))
        << "queued " << stats_of(get(), kId).queue_depth << " of " << n;
  }

 private:
  // Members are built in this order and destroyed in reverse: the client handle goes first, while
  // the server it talks to is still there.
  FixtureServer server_;
  ClientBuilder builder_;
  ClientHandle client_;
};

TEST(Read, ArgumentAndModeErrorsLeaveOutLengthUntouched) {
  std::uint8_t buffer[8];
  std::uint32_t length = kUntouched;
  EXPECT_EQ(z2_ezovev_read(nullptr, kId, buffer, sizeof buffer, &length, 0),
            Z2_EZOVEV_INVALID_ARGUMENT);
  EXPECT_EQ(length, kUntouched);

  // One message is queued before the bad calls, so a refused read that took something would lower
  // the queue depth from 1 to 0.
  PollingClient polling(frame(to_bytes("queued")));
  polling.start_and_wait_queued(1);
  EXPECT_EQ(z2_ezovev_read(polling.get(), kId + 1, buffer, sizeof buffer, &length, 0),
            Z2_EZOVEV_INVALID_ARGUMENT);
  EXPECT_EQ(length, kUntouched);
  // Id, buffer and size are all valid here, so the null length pointer alone is the reason for the
  // refusal.
  EXPECT_EQ(z2_ezovev_read(polling.get(), kId, buffer, sizeof buffer, nullptr, 0),
            Z2_EZOVEV_INVALID_ARGUMENT);
  EXPECT_EQ(stats_of(polling.get(), kId).queue_depth, 1u) << "a refused read took the message";
}

// One row of arguments for a read in callback mode: the id to ask for, and whether the length
// pointer is null.
struct ModeCase {
  const char* name;
  std::uint32_t client_id;
  bool null_out_length;
};
// Test names and failure output show the case by its name.
void PrintTo(const ModeCase& param, std::ostream* os) {
  *os << param.name;
}

class CallbackModeRead : public testing::TestWithParam<ModeCase> {};

// The mode is checked first: no other argument matters while a callback is configured.
TEST_P(CallbackModeRead, IsRefusedWhateverTheOtherArguments) {
  // The server gets no script; the results checked here do not depend on any message arriving.
  FixtureServer server;
  Recorder recorder;
  ClientBuilder builder;
  builder.endpoint(kId, server.port()).user_data(&recorder);
  builder.config.message_callback = &Recorder::on_message;
  ClientHandle client = builder.create();
  std::uint32_t length = kUntouched;
  // For the rows with a null pointer, length is never handed over, so the final check on it means
  // something only in the other rows.
  std::uint32_t* out = GetParam().null_out_length ? nullptr : &length;
  std::uint8_t buffer[8];
  // The client is not started yet. A polling client would answer STOPPED at this point, so this
  // also shows that the mode is looked at before the running state.
  EXPECT_EQ(z2_ezovev_read(client.get(), GetParam().client_id, buffer, sizeof buffer, out, 0),
            Z2_EZOVEV_WRONG_DELIVERY_MODE);
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  // The same refusal is expected once running, now with a null buffer and an endless timeout. If
  // the read waited before checking the mode, the test would hang here.
  EXPECT_EQ(
      z2_ezovev_read(client.get(), GetParam().client_id, nullptr, 0, out, Z2_EZOVEV_WAIT_FOREVER),
      Z2_EZOVEV_WRONG_DELIVERY_MODE);
  EXPECT_EQ(length, kUntouched);
}

// The rows cover a known and an unknown id, each with and without a length pointer, so that
// neither fault, nor both together, displaces the mode error.
INSTANTIATE_TEST_SUITE_P(Arguments, CallbackModeRead,
                         testing::Values(ModeCase{"KnownClient", kId, false},
                                         ModeCase{"UnknownClient", kId + 1, false},
                                         ModeCase{"NullOutLength", kId, true},
                                         ModeCase{"UnknownClientNullOutLength", 99, true}),
                         CaseName());

TEST(Read, TooSmallBufferKeepsTheMessageFirstInLine) {
  const Bytes ten = to_bytes("0123456789");
  const Bytes next = to_bytes("next");
  PollingClient client(concat_bytes({frame(ten), frame(next)}));
  client.start_and_wait_queued(2);

  // Six bytes larger than the first message, so that index 10 can show a write past its end.
  std::uint8_t buffer[16];
  // 0xEE is no ASCII digit, so a single copied byte of the message would be visible.
  std::memset(buffer, 0xEE, sizeof buffer);
  std::uint32_t length = 0;
  // 9 is one byte short of the 10 needed, the tightest size that must fail. The length reports
  // what the message needs, not what the buffer holds.
  EXPECT_EQ(z2_ezovev_read(client.get(), kId, buffer, 9, &length, 0), Z2_EZOVEV_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(buffer[0], 0xEE) << "a too-small buffer was written";

  // A null buffer of size 0 asks for the length without taking the message.
  length = 0;
  EXPECT_EQ(z2_ezovev_read(client.get(), kId, nullptr, 0, &length, 0), Z2_EZOVEV_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 10u);
  // A null buffer that claims to be large enough is refused, with the length still reported.
  length = 0;
  // The claimed size of 10 is enough, so the size test passes and the null pointer is what gets
  // refused.
  EXPECT_EQ(z2_ezovev_read(client.get(), kId, nullptr, 10, &length, 0), Z2_EZOVEV_INVALID_ARGUMENT);
  EXPECT_EQ(length, 10u);
  // Three failed reads so far, and none may count as a delivery.
  EXPECT_EQ(stats_of(client.get(), kId).messages_delivered, 0u);

  length = 0;
  // An exact fit must succeed: size 10 for 10 bytes. That the same message comes back also proves
  // the three refusals left it at the head of the queue.
  ASSERT_EQ(z2_ezovev_read(client.get(), kId, buffer, 10, &length, 0), Z2_EZOVEV_OK);
  ASSERT_EQ(length, 10u);
  EXPECT_EQ(Bytes(buffer, buffer + 10), ten);
  EXPECT_EQ(buffer[10], 0xEE) << "bytes beyond the message were written";
  // Only now does the second message come up; a failed read that dropped the first would have
  // shown it earlier.
  ASSERT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 0), Z2_EZOVEV_OK);
  EXPECT_EQ(Bytes(buffer, buffer + length), next);
  EXPECT_EQ(stats_of(client.get(), kId).messages_delivered, 2u);
}

TEST(Read, EmptyMessageIsTakenEvenWithANullBuffer) {
  const Bytes after = to_bytes("after");
  // Two empty messages come first, so that one is read without a buffer and one with, and a full
  // one follows to show where the reader stands.
  PollingClient client(concat_bytes({frame({}), frame({}), frame(after)}));
  client.start_and_wait_queued(3);
  std::uint32_t length = kUntouched;
  // Zero bytes fit into a buffer of size 0, so this is a delivery. The same call on a message of
  // 10 bytes only asks for its length.
  EXPECT_EQ(z2_ezovev_read(client.get(), kId, nullptr, 0, &length, 0), Z2_EZOVEV_OK);
  EXPECT_EQ(length, 0u);
  // Set back to the marker, or the 0 left by the first read would hide a second read that writes
  // no length.
  length = kUntouched;
  std::uint8_t buffer[8];
  EXPECT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 0), Z2_EZOVEV_OK);
  EXPECT_EQ(length, 0u);
  // Getting "after" on the third read shows that each earlier read took exactly one message.
  ASSERT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 0), Z2_EZOVEV_OK);
  EXPECT_EQ(Bytes(buffer, buffer + length), after);
  EXPECT_EQ(stats_of(client.get(), kId).messages_delivered, 3u);
}

TEST(Read, EmptyRingTimesOutWhileRunningAndReportsStoppedOtherwise) {
  PollingClient client({});
  std::uint8_t buffer[8];
  std::uint32_t length = kUntouched;
  // Created but never started counts as stopped, so an empty ring gives STOPPED and not TIMEOUT.
  EXPECT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 0),
            Z2_EZOVEV_STOPPED);
  // Not running: no wait, whatever the timeout says.
  EXPECT_EQ(
      z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, Z2_EZOVEV_WAIT_FOREVER),
      Z2_EZOVEV_STOPPED);
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  // The connection may not be up yet. Running alone decides between TIMEOUT and STOPPED, and the
  // same answer is expected below once connected.
  EXPECT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 0),
            Z2_EZOVEV_TIMEOUT);
  ASSERT_TRUE(wait_connected(client.get(), kId));
  EXPECT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 0),
            Z2_EZOVEV_TIMEOUT);
  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  EXPECT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 0),
            Z2_EZOVEV_STOPPED);
  EXPECT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 500),
            Z2_EZOVEV_STOPPED);
  // One check covers all six reads above: neither TIMEOUT nor STOPPED may write the length.
  EXPECT_EQ(length, kUntouched);
}

// A reader that finds the turn taken on a stopped, empty client has nothing to wait for either:
// it reports STOPPED like the reader holding the turn, never a time-out. The readers race for a
// while rather than for a count, so that they also meet on a loaded machine.
TEST(Read, ReadersRacingForTheTurnOfAStoppedEmptyClientSeeOnlyStopped) {
  PollingClient client({});
  constexpr auto kRace = 300ms;
  // Start gate: each reader adds one and spins until both have arrived, so that neither spends the
  // race alone.
  std::atomic<int> ready{0};
  const auto reader = [&] {
    std::uint8_t buffer[8];
    std::uint32_t length = kUntouched;
    int other = 0;
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    const auto end = Clock::now() + kRace;
    while (Clock::now() < end) {
      // The clock is looked at once per 1000 reads, which keeps the calls dense and makes meetings
      // between the readers more likely.
      for (int i = 0; i < 1000; ++i) {
        if (z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 0) !=
            Z2_EZOVEV_STOPPED) {
          ++other;
        }
      }
    }
    return other;
  };
  // Both must be launched with async. A deferred reader would run only inside get(), and would
  // spin at the gate waiting for a partner that has not begun.
  auto first = std::async(std::launch::async, reader);
  auto second = std::async(std::launch::async, reader);
  EXPECT_EQ(first.get() + second.get(), 0) << "reads of a stopped client that did not say STOPPED";
}

TEST(Read, FiniteTimeoutPassesInFullOnAnEmptyRing) {
  PollingClient client({});
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(wait_connected(client.get(), kId));
  // A very short and a clearly measurable wait. For 150 the read must take at least 150 ms and
  // less than 10.15 s; the wide upper margin allows for a loaded machine.
  for (const std::uint32_t timeout_ms : {1u, 150u}) {
    std::uint8_t buffer[8];
    std::uint32_t length = kUntouched;
    // Taken before the call, so the measured time includes the whole read and cannot come out
    // shorter than the wait itself.
    const auto begin = Clock::now();
    EXPECT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, timeout_ms),
              Z2_EZOVEV_TIMEOUT);
    const auto waited = Clock::now() - begin;
    EXPECT_GE(waited, Millis(timeout_ms)) << "returned early for timeout " << timeout_ms;
    EXPECT_LT(waited, Millis(timeout_ms) + 10s);
    EXPECT_EQ(length, kUntouched);
  }
}

TEST(Read, FiniteTimeoutReturnsAsSoonAsAMessageArrives) {
  // Declared before the server because the server's script refers to it; it is therefore destroyed
  // after the server.
  Signal send;
  const Bytes payload = to_bytes("late");
  FixtureServer server([&](Peer& peer) {
    expect_token(peer, token_for(kId));
    // The frame leaves only after the signal, which lets the test make sure that the read is
    // already waiting on an empty ring.
    if (send.wait(kHold)) peer.send(frame(payload));
    peer.wait_closed_by_client(kHold);
  });
  ClientBuilder builder;
  builder.endpoint(kId, server.port());
  ClientHandle client = builder.create();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(wait_connected(client.get(), kId));

  // Long enough that a read woken by the message cannot be confused with one that sat out its
  // deadline: the bound below is half of it, 30 s.
  constexpr std::uint32_t kTimeoutMs = 60000;
  auto read = std::async(std::launch::async, [&] {
    std::uint8_t buffer[8];
    std::uint32_t length = 0;
    const auto begin = Clock::now();
    const z2_ezovev_result result =
        z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, kTimeoutMs);
    const auto waited = Clock::now() - begin;
    // Capped at the buffer's 8 bytes, so a wrong length fails the comparison instead of reading
    // past the array.
    EXPECT_EQ(Bytes(buffer, buffer + std::min<std::uint32_t>(length, 8)), payload);
    return std::make_pair(result, waited);
  });
  // The read must still be waiting: nothing was sent yet.
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
  send.set();
  const auto [result, waited] = finish_within(read, Millis(kTimeoutMs) * 2, "timed read");
  EXPECT_EQ(result, Z2_EZOVEV_OK);
  EXPECT_LT(waited, Millis(kTimeoutMs) / 2) << "the read waited for its deadline";
  EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
}

// A read's time-out, with the name of the case.
struct TimeoutCase {
  const char* name;
  std::uint32_t timeout_ms;
};
void PrintTo(const TimeoutCase& param, std::ostream* os) {
  *os << param.name;
}

class LongWait : public testing::TestWithParam<TimeoutCase> {};

// Waits far longer than the test: the untimed one, and the longest finite one, whose deadline
// must not overflow into the past. Only the stop can end them.
TEST_P(LongWait, EndsWithStoppedWhenAnotherThreadStops) {
  PollingClient client({});
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(wait_connected(client.get(), kId));
  // The read runs on a second thread, since this one has to issue the stop that ends it.
  auto read = std::async(std::launch::async, [&] {
    std::uint8_t buffer[8];
    std::uint32_t length = kUntouched;
    const z2_ezovev_result result =
        z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, GetParam().timeout_ms);
    EXPECT_EQ(length, kUntouched);
    return result;
  });
  // Still pending after 200 ms. A deadline that wrapped around into the past would have ended the
  // read at once with TIMEOUT.
  EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout) << "the read did not wait";
  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  EXPECT_EQ(finish_within(read, kWait, "long read after a stop"), Z2_EZOVEV_STOPPED);
}

// 4294967294 is two below 2 to the 32nd, and in milliseconds comes to about 49.7 days.
INSTANTIATE_TEST_SUITE_P(Timeouts, LongWait,
                         testing::Values(TimeoutCase{"Forever", Z2_EZOVEV_WAIT_FOREVER},
                                         TimeoutCase{"LongestFinite", 4294967294u}),
                         CaseName());

class ReaderTurnWait : public testing::TestWithParam<TimeoutCase> {};

// A timed read beside an untimed one on a silent endpoint: the untimed reader holds the turn
// for as long as nothing arrives, and the timed one must give up at its own deadline, counted
// from its call, with nothing taken. Then a stop ends the untimed one.
TEST_P(ReaderTurnWait, TimedReadKeepsItsDeadlineBesideAnUntimedReader) {
  PollingClient client({});
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(wait_connected(client.get(), kId));
  // Zero means that the reader has not yet published its thread id, so the state is not looked up
  // before then.
  std::atomic<pid_t> tid{0};
  auto forever = std::async(std::launch::async, [&] {
    tid.store(zeva2::test::current_tid());
    std::uint8_t buffer[8];
    std::uint32_t length = kUntouched;
    return z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length,
                          Z2_EZOVEV_WAIT_FOREVER);
  });
  // 'S' is the state of a sleeping thread on Linux. Waiting for it lets the untimed reader go
  // first, so the timed read below meets a turn that is already taken.
  ASSERT_TRUE(eventually(
      [&] { return tid.load() != 0 && zeva2::test::thread_state(tid.load()) == 'S'; }, kWait))
      << "the untimed reader never went to sleep";
  // The stop comes once the timed read is back, or after 5 s if it is not.
  std::atomic<bool> timed_back{false};
  // A safety net on its own thread. If the timed read wrongly queues behind the untimed one, the
  // stop after 5 s frees both, and the test fails on its result or on the 3 s limit instead of
  // hanging.
  auto stopper = std::async(std::launch::async, [&] {
    eventually([&] { return timed_back.load(); }, 5s);
    return z2_ezovev_stop(client.get());
  });

  std::uint8_t buffer[8];
  std::uint32_t length = kUntouched;
  const std::uint32_t timeout_ms = GetParam().timeout_ms;
  const auto begin = Clock::now();
  EXPECT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, timeout_ms),
            Z2_EZOVEV_TIMEOUT);
  const auto waited = Clock::now() - begin;
  // Releases the stopper, so in the good case the stop follows promptly and not after the full 5
  // s.
  timed_back.store(true);
  EXPECT_GE(waited, Millis(timeout_ms));
  EXPECT_LT(waited, 3s) << "the read waited for the other reader, not for its deadline";
  EXPECT_EQ(length, kUntouched);

  EXPECT_EQ(finish_within(stopper, kWait, "stop"), Z2_EZOVEV_OK);
  EXPECT_EQ(finish_within(forever, kWait, "untimed read after the stop"), Z2_EZOVEV_STOPPED);
  EXPECT_EQ(stats_of(client.get(), kId).messages_delivered, 0u);
}

// Timeout 0 is the strictest row: that read must not wait for the turn at all.
INSTANTIATE_TEST_SUITE_P(Timeouts, ReaderTurnWait,
                         testing::Values(TimeoutCase{"NoWait", 0}, TimeoutCase{"Twenty", 20},
                                         TimeoutCase{"TwoHundred", 200}),
                         CaseName());

// Readers take turns on one endpoint: together they get each message exactly once, and each
// reader sees the stream's order.
TEST(Read, TwoReadersShareOneEndpointWithoutDuplicates) {
  constexpr std::size_t kCount = 3000;
  PollingClient client(sequence_frames(kCount, 40));
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  // Shared count of messages taken by both readers; it ends both loops, as neither reader knows
  // beforehand how many it will get.
  std::atomic<std::size_t> total{0};
  // Each reader collects into its own vector, which needs no lock and keeps its own order for the
  // sorting check.
  const auto reader = [&](std::uint32_t timeout_ms) {
    std::vector<std::int64_t> seen;
    const auto until = Clock::now() + 60s;
    // A reader can pass this test just as the other takes the last message. Its read then times
    // out and the loop ends, which is why the timeouts must be finite.
    while (total.load() < kCount && Clock::now() < until) {
      std::uint8_t buffer[64];
      std::uint32_t length = 0;
      const z2_ezovev_result result =
          z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, timeout_ms);
      if (result == Z2_EZOVEV_OK) {
        seen.push_back(sequence_of(buffer, length));
        total.fetch_add(1);
      } else {
        EXPECT_EQ(result, Z2_EZOVEV_TIMEOUT);
      }
    }
    return seen;
  };
  // One reader polls without waiting and the other waits up to 5 ms, so the turn is contested by
  // both kinds of read.
  auto first = std::async(std::launch::async, reader, 0u);
  auto second = std::async(std::launch::async, reader, 5u);
  const std::vector<std::int64_t> a = finish_within(first, 120s, "reader");
  const std::vector<std::int64_t> b = finish_within(second, 120s, "reader");
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
  // The sorting checks accept equal neighbours, so duplicates are found here: 3000 reads in total
  // and 3000 distinct numbers leave no room for a repeat.
  std::set<std::int64_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(a.size() + b.size(), kCount);
  EXPECT_EQ(all.size(), kCount) << "a message was read twice";
  EXPECT_EQ(all.count(-1), 0u) << "a torn payload";
  // Guards the dereferences below. With 3000 distinct whole numbers, a smallest of 0 and a largest
  // of 2999 mean that none is missing.
  if (!all.empty()) {
    EXPECT_EQ(*all.begin(), 0);
    EXPECT_EQ(*all.rbegin(), static_cast<std::int64_t>(kCount) - 1);
  }
  EXPECT_EQ(stats_of(client.get(), kId).messages_delivered, kCount);
}

TEST(Read, MessagesLeftAtAStopStayReadableUntilEmpty) {
  PollingClient client(sequence_frames(3, 24));
  client.start_and_wait_queued(3);
  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  // One timeout for each message: none, endless and 50 ms. With a message queued, all three must
  // deliver it although the client is stopped.
  const std::uint32_t timeouts[] = {0, Z2_EZOVEV_WAIT_FOREVER, 50};
  for (std::int64_t seq = 0; seq < 3; ++seq) {
    std::uint8_t buffer[32];
    std::uint32_t length = 0;
    ASSERT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length,
                             timeouts[static_cast<std::size_t>(seq)]),
              Z2_EZOVEV_OK);
    EXPECT_EQ(sequence_of(buffer, length), seq);
  }
  // Declared outside the lambda, which writes to them through references, and before the future,
  // so they outlive the read.
  std::uint8_t buffer[32];
  std::uint32_t length = 0;
  // The ring is now empty, so even an endless timeout must return. Running it on another thread
  // lets the test put a limit on that wait.
  auto last = std::async(std::launch::async, [&] {
    return z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length,
                          Z2_EZOVEV_WAIT_FOREVER);
  });
  EXPECT_EQ(finish_within(last, kWait, "read of a stopped, empty client"), Z2_EZOVEV_STOPPED);
}

}  // namespace
