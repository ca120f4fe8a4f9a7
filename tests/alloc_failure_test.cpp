// SPDX-License-Identifier: Apache-2.0
// Every allocation the library makes can fail: this binary replaces the global allocation
// functions so that the n-th allocation after arming throws, for every n, during creation,
// during start and while connection attempts run. Nothing may crash or leak, every call reports
// -3 or -4 (or the failing thread its last error), and the client can always be destroyed.
// The same functions look into every block released while a token is marked: no copy of a
// token that the library, the C++ wrapper or the tools' token file reader made may be freed
// without having been cleared.
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/token_file.hpp"
#include "fixture_server.hpp"
#include "runtime/secret_bytes.hpp"
#include "wait.hpp"
#include "zeva2_roz_ovudid.h"
#include "zeva2_roz_ovudid.hpp"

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

// While set, every released block is searched for these bytes of the marked token.
std::atomic<const std::uint8_t*> marked{nullptr};
constexpr std::size_t kMarkBytes = 32;
std::atomic<long> marked_frees{0};  // blocks released with the mark still in them

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (const std::uint8_t* mark = marked.load(std::memory_order_acquire)) {
    if (::memmem(p, ::malloc_usable_size(p), mark, kMarkBytes) != nullptr) {
      marked_frees.fetch_add(1);
    }
  }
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

// A start that fails after its stop sequence has queued STOPPED for each endpoint, with no event
// thread to deliver them, leaves nothing for the next run: its first event is its own.
TEST(AllocationFailure, AFailedStartLeavesNoEventForTheNextRun) {
  struct Recorded {
    std::mutex mutex;
    std::vector<std::uint32_t> states;
    static void on_state(void* self, std::uint32_t, std::uint32_t state, std::int32_t) {
      auto* recorded = static_cast<Recorded*>(self);
      const std::lock_guard lock(recorded->mutex);
      recorded->states.push_back(state);
    }
    std::vector<std::uint32_t> copy() {
      const std::lock_guard lock(mutex);
      return states;
    }
  } recorded;
  ThreeRefusedEndpoints setup("127.0.0.1");
  setup.config.state_callback = &Recorded::on_state;
  setup.config.user_data = &recorded;
  z2_ezovev* handle = nullptr;
  ASSERT_EQ(z2_ezovev_create(&setup.config, &handle), Z2_EZOVEV_OK);
  arm(0);  // the event thread's start record, the first thing start allocates
  const z2_ezovev_result failed = z2_ezovev_start(handle);
  disarm();
  ASSERT_EQ(failed, Z2_EZOVEV_OUT_OF_MEMORY);
  ASSERT_TRUE(recorded.copy().empty());

  ASSERT_EQ(z2_ezovev_start(handle), Z2_EZOVEV_OK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (recorded.copy().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK);
  const std::vector<std::uint32_t> states = recorded.copy();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), Z2_EZOVEV_STATE_CONNECTING);
  std::size_t stopped = 0;
  for (const std::uint32_t state : states) stopped += state == Z2_EZOVEV_STATE_STOPPED ? 1 : 0;
  EXPECT_EQ(stopped, 3u) << "one STOPPED per endpoint, of the run that ran";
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

// ---- token copies are cleared before release ----------------------------------------------

namespace {

// A token whose every 32-byte window is unique, so that no other block holds it by chance.
// Static: the test's own copy is never released.
std::uint8_t g_token[200000];

void fill_token() {
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint8_t& b : g_token) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
}

// Marks the token from its start for the lifetime of the object; count() tells how many blocks
// were freed with it inside.
class MarkedToken {
 public:
  MarkedToken() {
    fill_token();
    marked_frees.store(0);
    marked.store(g_token, std::memory_order_release);
  }
  ~MarkedToken() { marked.store(nullptr, std::memory_order_release); }
  MarkedToken(const MarkedToken&) = delete;
  MarkedToken& operator=(const MarkedToken&) = delete;
  long count() const { return marked_frees.load(); }
};

}  // namespace

