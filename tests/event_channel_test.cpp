// SPDX-License-Identifier: Apache-2.0
// The event channel of a real client: order, the 1024-event limit, throwing callbacks, which
// events are queued at all, the drain at stop, and the event thread's start and end.
//
// Each endpoint points at a refusing port and has a reconnect delay of minutes, so after its
// first failed attempt its network thread sleeps and posts nothing: from then on the test owns
// the queue, posting through Client::post_log and post_state from its own threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/handle.hpp"
#include "fixture_server.hpp"
#include "recorder.hpp"
#include "runtime/client.hpp"
#include "sanitizers.hpp"
#include "thread_state.hpp"
#include "zeva2_roz_ovudid.h"

namespace zeva2 {
// Found by argument-dependent lookup when a test parameter is printed.
void PrintTo(ClientEventKind kind, std::ostream* os) {
  *os << (kind == ClientEventKind::Log ? "log" : "state");
}
}  // namespace zeva2

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zeva2::ClientEventKind;
using zeva2::test::thread_count;

constexpr std::size_t kLimit = zeva2::EventChannel::kEventQueueLimit;
// Events the test posts about no endpoint use this id, apart from the network threads' ids.
constexpr std::uint32_t kTestId = 500;
// A state value no endpoint posts; its code carries the test's sequence number.
constexpr std::uint32_t kTestState = 9;
// State events with this value make the state callback throw.
constexpr std::uint32_t kThrowingState = 77;

struct Event {
  ClientEventKind kind;
  std::uint32_t client_id;
  std::uint32_t value;
  std::int32_t code;
  std::string text;
  bool operator==(const Event&) const = default;
};

Event log_event(std::uint32_t id, std::string text) {
  return Event{ClientEventKind::Log, id, Z2_EZOVEV_LOG_INFO, 0, std::move(text)};
}
Event state_event(std::uint32_t id, std::uint32_t state, std::int32_t code) {
  return Event{ClientEventKind::State, id, state, code, {}};
}
Event stopped(std::uint32_t id) {
  return state_event(id, Z2_EZOVEV_STATE_STOPPED, 0);
}

std::string key_of(const Event& e) {
  if (e.kind == ClientEventKind::Log) return "log " + e.text;
  return "state " + std::to_string(e.client_id) + " " + std::to_string(e.value) + " " +
         std::to_string(e.code);
}

void PrintTo(const Event& e, std::ostream* os) {
  *os << key_of(e);
}

void post(zeva2::Client& client, const Event& e) {
  if (e.kind == ClientEventKind::Log) {
    client.events.post_log(e.client_id, e.value, std::string(e.text));
  } else {
    client.events.post_state(e.client_id, e.value, e.code);
  }
}

// Records what the callbacks receive, and can hold a chosen event's callback until released,
// the way an application blocked on a lock would. Log lines that begin with "throw", and state
// events with kThrowingState, make the callback throw after recording.
class Recorder {
 public:
  static void on_log(void* self, std::uint32_t id, std::uint32_t level, const char* text) {
    static_cast<Recorder*>(self)->deliver(Event{ClientEventKind::Log, id, level, 0, text});
    if (std::string_view(text).starts_with("throw")) {
      if (std::string_view(text).ends_with("int")) throw 42;  // not a std::exception
      throw std::runtime_error("log callback failed");
    }
  }
  static void on_state(void* self, std::uint32_t id, std::uint32_t state, std::int32_t code) {
    static_cast<Recorder*>(self)->deliver(Event{ClientEventKind::State, id, state, code, {}});
    if (state == kThrowingState) {
      if (code % 2 != 0) throw 42;
      throw std::runtime_error("state callback failed");
    }
  }

