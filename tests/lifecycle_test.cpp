// SPDX-License-Identifier: Apache-2.0
// Starting, stopping, restarting and destroying clients through the C interface: the threads a
// start launches, what a stop delivers and waits for, calls made from the client's own
// callbacks, concurrent stops, a refused thread, and restarts racing readers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "sanitizers.hpp"
#include "thread_state.hpp"

namespace {

using namespace e2e;
using zeva2::test::RefusingPort;
using zeva2::test::sequence_frames;
using zeva2::test::thread_count;

ClientBuilder& record_events(ClientBuilder& builder, Recorder& recorder) {
  builder.user_data(&recorder);
  builder.config.log_callback = &Recorder::on_log;
  builder.config.state_callback = &Recorder::on_state;
  return builder;
}

TEST(Lifecycle, StopOutsideARunDoesNothing) {
  FixtureServer server;
  Recorder recorder;
  ClientBuilder builder;
  record_events(builder.endpoint(1, server.port()), recorder);
  z2_ezovev* handle = builder.create().release();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(z2_ezovev_stop(handle), Z2_EZOVEV_OK);
  EXPECT_EQ(z2_ezovev_stop(handle), Z2_EZOVEV_OK);
  ASSERT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK);
  // Destroyed: no callback can come later, so an empty record is final.
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(server.connection_count(), 0u);

  // After a run, a second stop neither blocks nor posts another STOPPED.
  ClientHandle client = builder.create();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(recorder.wait_state(1, Z2_EZOVEV_STATE_CONNECTED));
  EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  const std::size_t after_first_stop = recorder.events().size();
  EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  client.reset();
  EXPECT_EQ(recorder.events().size(), after_first_stop);
  EXPECT_EQ(Recorder::count(recorder.events(), 1, Z2_EZOVEV_STATE_STOPPED), 1u);
}

TEST(Lifecycle, StartWhileRunningIsRefusedAndChangesNothing) {
  FixtureServer server;
  Recorder recorder;
  ClientBuilder builder;
  record_events(builder.endpoint(5, server.port()), recorder);
  ClientHandle client = builder.create();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  EXPECT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_INVALID_STATE);
  ASSERT_TRUE(recorder.wait_state(5, Z2_EZOVEV_STATE_CONNECTED));
  EXPECT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_INVALID_STATE);
  EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);

  // A refused start launched no second network thread and reset nothing.
  const std::vector<Event> events = recorder.events();
  EXPECT_EQ(Recorder::count(events, 5, Z2_EZOVEV_STATE_CONNECTING), 1u);
  EXPECT_EQ(Recorder::count(events, 5, Z2_EZOVEV_STATE_STOPPED), 1u);
  // The server may accept a connection only after the client saw it complete.
  EXPECT_TRUE(server.wait_for_connections(1, kWait));
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(stats_of(client.get(), 5).connect_attempts, 1u);
  EXPECT_EQ(last_error(client.get()), "");
}

struct ThreadCase {
  const char* name;
  bool message_callback;
  bool log_callback;
  bool state_callback;
  std::size_t threads_per_endpoint;
  std::size_t threads_per_client;
};
// Test names and failure output show the case by its name.
void PrintTo(const ThreadCase& param, std::ostream* os) {
  *os << param.name;
}

class LaunchedThreads : public testing::TestWithParam<ThreadCase> {};