TEST(TokenCopies, DestroyClearsEveryEndpointsTokenAfterARun) {
  MarkedToken mark;
  ThreeRefusedEndpoints setup("127.0.0.1");
  for (auto& endpoint : setup.endpoints) {
    endpoint.token = g_token;
    endpoint.token_length = 4096;
  }
  z2_ezovev* handle = nullptr;
  ASSERT_EQ(z2_ezovev_create(&setup.config, &handle), Z2_EZOVEV_OK);
  ASSERT_EQ(z2_ezovev_start(handle), Z2_EZOVEV_OK);
  z2_ezovev_stats stats;
  z2_ezovev_stats_init(&stats);
  EXPECT_TRUE(zeva2::test::eventually(
      [&] { return z2_ezovev_get_stats(handle, 3, &stats) == 0 && stats.connect_attempts >= 3; },
      std::chrono::seconds(10)));
  ASSERT_EQ(z2_ezovev_stop(handle), Z2_EZOVEV_OK);
  EXPECT_EQ(mark.count(), 0) << "released uncleared while running";
  ASSERT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK);
  EXPECT_EQ(mark.count(), 0) << "blocks freed at destroy still held the token";
}

TEST(TokenCopies, EveryFailedCreateClearsTheCopiesItMade) {
  MarkedToken mark;
  ThreeRefusedEndpoints setup("127.0.0.1");
  for (auto& endpoint : setup.endpoints) {
    endpoint.token = g_token;
    endpoint.token_length = 4096;
  }
  long n = 0;
  for (; n < 1000; ++n) {
    z2_ezovev* handle = nullptr;
    arm(n);
    const z2_ezovev_result result = z2_ezovev_create(&setup.config, &handle);
    disarm();
    ASSERT_EQ(mark.count(), 0) << "a failed create freed a token copy uncleared, n=" << n;
    if (result == Z2_EZOVEV_OK) {
      ASSERT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK);
      break;
    }
  }
  EXPECT_LT(n, 1000);
  EXPECT_EQ(mark.count(), 0);
}

TEST(TokenCopies, TheWrappersConfigClearsItsTokensInEveryCopy) {
  MarkedToken mark;
  zeva2::test::RefusingPort refusing;
  {
    zeva2_roz_ovudid::Config config;
    config
        .endpoint(1, "127.0.0.1", refusing.port(),
                  std::vector<std::uint8_t>(g_token, g_token + 4096))
        .endpoint(2, "127.0.0.1", refusing.port(),
                  std::vector<std::uint8_t>(g_token, g_token + 100));
    zeva2_roz_ovudid::Config copy = config;
    zeva2_roz_ovudid::Config assigned;
    assigned.endpoint(3, "127.0.0.1", refusing.port(),
                      std::vector<std::uint8_t>(g_token, g_token + 64));
    assigned = copy;  // releases its own token first
    zeva2_roz_ovudid::Config moved = std::move(copy);
    zeva2_roz_ovudid::Client client(config);
    ASSERT_TRUE(client.created().ok());
    zeva2_roz_ovudid::Client other(assigned);
    ASSERT_TRUE(other.created().ok());
  }
  EXPECT_EQ(mark.count(), 0) << "a Config or Client freed token bytes uncleared";
}

// The library's own holder clears a block whichever way it gives it up: replaced by another
// secret, or destroyed.
TEST(TokenCopies, TheLibrarysHolderClearsABlockItGivesUp) {
  MarkedToken mark;
  {
    zeva2::SecretBytes held(g_token, 4096);
    const std::uint8_t other[4] = {1, 2, 3, 4};
    held = zeva2::SecretBytes(other, sizeof other);
    EXPECT_EQ(mark.count(), 0) << "the replaced secret's block was freed uncleared";
  }
  EXPECT_EQ(mark.count(), 0) << "the destroyed secret's block was freed uncleared";
}

TEST(TokenCopies, TheToolsTokenReaderLeavesNoCopyBehind) {
  MarkedToken mark;
  char path[] = "/tmp/z2_token_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Several reads, and growth of the buffer, for a token of 200000 bytes.
  ASSERT_EQ(::write(fd, g_token, sizeof g_token), static_cast<ssize_t>(sizeof g_token));
  {
    // Whatever type holds the bytes, its release is what the scan watches.
    const auto token = z2tools::read_token_file(path);
    ASSERT_EQ(token.size(), sizeof g_token);
    EXPECT_EQ(std::memcmp(token.data(), g_token, sizeof g_token), 0);
  }
  EXPECT_EQ(mark.count(), 0) << "reading or releasing the token freed a copy uncleared";

  // Too long: the partial token is released on the way out.
  for (std::size_t written = sizeof g_token; written <= z2tools::kMaxTokenBytes;
       written += sizeof g_token) {
    ASSERT_EQ(::write(fd, g_token, sizeof g_token), static_cast<ssize_t>(sizeof g_token));
  }
  EXPECT_THROW(z2tools::read_token_file(path), std::runtime_error);
  EXPECT_EQ(mark.count(), 0) << "a rejected token file left a copy behind";
  ::close(fd);
  ::unlink(path);
}