  void hold(const Event& e) {
    recorded_.update([&] { holds_.insert(key_of(e)); });
  }
  bool wait_held(const Event& e, Clock::duration timeout = 30s) {
    return recorded_.wait_until([&](const auto&) { return held_.count(key_of(e)) != 0; }, timeout);
  }
  void release(const Event& e) {
    recorded_.update([&] { released_.insert(key_of(e)); });
  }
  // Lets every held callback go, now and later; needed before a client is stopped.
  void release_all() {
    recorded_.update([&] { open_ = true; });
  }

  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                  Clock::duration timeout = 30s) {
    return recorded_.wait_until(done, timeout);
  }
  bool wait_for(const Event& e, Clock::duration timeout = 30s) {
    return wait_until(
        [&](const std::vector<Event>& all) {
          return std::find(all.begin(), all.end(), e) != all.end();
        },
        timeout);
  }
  std::vector<Event> events() const { return recorded_.all(); }

 private:
  void deliver(Event e) {
    const std::string key = key_of(e);
    // Bounded, so that a failing test cannot hang in its teardown.
    recorded_.add_and_hold(
        std::move(e),
        [&] {
          if (holds_.count(key) == 0) return false;
          held_.insert(key);
          return true;
        },
        [&] { return open_ || released_.count(key) != 0; }, 60s);
  }

  // holds_, held_, released_ and open_ are read and written under recorded_'s lock.
  zeva2::test::Recorder<Event> recorded_;
  std::set<std::string> holds_;
  std::set<std::string> held_;
  std::set<std::string> released_;
  bool open_ = false;
};

struct ClientSetup {
  bool log = true;
  bool state = true;
  std::vector<std::uint32_t> ids = {1};
};

// A created client over real endpoints that refuse every connect.
class TestClient {
 public:
  TestClient(Recorder& recorder, const ClientSetup& setup) : recorder_(recorder), setup_(setup) {
    std::vector<z2_ezovev_endpoint_config> endpoints(setup.ids.size());
    for (std::size_t i = 0; i < setup.ids.size(); ++i) {
      z2_ezovev_endpoint_config_init(&endpoints[i]);
      endpoints[i].client_id = setup.ids[i];
      endpoints[i].host = "127.0.0.1";
      endpoints[i].port = refusing_.port();
    }
    z2_ezovev_config config;
    z2_ezovev_config_init(&config);
    config.endpoints = endpoints.data();
    config.endpoint_count = static_cast<std::uint32_t>(endpoints.size());
    config.queue_capacity_messages = 16;
    config.reconnect_initial_delay_ms = 600000;
    config.reconnect_max_delay_ms = 600000;
    config.log_callback = setup.log ? &Recorder::on_log : nullptr;
    config.state_callback = setup.state ? &Recorder::on_state : nullptr;
    config.user_data = &recorder;
    EXPECT_EQ(z2_ezovev_create(&config, &handle_), Z2_EZOVEV_OK);
  }
  ~TestClient() {
    recorder_.release_all();
    z2_ezovev_destroy(handle_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  z2_ezovev* handle() const { return handle_; }
  zeva2::Client& client() const { return *zeva2::client_of(handle_); }

  // Waits until every endpoint has reported its first failed connect; its network thread then
  // sleeps for minutes. DISCONNECTED is posted before the attempt's last log line.
  bool wait_quiet() {
    for (const std::uint32_t id : setup_.ids) {
      const bool reported = recorder_.wait_until([&](const std::vector<Event>& all) {
        const auto disconnected = std::find_if(all.begin(), all.end(), [&](const Event& e) {
          return e.kind == ClientEventKind::State && e.client_id == id &&
                 e.value == Z2_EZOVEV_STATE_DISCONNECTED;
        });
        const auto failed_line = [&](const Event& e) {
          return e.kind == ClientEventKind::Log && e.client_id == id &&
                 e.text.starts_with("connect failed");
        };
        if (!setup_.state) return std::any_of(all.begin(), all.end(), failed_line);
        if (disconnected == all.end()) return false;
        return !setup_.log || std::any_of(disconnected, all.end(), failed_line);
      });
      if (!reported) return false;
    }
    return true;
  }

 private:
  Recorder& recorder_;
  ClientSetup setup_;
  zeva2::test::RefusingPort refusing_;
  z2_ezovev* handle_ = nullptr;
};

std::vector<Event> with_id(const std::vector<Event>& all, std::uint32_t id) {
  std::vector<Event> out;
  for (const Event& e : all) {
    if (e.client_id == id) out.push_back(e);
  }
  return out;
}

std::uint64_t callback_exceptions(z2_ezovev* handle, std::uint32_t id) {
  z2_ezovev_stats stats;
  z2_ezovev_stats_init(&stats);
  EXPECT_EQ(z2_ezovev_get_stats(handle, id, &stats), Z2_EZOVEV_OK);
  return stats.callback_exceptions;
}

// ---- order ---------------------------------------------------------------------------------

TEST(EventChannel, EachPostingThreadsEventsArriveInOrderAndComplete) {
  constexpr std::uint32_t kThreads = 4;
  constexpr std::int32_t kPerThread = 240;  // all threads together stay under the limit
  constexpr int kRounds = 4;
  static_assert(kThreads * kPerThread < kLimit);
  Recorder recorder;
  TestClient c(recorder, ClientSetup{});
  ASSERT_EQ(z2_ezovev_start(c.handle()), Z2_EZOVEV_OK);
  ASSERT_TRUE(c.wait_quiet());

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Thread t posts about id 100 + t: log lines and state changes alternating, each carrying
    // its sequence number, so that a swap of a line and a state change shows as well.
    std::vector<std::vector<Event>> expected(kThreads);
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      for (std::int32_t seq = 0; seq < kPerThread; ++seq) {
        const std::int32_t n = round * kPerThread + seq;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// GCC 12 at -O3: a -Wrestrict false positive inside std::string's operator+.
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        expected[t].push_back(
            seq % 2 == 0 ? log_event(100 + t, "t" + std::to_string(t) + " #" + std::to_string(n))
                         : state_event(100 + t, kTestState, n));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      }
    }
    std::atomic<std::uint32_t> ready{0};
    std::vector<std::thread> posters;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        // All start together, so that their posts interleave.
        ready.fetch_add(1);
        const Clock::time_point limit = Clock::now() + 10s;
        while (ready.load() < kThreads && Clock::now() < limit) std::this_thread::yield();
        for (const Event& e : expected[t]) post(c.client(), e);
      });
    }
    for (std::thread& poster : posters) poster.join();

    const std::size_t before = static_cast<std::size_t>(round) * kThreads * kPerThread;
    ASSERT_TRUE(recorder.wait_until([&](const std::vector<Event>& all) {
      return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const Event& e) {
               return e.client_id >= 100 && e.client_id < 100 + kThreads;
             })) >= before + kThreads * kPerThread;
    })) << "events were lost although the queue never reached its limit";
    const std::vector<Event> all = recorder.events();
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      std::vector<Event> got = with_id(all, 100 + t);
      got.erase(got.begin(), got.begin() + round * kPerThread);
      EXPECT_EQ(got, expected[t]) << "thread " << t;
    }
  }
}