// Refused connects keep the endpoints cycling without a server thread in the process, so the
// process's thread count changes only by the client's own threads.
TEST_P(LaunchedThreads, StartLaunchesExactlyTheConfiguredThreadsAndStopJoinsThem) {
  const ThreadCase& param = GetParam();
  RefusingPort refusing;
  Recorder recorder;
  ClientBuilder builder;
  builder.endpoint(1, refusing.port()).endpoint(2, refusing.port()).user_data(&recorder);
  if (param.message_callback) builder.config.message_callback = &Recorder::on_message;
  if (param.log_callback) builder.config.log_callback = &Recorder::on_log;
  if (param.state_callback) builder.config.state_callback = &Recorder::on_state;
  ClientHandle client = builder.create();

  // ThreadSanitizer starts a thread of its own with the process's first new thread: let it
  // appear before counting.
  std::thread([] {}).join();
  const std::size_t before = thread_count();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  EXPECT_EQ(thread_count(), before + 2 * param.threads_per_endpoint + param.threads_per_client);
  ASSERT_TRUE(eventually([&] { return stats_of(client.get(), 2).connect_attempts >= 2; }));
  EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  // A joined thread may linger in /proc for a moment after its join returned.
  EXPECT_TRUE(eventually([&] { return thread_count() == before; }))
      << thread_count() - before << " threads left after the stop";
}

INSTANTIATE_TEST_SUITE_P(Callbacks, LaunchedThreads,
                         testing::Values(ThreadCase{"None", false, false, false, 1, 0},
                                         ThreadCase{"StateOnly", false, false, true, 1, 1},
                                         ThreadCase{"LogOnly", false, true, false, 1, 1},
                                         ThreadCase{"MessageOnly", true, false, false, 2, 0},
                                         ThreadCase{"All", true, true, true, 2, 1}),
                         CaseName());

TEST(Lifecycle, RestartDropsLeftoversDiscardsOldEventsAndKeepsCounting) {
  constexpr std::uint32_t kId = 8;
  Signal send_second;
  FixtureServer server([&](Peer& peer) {
    expect_token(peer, token_for(kId));
    if (peer.index() == 0) {
      peer.send(sequence_frames(3, 8, 0));
    } else if (send_second.wait(kHold)) {
      peer.send(sequence_frames(1, 8, 100));
    }
    peer.wait_closed_by_client(kHold);
  });
  Recorder recorder;
  ClientBuilder builder;
  builder.endpoint(kId, server.port()).user_data(&recorder);
  builder.config.state_callback = &Recorder::on_state;
  ClientHandle client = builder.create();

  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(eventually([&] { return stats_of(client.get(), kId).queue_depth == 3; }));
  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  const std::vector<Event> first_run = recorder.events();
  ASSERT_FALSE(first_run.empty());
  EXPECT_EQ(first_run.back().value, Z2_EZOVEV_STATE_STOPPED) << "STOPPED is not the last event";
  z2_ezovev_stats stats = stats_of(client.get(), kId);
  EXPECT_EQ(stats.queue_depth, 3u) << "a stop must keep queued messages";
  EXPECT_EQ(stats.messages_dropped, 0u);

  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  stats = stats_of(client.get(), kId);
  EXPECT_EQ(stats.messages_dropped, 3u);
  EXPECT_EQ(stats.queue_depth, 0u);
  EXPECT_EQ(stats.messages_received, 3u) << "counters must survive the restart";
  ASSERT_TRUE(server.wait_for_connections(2, kWait));
  send_second.set();

  std::uint8_t buffer[64];
  std::uint32_t length = 0;
  ASSERT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 10000), Z2_EZOVEV_OK);
  EXPECT_EQ(sequence_of(buffer, length), 100) << "a leftover of the first run was read";
  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);

  stats = stats_of(client.get(), kId);
  EXPECT_EQ(stats.connect_attempts, 2u);
  EXPECT_EQ(stats.reconnect_attempts, 1u);
  EXPECT_EQ(stats.messages_received, 4u);
  EXPECT_EQ(stats.messages_delivered, 1u);

  // The second run's events begin with its own CONNECTING, and hold one STOPPED, at the end.
  const std::vector<Event> all = recorder.events();
  ASSERT_GT(all.size(), first_run.size());
  const std::vector<Event> second_run(all.begin() + static_cast<std::ptrdiff_t>(first_run.size()),
                                      all.end());
  EXPECT_EQ(second_run.front().value, Z2_EZOVEV_STATE_CONNECTING);
  EXPECT_EQ(Recorder::count(second_run, kId, Z2_EZOVEV_STATE_STOPPED), 1u);
  EXPECT_EQ(second_run.back().value, Z2_EZOVEV_STATE_STOPPED);
}

