// SPDX-License-Identifier: Apache-2.0
// The interruptible sleep between reconnect attempts: its length when nothing stops it, and how
// promptly a stop ends it, also when the stop races the sleeper's way into the wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "api/handle.hpp"
#include "fixture_server.hpp"
#include "runtime/client.hpp"
#include "zeva2_roz_ovudid.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a prompt return on a loaded two-core machine, far below any backoff used here.
constexpr auto kPrompt = 5s;
constexpr std::uint32_t kLongBackoffMs = 60000;

struct StateLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::array<int, 3> disconnected{};  // per endpoint index

  int disconnected_count(std::size_t endpoint) {
    const std::lock_guard lock(mutex);
    return disconnected[endpoint];
  }
  bool wait_disconnected_beyond(std::size_t endpoint, int count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return disconnected[endpoint] > count; });
  }
  bool wait_all_disconnected(std::size_t endpoints, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      for (std::size_t i = 0; i < endpoints; ++i) {
        if (disconnected[i] == 0) return false;
      }
      return true;
    });
  }
};

// Endpoint client ids are 1, 2 and 3, so id - 1 indexes StateLog::disconnected.
void record_state(void* user_data, std::uint32_t client_id, std::uint32_t state, std::int32_t) {
  auto* log = static_cast<StateLog*>(user_data);
  if (state != Z2_EZOVEV_STATE_DISCONNECTED || client_id < 1 || client_id > 3) return;
  {
    const std::lock_guard lock(log->mutex);
    ++log->disconnected[client_id - 1];
  }
  log->changed.notify_all();
}