// ---- the limit -----------------------------------------------------------------------------

struct LimitCase {
  const char* name;
  bool log_callback;
  bool state_callback;
  ClientEventKind counted;  // the kind posted up to the limit
  bool post_other_kind;     // posts of the unconfigured kind between them, which must not count
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class EventLimit : public ::testing::TestWithParam<LimitCase> {};

Event numbered(ClientEventKind kind, std::int32_t n) {
  return kind == ClientEventKind::Log ? log_event(kTestId, "event " + std::to_string(n))
                                      : state_event(kTestId, kTestState, n);
}
Event other(ClientEventKind kind, std::int32_t n) {
  return numbered(kind == ClientEventKind::Log ? ClientEventKind::State : ClientEventKind::Log, n);
}

TEST_P(EventLimit, HoldsExactly1024WhileTheCallbackIsBlockedThenTakesMoreAgain) {
  const LimitCase p = GetParam();
  Recorder recorder;
  TestClient c(recorder, ClientSetup{p.log_callback, p.state_callback, {1}});
  ASSERT_EQ(z2_ezovev_start(c.handle()), Z2_EZOVEV_OK);
  ASSERT_TRUE(c.wait_quiet());
  zeva2::Client& client = c.client();
  const auto post_counted = [&](std::int32_t n) {
    if (p.post_other_kind) {
      post(client, other(p.counted, n));
      post(client, other(p.counted, n + 100000));
    }
    post(client, numbered(p.counted, n));
  };

  // The callback of event -1 blocks, with the queue empty behind it.
  const Event first = numbered(p.counted, -1);
  recorder.hold(first);
  post(client, first);
  ASSERT_TRUE(recorder.wait_held(first));

  for (std::int32_t n = 0; n <= static_cast<std::int32_t>(kLimit); ++n) post_counted(n);
  // Event 0 blocks as well: the thread has then taken exactly one event out of the full queue.
  recorder.hold(numbered(p.counted, 0));
  recorder.release(first);
  ASSERT_TRUE(recorder.wait_held(numbered(p.counted, 0)));
  post_counted(static_cast<std::int32_t>(kLimit) + 1);  // fits again
  post_counted(static_cast<std::int32_t>(kLimit) + 2);  // the queue is full once more
  recorder.release_all();
  // The stop drains the queue, so everything that was accepted has arrived afterwards.
  ASSERT_EQ(z2_ezovev_stop(c.handle()), Z2_EZOVEV_OK);

  std::vector<Event> expected = {first};
  for (std::int32_t n = 0; n < static_cast<std::int32_t>(kLimit); ++n) {
    expected.push_back(numbered(p.counted, n));
  }
  expected.push_back(numbered(p.counted, static_cast<std::int32_t>(kLimit) + 1));
  const std::vector<Event> got = with_id(recorder.events(), kTestId);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EventLimit,
    ::testing::Values(
        LimitCase{"LogLines", true, true, ClientEventKind::Log, false},
        LimitCase{"StateChanges", true, true, ClientEventKind::State, false},
        // Unconfigured kinds are never queued, so they cannot use up the limit.
        LimitCase{"StateOnlyIgnoresLogLines", false, true, ClientEventKind::State, true},
        LimitCase{"LogOnlyIgnoresStateChanges", true, false, ClientEventKind::Log, true}),
    [](const ::testing::TestParamInfo<LimitCase>& param) { return std::string(param.param.name); });

// ---- throwing callbacks --------------------------------------------------------------------

class ThrowingCallback : public ::testing::TestWithParam<ClientEventKind> {};

Event throwing(ClientEventKind kind, std::uint32_t id, std::int32_t n) {
  if (kind == ClientEventKind::State) return state_event(id, kThrowingState, n);
  // Odd ones throw something that is not a std::exception.
  return log_event(id, "throw " + std::to_string(n) + (n % 2 != 0 ? " int" : " std"));
}

TEST_P(ThrowingCallback, EveryEventStillArrivesOnceAndEachThrowCountsForItsEndpoint) {
  const ClientEventKind kind = GetParam();
  Recorder recorder;
  TestClient c(recorder, ClientSetup{true, true, {1, 2}});
  ASSERT_EQ(z2_ezovev_start(c.handle()), Z2_EZOVEV_OK);
  ASSERT_TRUE(c.wait_quiet());
  ASSERT_EQ(callback_exceptions(c.handle(), 1), 0u);
  ASSERT_EQ(callback_exceptions(c.handle(), 2), 0u);

  // Endpoint 1: six throws, each followed by an ordinary event; endpoint 2: ordinary events
  // only; id 999 matches no endpoint, so its throws count nowhere.
  std::vector<Event> posted;
  for (std::int32_t n = 0; n < 6; ++n) {
    posted.push_back(throwing(kind, 1, n));
    posted.push_back(numbered(kind, n));
    posted.push_back(state_event(2, kTestState, n));
    posted.push_back(throwing(kind, 999, n));
  }
  posted.push_back(throwing(kind, 1, 6));  // the last event throws too
  for (const Event& e : posted) post(c.client(), e);
  ASSERT_TRUE(recorder.wait_for(posted.back()));
  // The count of the last throw lands after its callback returned; the stop's drain orders it.
  ASSERT_EQ(z2_ezovev_stop(c.handle()), Z2_EZOVEV_OK);

  std::vector<Event> got;
  for (const Event& e : recorder.events()) {
    if (std::find(posted.begin(), posted.end(), e) != posted.end()) got.push_back(e);
  }
  EXPECT_EQ(got, posted) << "each event must be delivered exactly once, in order";
  EXPECT_EQ(callback_exceptions(c.handle(), 1), 7u);
  EXPECT_EQ(callback_exceptions(c.handle(), 2), 0u);
  char text[8];
  EXPECT_EQ(z2_ezovev_copy_last_error(c.handle(), text, sizeof text), 1u)
      << "a throwing event callback sets no last-error text";
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ThrowingCallback,
                         ::testing::Values(ClientEventKind::Log, ClientEventKind::State),
                         [](const ::testing::TestParamInfo<ClientEventKind>& param) {
                           return std::string(param.param == ClientEventKind::Log ? "Log"
                                                                                  : "State");
                         });

// ---- which threads run ---------------------------------------------------------------------

struct ThreadCase {
  const char* name;
  bool log_callback;
  bool state_callback;
  std::size_t event_threads;
};

void PrintTo(const ThreadCase& c, std::ostream* os) {
  *os << c.name;
}

class EventThread : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(EventThread, RunsOnlyWithALogOrStateCallback) {
  const ThreadCase p = GetParam();
  // Any helper thread the runtime starts with the first thread of the process exists now.
  std::thread([] {}).join();
  Recorder recorder;
  TestClient c(recorder, ClientSetup{p.log_callback, p.state_callback, {1, 2}});
  const std::size_t before = thread_count();
  ASSERT_GT(before, 0u) << "/proc/self/task is not readable";
  ASSERT_EQ(z2_ezovev_start(c.handle()), Z2_EZOVEV_OK);
  // Two network threads, plus the event thread when there is someone to call.
  EXPECT_EQ(thread_count(), before + 2 + p.event_threads);