// Which callback makes the calls back into its own client, and on which event.
enum class Trigger { Message, Log, State, StoppedDuringStop };

struct ReentryCase {
  const char* name;
  Trigger trigger;
};
void PrintTo(const ReentryCase& param, std::ostream* os) {
  *os << param.name;
}

struct Reentry {
  Trigger trigger;
  z2_ezovev* handle = nullptr;
  Recorder recorder;
  std::atomic<bool> done{false};
  z2_ezovev_result stop_result = 99;
  z2_ezovev_result destroy_result = 99;
  z2_ezovev_result start_result = 99;

  void call_back_once() {
    if (done.load()) return;
    stop_result = z2_ezovev_stop(handle);
    destroy_result = z2_ezovev_destroy(handle);
    start_result = z2_ezovev_start(handle);
    done.store(true);
  }
  static void on_message(void* user, std::uint32_t client_id, const std::uint8_t* data,
                         std::uint32_t length) {
    auto& self = *static_cast<Reentry*>(user);
    if (self.trigger == Trigger::Message) self.call_back_once();
    self.recorder.add_message(client_id, data, length);
  }
  static void on_log(void* user, std::uint32_t client_id, std::uint32_t level, const char* text) {
    auto& self = *static_cast<Reentry*>(user);
    if (self.trigger == Trigger::Log) self.call_back_once();
    Recorder::on_log(&self.recorder, client_id, level, text);
  }
  static void on_state(void* user, std::uint32_t client_id, std::uint32_t state,
                       std::int32_t code) {
    auto& self = *static_cast<Reentry*>(user);
    if (self.trigger == Trigger::State ||
        (self.trigger == Trigger::StoppedDuringStop && state == Z2_EZOVEV_STATE_STOPPED)) {
      self.call_back_once();
    }
    Recorder::on_state(&self.recorder, client_id, state, code);
  }
};

class ReentrantCall : public testing::TestWithParam<ReentryCase> {};

TEST_P(ReentrantCall, IsRefusedAndTheClientCarriesOn) {
  constexpr std::uint32_t kId = 12;
  const Trigger trigger = GetParam().trigger;
  FixtureServer server(send_then_hold(token_for(kId), sequence_frames(2, 8)));
  Reentry reentry;
  reentry.trigger = trigger;
  ClientBuilder builder;
  builder.endpoint(kId, server.port()).user_data(&reentry);
  builder.config.log_callback = &Reentry::on_log;
  builder.config.state_callback = &Reentry::on_state;
  if (trigger == Trigger::Message) builder.config.message_callback = &Reentry::on_message;
  ClientHandle client = builder.create();
  reentry.handle = client.get();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);

  if (trigger == Trigger::StoppedDuringStop) {
    ASSERT_TRUE(wait_connected(client.get(), kId));
    // A refused call must return at once, or this stop would wait for its own event thread.
    auto stopping = std::async(std::launch::async, [&] { return z2_ezovev_stop(client.get()); });
    EXPECT_EQ(finish_within(stopping, kWait * 2, "stop with a reentrant STOPPED callback"),
              Z2_EZOVEV_OK);
  }
  ASSERT_TRUE(eventually([&] { return reentry.done.load(); }));
  EXPECT_EQ(reentry.stop_result, Z2_EZOVEV_REENTRANT_CALL);
  EXPECT_EQ(reentry.destroy_result, Z2_EZOVEV_REENTRANT_CALL);
  EXPECT_EQ(reentry.start_result, Z2_EZOVEV_INVALID_STATE);
  EXPECT_EQ(last_error(client.get()), "") << "a refused call must leave no last error";

  if (trigger == Trigger::StoppedDuringStop) {
    // The handle survived the refused destroy: the client starts again and receives.
    ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
    ASSERT_TRUE(server.wait_for_connections(2, kWait));
  }
  // Still running: both messages of the stream arrive after the refused calls.
  if (trigger == Trigger::Message) {
    EXPECT_TRUE(reentry.recorder.wait_messages(2));
  } else {
    for (std::int64_t seq = 0; seq < 2; ++seq) {
      std::uint8_t buffer[16];
      std::uint32_t length = 0;
      ASSERT_EQ(z2_ezovev_read(client.get(), kId, buffer, sizeof buffer, &length, 10000),
                Z2_EZOVEV_OK);
      EXPECT_EQ(sequence_of(buffer, length), seq);
    }
  }
  EXPECT_EQ(stats_of(client.get(), kId).connected, 1u);
  EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  EXPECT_EQ(z2_ezovev_destroy(client.release()), Z2_EZOVEV_OK);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ReentrantCall,
                         testing::Values(ReentryCase{"FromMessageCallback", Trigger::Message},
                                         ReentryCase{"FromLogCallback", Trigger::Log},
                                         ReentryCase{"FromStateCallback", Trigger::State},
                                         ReentryCase{"FromStoppedDuringStop",
                                                     Trigger::StoppedDuringStop}),
                         CaseName());

