// SPDX-License-Identifier: Apache-2.0
// The last-error text: its size rules when copied out, replacement by newer texts, copies that
// race with writers, and its survival across stops and starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/handle.hpp"
#include "fixture_server.hpp"
#include "runtime/client.hpp"
#include "zeva2_roz_ovudid.h"

namespace {

using namespace std::chrono_literals;

// A created, never started polling client of one endpoint; destroyed with the fixture.
class LastErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { create_client(nullptr, nullptr, 9); }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(z2_ezovev_destroy(handle_), Z2_EZOVEV_OK);
    }
  }

  void create_client(z2_ezovev_state_callback state_callback, void* user_data, std::uint16_t port) {
    z2_ezovev_endpoint_config_init(&endpoint_);
    endpoint_.client_id = 5;
    endpoint_.host = "127.0.0.1";
    endpoint_.port = port;
    z2_ezovev_config config;
    z2_ezovev_config_init(&config);
    config.endpoints = &endpoint_;
    config.endpoint_count = 1;
    config.queue_capacity_messages = 4;
    config.receive_chunk_bytes = 4096;
    config.reconnect_initial_delay_ms = 1;
    config.reconnect_max_delay_ms = 5;
    config.state_callback = state_callback;
    config.user_data = user_data;
    ASSERT_EQ(z2_ezovev_create(&config, &handle_), Z2_EZOVEV_OK);
  }

  zeva2::Client& client() { return *handle_->client; }

  std::string copy() {
    std::vector<char> buffer(4096, 'X');
    const std::uint32_t needed = z2_ezovev_copy_last_error(
        handle_, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    const std::string text(buffer.data());
    EXPECT_EQ(needed, text.size() + 1);
    return text;
  }

  z2_ezovev_endpoint_config endpoint_{};
  z2_ezovev* handle_ = nullptr;
};

TEST_F(LastErrorTest, CopySizeRules) {
  struct Row {
    const char* name;
    std::string text;
    bool null_buffer;
    std::uint32_t buffer_size;
    std::string expected;  // what the buffer holds before its NUL; nothing written if null
    bool written;
    std::uint32_t result;
  };
  const std::string ten = "0123456789";
  // "h", a two-byte character, "llo": a cut may split the character.
  const std::string utf8 = "h\xc3\xa9llo";
  const Row rows[] = {
      {"size 1", ten, false, 1, "", true, 11},
      {"size 2", ten, false, 2, "0", true, 11},
      {"size 5", ten, false, 5, "0123", true, 11},
      {"size 10", ten, false, 10, "012345678", true, 11},
      {"size 11", ten, false, 11, ten, true, 11},
      {"size 64", ten, false, 64, ten, true, 11},
      {"size 0", ten, false, 0, "", false, 11},
      {"null buffer", ten, true, 64, "", false, 11},
      {"null buffer, size 0", ten, true, 0, "", false, 11},
      {"cut inside a character", utf8, false, 3, "h\xc3", true, 7},
      {"empty text", "", false, 64, "", true, 1},
      {"empty text, size 0", "", false, 0, "", false, 1},
  };
  constexpr std::size_t kBufferBytes = 80;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    client().errors.set_last_error(std::string(row.text));
    char buffer[kBufferBytes];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(
        z2_ezovev_copy_last_error(handle_, row.null_buffer ? nullptr : buffer, row.buffer_size),
        row.result);
    std::size_t untouched_from = 0;
    if (row.written) {
      EXPECT_EQ(std::string(buffer, row.expected.size()), row.expected);
      EXPECT_EQ(buffer[row.expected.size()], '\0');
      untouched_from = row.expected.size() + 1;
    }
    for (std::size_t i = untouched_from; i < kBufferBytes; ++i) {
      ASSERT_EQ(buffer[i], 'X') << "byte " << i << " written";
    }
  }
}

TEST_F(LastErrorTest, ANewTextReplacesTheOldOne) {
  EXPECT_EQ(copy(), "");
  client().errors.set_last_error(std::string("the first and longer failure text"));
  client().errors.set_last_error(std::string("second"));
  EXPECT_EQ(copy(), "second");
  // The overload for fixed texts replaces it the same way.
  client().errors.set_last_error("third text");
  EXPECT_EQ(copy(), "third text");
  EXPECT_EQ(z2_ezovev_copy_last_error(handle_, nullptr, 0), 11u);
}