  // Without the matching callback, posts are dropped before the queue: nothing arrives, and
  // nothing is left for the stop to drain.
  for (std::int32_t n = 0; n < 2000; ++n) {
    c.client().events.post_log(kTestId, Z2_EZOVEV_LOG_INFO, "event " + std::to_string(n));
    c.client().events.post_state(kTestId, kTestState, n);
  }
  ASSERT_EQ(z2_ezovev_stop(c.handle()), Z2_EZOVEV_OK);
  for (const Event& e : with_id(recorder.events(), kTestId)) {
    EXPECT_TRUE(e.kind == ClientEventKind::Log ? p.log_callback : p.state_callback)
        << "delivered without its callback: " << key_of(e);
  }
  const Clock::time_point limit = Clock::now() + 10s;
  while (thread_count() != before && Clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(thread_count(), before) << "the stop left a thread running";
}

INSTANTIATE_TEST_SUITE_P(Callbacks, EventThread,
                         ::testing::Values(ThreadCase{"Neither", false, false, 0},
                                           ThreadCase{"LogOnly", true, false, 1},
                                           ThreadCase{"StateOnly", false, true, 1},
                                           ThreadCase{"Both", true, true, 1}),
                         [](const ::testing::TestParamInfo<ThreadCase>& param) {
                           return std::string(param.param.name);
                         });

// ---- the drain at stop ---------------------------------------------------------------------

struct DrainCase {
  const char* name;
  bool log_callback;
  // Posted behind the held event; beyond the limit the rest is dropped, never a STOPPED.
  std::int32_t pending;
};

void PrintTo(const DrainCase& c, std::ostream* os) {
  *os << c.name;
}

class StopDrain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(StopDrain, DeliversEverythingQueuedThenOneStoppedPerEndpointInOrder) {
  const DrainCase p = GetParam();
  const std::vector<std::uint32_t> ids = {7, 3, 5};  // configuration order, not sorted
  std::thread([] {}).join();
  Recorder recorder;
  TestClient c(recorder, ClientSetup{p.log_callback, true, ids});
  const std::size_t before = thread_count();
  ASSERT_EQ(z2_ezovev_start(c.handle()), Z2_EZOVEV_OK);
  ASSERT_TRUE(c.wait_quiet());