// The STOPPED callbacks hold the event thread, and with it the first stop, until both stopping
// threads have made their call, so the two stops overlap.
struct TwoStops {
  std::atomic<int> calling{0};
  std::atomic<int> stopped_returned{0};
  Recorder recorder;

  static void on_state(void* user, std::uint32_t client_id, std::uint32_t state,
                       std::int32_t code) {
    auto& self = *static_cast<TwoStops*>(user);
    Recorder::on_state(&self.recorder, client_id, state, code);
    if (state != Z2_EZOVEV_STATE_STOPPED) return;
    eventually([&] { return self.calling.load() == 2; });
    self.stopped_returned.fetch_add(1);
  }
};

TEST(Lifecycle, TwoConcurrentStopsBothReturnAfterEveryThreadEnded) {
  FixtureServer server;
  TwoStops context;
  ClientBuilder builder;
  builder.endpoint(1, server.port()).endpoint(2, server.port()).user_data(&context);
  builder.config.state_callback = &TwoStops::on_state;
  ClientHandle client = builder.create();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(context.recorder.wait_state(1, Z2_EZOVEV_STATE_CONNECTED));
  ASSERT_TRUE(context.recorder.wait_state(2, Z2_EZOVEV_STATE_CONNECTED));
  ASSERT_TRUE(server.wait_for_connections(2, kWait));

  struct Outcome {
    z2_ezovev_result result;
    int stopped_callbacks_finished;
  };
  std::latch go(2);
  const auto stopper = [&] {
    go.arrive_and_wait();
    context.calling.fetch_add(1);
    const z2_ezovev_result result = z2_ezovev_stop(client.get());
    return Outcome{result, context.stopped_returned.load()};
  };
  auto first = std::async(std::launch::async, stopper);
  auto second = std::async(std::launch::async, stopper);
  for (auto* stop : {&first, &second}) {
    const Outcome outcome = finish_within(*stop, kWait * 3, "concurrent stop");
    EXPECT_EQ(outcome.result, Z2_EZOVEV_OK);
    EXPECT_EQ(outcome.stopped_callbacks_finished, 2) << "a stop returned before the event thread";
  }
}

