// Every allocation the library makes can fail: this binary replaces the global allocation
// functions so that the n-th allocation after arming throws, for every n, during creation,
// during start and while connection attempts run. Nothing may crash or leak, every call reports
// -3 or -4 (or the failing thread its last error), and the client can always be destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "fixture_server.hpp"
#include "zeva2_roz_ovudid.h"

namespace {

std::atomic<long> countdown{-1};  // allocations left before the failing one; -1: disarmed
std::atomic<long> failures{0};
std::atomic<long> live{0};  // allocations not yet released

void* allocate(std::size_t size, std::size_t alignment) {
  if (countdown.load(std::memory_order_relaxed) >= 0 && countdown.fetch_sub(1) == 0) {
    failures.fetch_add(1);
    throw std::bad_alloc();
  }
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size == 0 ? 1 : size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

void arm(long n) {
  failures.store(0);
  countdown.store(n);
}
void disarm() {
  countdown.store(-1);
}

std::string last_error(z2_ezovev* handle) {
  char text[256];
  z2_ezovev_copy_last_error(handle, text, sizeof text);
  return text;
}

void ignore_log(void*, std::uint32_t, std::uint32_t, const char*) {}
void ignore_state(void*, std::uint32_t, std::uint32_t, std::int32_t) {}
void ignore_message(void*, std::uint32_t, const std::uint8_t*, std::uint32_t) {}

struct ThreeRefusedEndpoints {
  zeva2::test::RefusingPort refusing;
  std::string host;
  z2_ezovev_endpoint_config endpoints[3];
  z2_ezovev_config config;
  const std::uint8_t token[4] = {9, 8, 7, 6};

  explicit ThreeRefusedEndpoints(const char* host_name) : host(host_name) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      z2_ezovev_endpoint_config_init(&endpoints[i]);
      endpoints[i].client_id = i + 1;
      endpoints[i].host = host.c_str();
      endpoints[i].port = refusing.port();
      endpoints[i].token = token;
      endpoints[i].token_length = sizeof token;
    }
    z2_ezovev_config_init(&config);
    config.endpoints = endpoints;
    config.endpoint_count = 3;
    config.queue_capacity_messages = 4;
    config.receive_chunk_bytes = 4096;
    config.reconnect_initial_delay_ms = 1;
    config.reconnect_max_delay_ms = 2;
    config.message_callback = ignore_message;
    config.log_callback = ignore_log;
    config.state_callback = ignore_state;
  }
};

// Waits until the armed failure has happened or the deadline passes.
bool wait_for_failure(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (failures.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return failures.load() != 0;
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size, 0);
}
void* operator new[](std::size_t size) {
  return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}

TEST(AllocationFailure, EveryAllocationOfCreate) {
  ThreeRefusedEndpoints setup("127.0.0.1");
  long n = 0;
  for (; n < 1000; ++n) {
    const long before = live.load();
    z2_ezovev* handle = reinterpret_cast<z2_ezovev*>(&setup);  // must be overwritten
    arm(n);
    const z2_ezovev_result result = z2_ezovev_create(&setup.config, &handle);
    disarm();
    if (result == Z2_EZOVEV_OK) {
      ASSERT_EQ(failures.load(), 0) << "a failed allocation was reported as success, n=" << n;
      ASSERT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK);
      ASSERT_EQ(live.load(), before);
      break;
    }
    ASSERT_EQ(result, Z2_EZOVEV_OUT_OF_MEMORY) << "n=" << n;
    ASSERT_EQ(handle, nullptr) << "n=" << n;
    ASSERT_EQ(live.load(), before) << "leak after a failed create, n=" << n;
  }
  EXPECT_GT(n, 10) << "creation should allocate the cell, client, endpoints, rings and copies";
  EXPECT_LT(n, 1000);
}

TEST(AllocationFailure, EveryAllocationOfStart) {
  ThreeRefusedEndpoints setup("127.0.0.1");
  long n = 0;
  for (; n < 200; ++n) {
    const long before = live.load();
    z2_ezovev* handle = nullptr;
    ASSERT_EQ(z2_ezovev_create(&setup.config, &handle), Z2_EZOVEV_OK);
    arm(n);
    const z2_ezovev_result result = z2_ezovev_start(handle);
    const bool failed_in_start = failures.load() != 0;
    disarm();
    if (result != Z2_EZOVEV_OK) {
      EXPECT_EQ(result, Z2_EZOVEV_OUT_OF_MEMORY) << "n=" << n;
      EXPECT_EQ(last_error(handle).rfind("thread startup allocation failed: ", 0), 0u)
          << last_error(handle);
      // The rollback leaves the client stopped, and a later start works.
      ASSERT_EQ(z2_ezovev_start(handle), Z2_EZOVEV_OK);
    }
    ASSERT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK) << "n=" << n;
    ASSERT_EQ(live.load(), before) << "leak, n=" << n;
    // Once start gets through every one of its own allocations, the rest belong to the threads.
    if (result == Z2_EZOVEV_OK && !failed_in_start) break;
  }
  EXPECT_GE(n, 7) << "start allocates one start record per thread";
  EXPECT_LT(n, 200);
}

// The worker's texts, events and address list allocate on every attempt; whichever allocation
// fails, the thread either carries on or ends with the documented report.
TEST(AllocationFailure, AllocationsOfConnectionAttempts) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    ThreeRefusedEndpoints setup(host);
    setup.config.endpoint_count = 1;
    for (long n = 0; n < 40; ++n) {
      const long before = live.load();
      z2_ezovev* handle = nullptr;
      ASSERT_EQ(z2_ezovev_create(&setup.config, &handle), Z2_EZOVEV_OK);
      ASSERT_EQ(z2_ezovev_start(handle), Z2_EZOVEV_OK);
      arm(n);
      const bool failed = wait_for_failure(std::chrono::seconds(5));
      disarm();
      ASSERT_TRUE(failed) << "attempts keep allocating while they retry";
      ASSERT_EQ(z2_ezovev_stop(handle), Z2_EZOVEV_OK);

      {
        const std::string text = last_error(handle);
        z2_ezovev_stats stats;
        z2_ezovev_stats_init(&stats);
        ASSERT_EQ(z2_ezovev_get_stats(handle, 1, &stats), Z2_EZOVEV_OK);
        if (text.rfind("network worker failed", 0) == 0) {
          EXPECT_EQ(text, "network worker failed: std::bad_alloc");
          EXPECT_EQ(stats.last_socket_error, Z2_EZOVEV_SYSTEM_ERROR);
          EXPECT_EQ(stats.connected, 0u);
        } else {
          EXPECT_EQ(text, "") << "only the worker's own failure sets a last error here";
        }
      }
      ASSERT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK);
      ASSERT_EQ(live.load(), before) << host << " n=" << n;
    }
  }
}