  const Event first = state_event(kTestId, kTestState, -1);
  recorder.hold(first);
  post(c.client(), first);
  ASSERT_TRUE(recorder.wait_held(first));
  std::vector<Event> expected;
  for (std::int32_t n = 0; n < p.pending; ++n) {
    const Event e = n % 2 == 0 ? log_event(kTestId, "pending " + std::to_string(n))
                               : state_event(kTestId, kTestState, n);
    post(c.client(), e);
    const bool queued = e.kind == ClientEventKind::State || p.log_callback;
    if (queued && expected.size() < kLimit) expected.push_back(e);
  }

  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    EXPECT_EQ(z2_ezovev_stop(c.handle()), Z2_EZOVEV_OK);
    stop_returned.store(true);
  });
  // Once the network threads are joined only the held event thread is left, and the stop must
  // wait for it to drain the queue.
  const Clock::time_point limit = Clock::now() + 10s;
  // Judged on the sample that ended the wait.
  std::size_t seen = thread_count();
  while (seen > before + 2 && Clock::now() < limit) {
    std::this_thread::yield();
    seen = thread_count();
  }
  EXPECT_EQ(seen, before + 2) << "the stopper and the held event thread";
  EXPECT_FALSE(stop_returned.load()) << "the stop returned before the queue was drained";
  recorder.release_all();
  stopper.join();