TEST(Lifecycle, StopDeliversOneStoppedPerEndpointInConfigurationOrderLast) {
  const std::uint32_t ids[] = {30, 10, 20};
  FixtureServer server;
  Recorder recorder;
  ClientBuilder builder;
  for (const std::uint32_t id : ids) builder.endpoint(id, server.port());
  builder.user_data(&recorder);
  builder.config.state_callback = &Recorder::on_state;
  ClientHandle client = builder.create();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  for (const std::uint32_t id : ids)
    ASSERT_TRUE(recorder.wait_state(id, Z2_EZOVEV_STATE_CONNECTED));
  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);

  // Everything is delivered by the time the stop returns.
  const std::vector<Event> events = recorder.events();
  ASSERT_GE(events.size(), 3u);
  for (const Event& event : events) {
    EXPECT_EQ(event.kind, Event::State) << "a log line without a log callback";
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const Event& event = events[events.size() - 3 + i];
    EXPECT_EQ(event.client_id, ids[i]);
    EXPECT_EQ(event.value, Z2_EZOVEV_STATE_STOPPED);
    EXPECT_EQ(event.code, 0);
  }
  for (const std::uint32_t id : ids) {
    EXPECT_EQ(Recorder::count(events, id, Z2_EZOVEV_STATE_STOPPED), 1u) << "client " << id;
  }
}

// Counts deliveries that happen after the destroy returned.
struct AfterDestroy {
  std::atomic<bool> destroyed{false};
  std::atomic<int> late_calls{0};
  std::atomic<int> calls{0};
  static void on_message(void* user, std::uint32_t, const std::uint8_t*, std::uint32_t) {
    auto& self = *static_cast<AfterDestroy*>(user);
    self.calls.fetch_add(1);
    if (self.destroyed.load()) self.late_calls.fetch_add(1);
  }
  static void on_state(void* user, std::uint32_t, std::uint32_t, std::int32_t) {
    on_message(user, 0, nullptr, 0);
  }
};

TEST(Lifecycle, DestroyStopsARunningClient) {
  constexpr std::uint32_t kId = 2;
  FixtureServer server([](Peer& peer) {
    expect_token(peer, token_for(kId));
    // Streams until the client goes away; the failing send then ends the handler.
    try {
      for (std::uint64_t seq = 0; seq < 100000; seq += 50) {
        peer.send(sequence_frames(50, 32, seq));
        peer.pause(1ms);
      }
    } catch (const std::system_error&) {
    }
    peer.wait_closed_by_client(kHold);
  });
  AfterDestroy context;
  ClientBuilder builder;
  builder.endpoint(kId, server.port()).user_data(&context);
  builder.config.message_callback = &AfterDestroy::on_message;
  builder.config.state_callback = &AfterDestroy::on_state;
  z2_ezovev* handle = builder.create().release();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(z2_ezovev_start(handle), Z2_EZOVEV_OK);
  ASSERT_TRUE(eventually([&] { return context.calls.load() > 100; }));
  ASSERT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK);
  context.destroyed.store(true);
  EXPECT_TRUE(server.wait_for_handlers_done(1, kWait)) << "the connection outlived the destroy";
  EXPECT_EQ(context.late_calls.load(), 0);
}

#ifndef Z2_TEST_SANITIZED
// The refusal runs in a freshly executed copy of this binary, picked out by these variables: a
// forked child would inherit the thread stacks that earlier tests left in the C library's cache,
// and a cached stack needs no new mapping, so the address-space cap would not refuse it.
constexpr const char* kChildRoleVariable = "Z2_E2E_REFUSED_THREAD_PORT";
constexpr const char* kChildTestName = "Lifecycle.RefusedThreadFailsTheStartAndALaterStartSucceeds";

enum ChildExit : int {
  kChildOk = 0,
  kChildCannotLimit = 10,  // RLIMIT_AS is not enforced here, or a thread still starts under it
  kChildCreateFailed = 11,
  kChildWrongStartResult = 12,
  kChildWrongLastError = 13,
  kChildRestartFailed = 14,
  kChildStopFailed = 15,
  kChildExecFailed = 16,
};

std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