// A client whose endpoints all point at a port that refuses connections, so that each network
// thread fails its connect at once and then sleeps its backoff.
class Sleeper {
 public:
  Sleeper(std::uint16_t port, std::uint32_t endpoint_count, std::uint32_t backoff_ms,
          StateLog* log) {
    for (std::uint32_t i = 0; i < endpoint_count; ++i) {
      z2_ezovev_endpoint_config_init(&endpoints_[i]);
      endpoints_[i].client_id = i + 1;
      endpoints_[i].host = "127.0.0.1";
      endpoints_[i].port = port;
    }
    z2_ezovev_config config;
    z2_ezovev_config_init(&config);
    config.endpoints = endpoints_.data();
    config.endpoint_count = endpoint_count;
    config.queue_capacity_messages = 4;
    config.receive_chunk_bytes = 4096;
    config.reconnect_initial_delay_ms = backoff_ms;
    config.reconnect_max_delay_ms = backoff_ms;
    if (log != nullptr) {
      config.state_callback = record_state;
      config.user_data = log;
    }
    created_ = z2_ezovev_create(&config, &handle_);
  }
  ~Sleeper() {
    if (handle_ != nullptr) {
      EXPECT_EQ(z2_ezovev_destroy(handle_), Z2_EZOVEV_OK);
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  z2_ezovev_result created() const { return created_; }
  z2_ezovev* handle() const { return handle_; }
  zeva2::Client& client() const { return *handle_->client; }

  std::uint64_t connect_attempts(std::uint32_t client_id) const {
    z2_ezovev_stats stats;
    z2_ezovev_stats_init(&stats);
    if (z2_ezovev_get_stats(handle_, client_id, &stats) != Z2_EZOVEV_OK) return 0;
    return stats.connect_attempts;
  }
  bool wait_for_attempts(std::uint32_t client_id, std::uint64_t at_least,
                         Clock::duration timeout = 20s) const {
    const auto deadline = Clock::now() + timeout;
    while (connect_attempts(client_id) < at_least) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  std::array<z2_ezovev_endpoint_config, 3> endpoints_{};
  z2_ezovev* handle_ = nullptr;
  z2_ezovev_result created_ = Z2_EZOVEV_SYSTEM_ERROR;
};

// Measures one call of sleep_interruptible.
Clock::duration timed_sleep(zeva2::Client& client, std::uint32_t delay_ms) {
  const auto begin = Clock::now();
  client.run.sleep_interruptible(delay_ms);
  return Clock::now() - begin;
}

TEST(SleepInterruptible, LastsAtLeastItsDelayWhileRunning) {
  zeva2::test::RefusingPort refusing;
  Sleeper sleeper(refusing.port(), 1, 100, nullptr);
  ASSERT_EQ(sleeper.created(), Z2_EZOVEV_OK);
  zeva2::Client& client = sleeper.client();
  // No thread of the client runs: the flag is only set so that the sleep has no reason to end.
  client.run.running.store(true);
  for (const std::uint32_t delay_ms : {1u, 30u, 100u}) {
    SCOPED_TRACE(delay_ms);
    const auto elapsed = timed_sleep(client, delay_ms);
    EXPECT_GE(elapsed, std::chrono::milliseconds(delay_ms));
    EXPECT_LT(elapsed, std::chrono::milliseconds(delay_ms) + kPrompt);
  }
  client.run.running.store(false);
}

TEST(SleepInterruptible, ReturnsAtOnceForZeroOrWhenNotRunning) {
  zeva2::test::RefusingPort refusing;
  Sleeper sleeper(refusing.port(), 1, 100, nullptr);
  ASSERT_EQ(sleeper.created(), Z2_EZOVEV_OK);
  zeva2::Client& client = sleeper.client();

  client.run.running.store(true);
  EXPECT_LT(timed_sleep(client, 0), kPrompt);
  client.run.running.store(false);
  EXPECT_LT(timed_sleep(client, kLongBackoffMs), kPrompt);
}

TEST(SleepInterruptible, StopEndsTheBackoffOfEverySleepingEndpoint) {
  zeva2::test::RefusingPort refusing;
  StateLog log;
  Sleeper sleeper(refusing.port(), 3, kLongBackoffMs, &log);
  ASSERT_EQ(sleeper.created(), Z2_EZOVEV_OK);
  ASSERT_EQ(z2_ezovev_start(sleeper.handle()), Z2_EZOVEV_OK);

  // Each endpoint has failed its first connect and reported it; its thread then goes to sleep
  // for at least a minute.
  ASSERT_TRUE(log.wait_all_disconnected(3, 20s));
  for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(sleeper.connect_attempts(id), 1u);

  const auto begin = Clock::now();
  EXPECT_EQ(z2_ezovev_stop(sleeper.handle()), Z2_EZOVEV_OK);
  EXPECT_LT(Clock::now() - begin, kPrompt);
  // The sleeps were cut short, not finished: no endpoint began a second attempt.
  for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(sleeper.connect_attempts(id), 1u);
}

TEST(SleepInterruptible, StopRacingTheSleepersEntryIsNeverLost) {
  // A lost wake-up would hold the stop for the whole minute-long backoff. The stops land at
  // different points around the network thread's way into its wait: right after the start, as
  // the attempt begins, and around the report of the refused connect that comes just before the
  // sleep, each with a varying extra delay.
  zeva2::test::RefusingPort refusing;
  StateLog log;
  Sleeper sleeper(refusing.port(), 1, kLongBackoffMs, &log);
  ASSERT_EQ(sleeper.created(), Z2_EZOVEV_OK);

  constexpr int kCycles = 200;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const std::uint64_t attempts = sleeper.connect_attempts(1);
    const int reports = log.disconnected_count(0);
    ASSERT_EQ(z2_ezovev_start(sleeper.handle()), Z2_EZOVEV_OK) << "cycle " << cycle;
    switch (cycle % 3) {
      case 0:
        break;
      case 1:
        ASSERT_TRUE(sleeper.wait_for_attempts(1, attempts + 1)) << "cycle " << cycle;
        break;
      default:
        ASSERT_TRUE(log.wait_disconnected_beyond(0, reports, 20s)) << "cycle " << cycle;
        break;
    }
    for (int spin = 0; spin < (cycle / 3) % 16; ++spin) std::this_thread::yield();

    const auto begin = Clock::now();
    ASSERT_EQ(z2_ezovev_stop(sleeper.handle()), Z2_EZOVEV_OK) << "cycle " << cycle;
    const auto took = Clock::now() - begin;
    // Fail at the first slow stop rather than wait out a minute per cycle.
    ASSERT_LT(took, kPrompt) << "cycle " << cycle << ": stop took "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
  }
}

}  // namespace