TEST_F(LastErrorTest, ConcurrentCopiesSeeOneWholeTextOrItsPrefix) {
  // Text k is made of one letter repeated a length that only text k has, so a copy that mixes
  // two texts shows up as mixed letters or a length that belongs to no text.
  constexpr int kTexts = 8;
  const auto length_of = [](int k) { return static_cast<std::size_t>(10 + 37 * k); };
  std::vector<std::string> texts;
  for (int k = 0; k < kTexts; ++k) texts.emplace_back(length_of(k), static_cast<char>('a' + k));
  client().errors.set_last_error(std::string(texts[0]));

  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
  constexpr int kRounds = 3000;
  std::atomic<int> readers_done{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto fail = [&](std::string what) {
    const std::lock_guard lock(failures_mutex);
    if (failures.size() < 10) failures.push_back(std::move(what));
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds && readers_done.load() < kReaders; ++i) {
        client().errors.set_last_error(
            std::string(texts[static_cast<std::size_t>((i + w) % kTexts)]));
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    // One reader takes whole texts, the others copies cut short at different sizes.
    const std::uint32_t size = r == 0 ? 512u : static_cast<std::uint32_t>(16 + 60 * r);
    threads.emplace_back([&, size] {
      std::vector<char> buffer(size);
      for (int i = 0; i < kRounds; ++i) {
        const std::uint32_t needed = z2_ezovev_copy_last_error(handle_, buffer.data(), size);
        const std::string got(buffer.data());
        if (got.empty()) {
          fail("empty copy");
          continue;
        }
        const int k = got[0] - 'a';
        if (k < 0 || k >= kTexts) {
          fail("unknown letter");
          continue;
        }
        const std::size_t full = length_of(k);
        const std::size_t expected_size = std::min<std::size_t>(full, size - 1);
        if (got.find_first_not_of(got[0]) != std::string::npos) fail("mixed letters");
        if (got.size() != expected_size) fail("copy length " + std::to_string(got.size()));
        if (needed != full + 1) fail("result " + std::to_string(needed) + " for its text");
      }
      readers_done.fetch_add(1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// What the state callback saw of the last error while the client ran.
struct CallbackProbe {
  std::atomic<z2_ezovev*> handle{nullptr};
  std::mutex mutex;
  std::vector<std::string> seen;
};

void copy_from_callback(void* user_data, std::uint32_t, std::uint32_t, std::int32_t) {
  auto* probe = static_cast<CallbackProbe*>(user_data);
  z2_ezovev* handle = probe->handle.load();
  if (handle == nullptr) return;
  char buffer[128];
  z2_ezovev_copy_last_error(handle, buffer, sizeof buffer);
  const std::lock_guard lock(probe->mutex);
  probe->seen.emplace_back(buffer);
}

bool wait_for_attempts(z2_ezovev* handle, std::uint32_t client_id, std::uint64_t at_least) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    z2_ezovev_stats stats;
    z2_ezovev_stats_init(&stats);
    if (z2_ezovev_get_stats(handle, client_id, &stats) == Z2_EZOVEV_OK &&
        stats.connect_attempts >= at_least) {
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST_F(LastErrorTest, SurvivesStopsStartsAndRefusedConnects) {
  // Refused connects are reported by state and log only; they leave the last error alone, and
  // so do the stops and starts around them. A callback may copy the text meanwhile.
  zeva2::test::RefusingPort refusing;
  ASSERT_EQ(z2_ezovev_destroy(handle_), Z2_EZOVEV_OK);
  handle_ = nullptr;
  CallbackProbe probe;
  create_client(copy_from_callback, &probe, refusing.port());
  probe.handle.store(handle_);
  const std::string text = "an earlier failure";
  client().errors.set_last_error(std::string(text));

  std::uint64_t attempts = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(z2_ezovev_start(handle_), Z2_EZOVEV_OK);
    // Two passes of the worker cycle per run: at least one refused connect has been handled.
    attempts += 2;
    EXPECT_TRUE(wait_for_attempts(handle_, endpoint_.client_id, attempts));
    ASSERT_EQ(z2_ezovev_stop(handle_), Z2_EZOVEV_OK);
    EXPECT_EQ(copy(), text);
    z2_ezovev_stats stats;
    z2_ezovev_stats_init(&stats);
    ASSERT_EQ(z2_ezovev_get_stats(handle_, endpoint_.client_id, &stats), Z2_EZOVEV_OK);
    attempts = stats.connect_attempts;
  }
  // Destroyed here: the probe that its callback writes to ends with this scope.
  ASSERT_EQ(z2_ezovev_destroy(handle_), Z2_EZOVEV_OK);
  handle_ = nullptr;
  EXPECT_FALSE(probe.seen.empty());
  for (const std::string& seen : probe.seen) EXPECT_EQ(seen, text);
}

}  // namespace