  const std::vector<Event> all = recorder.events();
  const auto start = std::find(all.begin(), all.end(), first);
  ASSERT_NE(start, all.end());
  const std::vector<Event> after(start + 1, all.end());
  ASSERT_GE(after.size(), expected.size() + ids.size());
  EXPECT_EQ(std::vector<Event>(after.begin(),
                               after.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  // The network threads may post while they end; then come the STOPPED events, last.
  const std::vector<Event> tail(after.end() - static_cast<std::ptrdiff_t>(ids.size()), after.end());
  EXPECT_EQ(tail, (std::vector<Event>{stopped(7), stopped(3), stopped(5)}));
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const Event& e) {
                            return e.kind == ClientEventKind::State &&
                                   e.value == Z2_EZOVEV_STATE_STOPPED;
                          }),
            3);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, StopDrain,
                         ::testing::Values(DrainCase{"Both", true, 500},
                                           DrainCase{"StateOnly", false, 500},
                                           DrainCase{"BothPastTheLimit", true, 3000},
                                           DrainCase{"StateOnlyPastTheLimit", false, 3000}),
                         [](const ::testing::TestParamInfo<DrainCase>& param) {
                           return std::string(param.param.name);
                         });

// ---- many starts and stops -----------------------------------------------------------------

// A stop whose wake-up of the event thread got lost would join it forever. The cycles run on
// a helper thread so that a hang becomes a failure here instead of a stuck test binary.
TEST(EventChannel, ThousandsOfStartStopCyclesEndEveryEventThread) {
#if defined(Z2_TEST_TSAN)
  constexpr std::uint64_t kCycles = 2000;
#elif defined(Z2_TEST_ASAN)
  constexpr std::uint64_t kCycles = 3000;
#else
  constexpr std::uint64_t kCycles = 5000;
#endif
  constexpr auto kStall = 20s;  // one start and stop taking this long is a hang
  struct Shared {
    Recorder recorder;
    std::unique_ptr<TestClient> client;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t cycles = 0;
    std::uint64_t posted = 0;
    bool done = false;
    std::string failure;
  };
  auto shared = std::make_shared<Shared>();
  shared->client = std::make_unique<TestClient>(shared->recorder, ClientSetup{true, true, {1}});

  std::thread runner([shared] {
    // Fewer cycles on a slow machine, never a long run.
    const Clock::time_point end = Clock::now() + 40s;
    std::uint64_t cycle = 0;
    for (; cycle < kCycles && Clock::now() < end; ++cycle) {
      if (z2_ezovev_start(shared->client->handle()) != Z2_EZOVEV_OK) {
        shared->failure = "start failed in cycle " + std::to_string(cycle);
        break;
      }
      // Mostly an immediate stop, racing the new thread's first wait; sometimes with events
      // in flight.
      if (cycle % 4 == 1) {
        for (int n = 0; n < 3; ++n) {
          shared->client->client().events.post_log(kTestId, Z2_EZOVEV_LOG_INFO, "cycle event");
          ++shared->posted;
        }
      }
      if (z2_ezovev_stop(shared->client->handle()) != Z2_EZOVEV_OK) {
        shared->failure = "stop failed in cycle " + std::to_string(cycle);
        break;
      }
      const std::lock_guard lock(shared->mutex);
      shared->cycles = cycle + 1;
      shared->changed.notify_all();
    }
    const std::lock_guard lock(shared->mutex);
    shared->done = true;
    shared->changed.notify_all();
  });

  std::uint64_t cycles = 0;
  {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      const std::uint64_t seen = shared->cycles;
      if (!shared->changed.wait_for(lock, kStall,
                                    [&] { return shared->done || shared->cycles != seen; })) {
        break;
      }
      if (shared->done) break;
    }
    cycles = shared->cycles;
    if (!shared->done) {
      lock.unlock();
      // The runner is stuck inside a stop; it keeps the shared state alive, and the process
      // ends around it.
      runner.detach();
      FAIL() << "start/stop cycle " << cycles + 1 << " did not finish within " << kStall.count()
             << " s: the stop is waiting for an event thread that missed its wake-up";
    }
  }
  runner.join();
  EXPECT_EQ(shared->failure, "");
  RecordProperty("cycles", std::to_string(cycles));
  EXPECT_GE(cycles, 100u) << "too few cycles to mean anything";

  // Every stop drained its queue: one STOPPED per cycle and every posted line arrived.
  const std::vector<Event> all = shared->recorder.events();
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(all.begin(), all.end(), stopped(1))), cycles);
  EXPECT_EQ(static_cast<std::uint64_t>(
                std::count(all.begin(), all.end(), log_event(kTestId, "cycle event"))),
            shared->posted);
}

}  // namespace