bool thread_can_start() {
  try {
    std::thread([] {}).join();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Caps the address space a few MiB above what is mapped: small allocations still succeed, but
// no 8 MiB thread stack fits. The probe thread confirms that before the client tries.
int refused_thread_child(std::uint16_t port) {
  ClientBuilder builder;
  builder.endpoint(1, port);
  builder.config.queue_capacity_messages = 1;
  builder.config.receive_chunk_bytes = 4096;
  z2_ezovev* handle = nullptr;
  if (builder.try_create(&handle) != Z2_EZOVEV_OK) return kChildCreateFailed;

  rlimit original{};
  if (getrlimit(RLIMIT_AS, &original) != 0) return kChildCannotLimit;
  rlimit capped = original;
  capped.rlim_cur = address_space_bytes() + 4 * 1024 * 1024;
  if (setrlimit(RLIMIT_AS, &capped) != 0 || thread_can_start()) return kChildCannotLimit;

  const z2_ezovev_result refused = z2_ezovev_start(handle);
  const std::string error = last_error(handle);
  if (setrlimit(RLIMIT_AS, &original) != 0) return kChildCannotLimit;
  if (refused != Z2_EZOVEV_SYSTEM_ERROR) {
    std::fprintf(stderr, "start gave %d\n", refused);
    return kChildWrongStartResult;
  }
  if (error.rfind("thread startup failed: ", 0) != 0) {
    std::fprintf(stderr, "last error: %s\n", error.c_str());
    return kChildWrongLastError;
  }
  if (z2_ezovev_start(handle) != Z2_EZOVEV_OK) return kChildRestartFailed;
  if (z2_ezovev_stop(handle) != Z2_EZOVEV_OK) return kChildStopFailed;
  if (z2_ezovev_destroy(handle) != Z2_EZOVEV_OK) return kChildStopFailed;
  return kChildOk;
}
#endif

TEST(Lifecycle, RefusedThreadFailsTheStartAndALaterStartSucceeds) {
#ifdef Z2_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers reserve far more address space than an address-space cap allows";
#else
  if (const char* port = std::getenv(kChildRoleVariable)) {
    std::fflush(nullptr);
    _exit(refused_thread_child(static_cast<std::uint16_t>(std::stoul(port))));
  }
  RefusingPort refusing;
  const std::string port = std::to_string(refusing.port());
  const std::string filter = std::string("--gtest_filter=") + kChildTestName;
  const pid_t child = fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    setenv(kChildRoleVariable, port.c_str(), 1);
    char* const argv[] = {const_cast<char*>("lifecycle_test"), const_cast<char*>(filter.c_str()),
                          nullptr};
    execv("/proc/self/exe", argv);
    _exit(kChildExecFailed);
  }

  int status = 0;
  const bool ended =
      eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, kWait * 2);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child hung";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  if (WEXITSTATUS(status) == kChildCannotLimit) {
    GTEST_SKIP() << "no address-space cap here refuses a thread while leaving memory usable";
  }
  EXPECT_EQ(WEXITSTATUS(status), kChildOk);
#endif
}

// Restarts race readers of every timeout kind while a server streams sequence-numbered frames.
// A reader must never see a slot that a start's ring reset handed back to the producer, so every
// message read is an intact frame of the stream and each reader's numbers only increase. And a
// start that sets the run flag just after an untimed read saw it cleared must not turn that
// read's STOPPED into a TIMEOUT.
TEST(Lifecycle, RestartsRacingReadersNeverYieldStaleOrTornMessages) {
  constexpr std::uint32_t kId = 9;
  constexpr std::uint64_t kPerConnection = 1000000;  // sequence space of one connection
  FixtureServer server([](Peer& peer) {
    expect_token(peer, token_for(kId));
    const std::uint64_t base = peer.index() * kPerConnection;
    try {
      for (std::uint64_t seq = 0; seq < 20000; seq += 20) {
        peer.send(sequence_frames(20, 64, base + seq));
        peer.pause(1ms);
      }
    } catch (const std::system_error&) {
      return;  // the client stopped
    }
    peer.wait_closed_by_client(kHold);
  });
  ClientBuilder builder;
  builder.endpoint(kId, server.port());
  builder.config.queue_capacity_messages = 64;
  builder.config.queue_full_policy = Z2_EZOVEV_QUEUE_FULL_DROP;
  ClientHandle client = builder.create();
  z2_ezovev* handle = client.get();

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  // Each reader cycles through its own list of timeouts.
  const auto reader = [&](std::vector<std::uint32_t> timeouts) {
    std::string failure;
    std::int64_t last = -1;
    std::uint8_t buffer[1000];
    for (std::size_t i = 0; !done.load() && failure.empty(); ++i) {
      const std::uint32_t timeout = timeouts[i % timeouts.size()];
      std::uint32_t length = 0;
      const z2_ezovev_result result =
          z2_ezovev_read(handle, kId, buffer, sizeof buffer, &length, timeout);
      if (result == Z2_EZOVEV_OK) {
        reads.fetch_add(1);
        const std::int64_t seq = sequence_of(buffer, length);
        if (seq < 0) failure = "a torn or foreign payload of " + std::to_string(length) + " bytes";
        if (seq >= 0 && seq <= last) {
          failure = std::to_string(seq) + " read after " + std::to_string(last);
        }
        last = seq;
      } else if (result == Z2_EZOVEV_STOPPED) {
        std::this_thread::yield();
      } else if (result != Z2_EZOVEV_TIMEOUT || timeout == Z2_EZOVEV_WAIT_FOREVER) {
        failure = "read with timeout " + std::to_string(timeout) + " gave " +
                  z2_ezovev_result_string(result);
      }
    }
    return failure;
  };
  const auto stats_poller = [&] {
    std::string failure;
    while (!done.load() && failure.empty()) {
      const z2_ezovev_stats stats = stats_of(handle, kId);
      if (stats.queue_depth > stats.queue_capacity) failure = "depth above capacity";
      std::this_thread::yield();
    }
    return failure;
  };
  constexpr std::uint32_t kForever = Z2_EZOVEV_WAIT_FOREVER;
  auto reader_a =
      std::async(std::launch::async, reader, std::vector<std::uint32_t>{0, 1, 7, kForever});
  auto reader_b = std::async(std::launch::async, reader, std::vector<std::uint32_t>{kForever, 3});
  auto reader_c = std::async(std::launch::async, reader, std::vector<std::uint32_t>{kForever});
  auto poller = std::async(std::launch::async, stats_poller);

  const auto until = Clock::now() + 8s;
  int cycles = 0;
  for (; cycles < 300 && Clock::now() < until; ++cycles) {
    const z2_ezovev_result started = z2_ezovev_start(handle);
    EXPECT_EQ(started, Z2_EZOVEV_OK);
    if (started != Z2_EZOVEV_OK) break;  // the readers must still be released below
    // Most runs stop at once, so that starts meet readers often; some run long enough for
    // messages to flow.
    if (cycles % 8 == 7) {
      const std::uint64_t before = reads.load();
      eventually([&] { return reads.load() > before + 20; }, 2s);
    }
    EXPECT_EQ(z2_ezovev_stop(handle), Z2_EZOVEV_OK);
  }
  done.store(true);
  EXPECT_EQ(finish_within(reader_a, kWait * 2, "reader"), "");
  EXPECT_EQ(finish_within(reader_b, kWait * 2, "reader"), "");
  EXPECT_EQ(finish_within(reader_c, kWait * 2, "reader"), "");
  EXPECT_EQ(finish_within(poller, kWait * 2, "stats poller"), "");
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(stats_of(handle, kId).messages_delivered, reads.load());
  RecordProperty("cycles", cycles);
}

}  // namespace
