// SPDX-License-Identifier: Apache-2.0
// Client creation: validation of every field with its boundaries, the promise that nothing past
// a record's struct_size is read, the copies the client takes, and the state of a new client.
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/handle.hpp"
#include "ring_publish.hpp"
#include "runtime/client.hpp"
#include "runtime/endpoint_state.hpp"
#include "sanitizers.hpp"
#include "zeva2_roz_ovudid.h"

namespace {

// Drives z2_ezovev_create through three kinds of test. Table rows each change a fresh valid setup
// and go through expect_create, which also checks the out pointer and destroys what was made.
// Bounded-read cases put a record, host or token against an inaccessible page inside a forked
// child, and the child's exit status carries the result back to the parent. The remaining tests
// keep the created handle and look through it into the Client behind it, comparing its copies,
// buffers, ring and counters with what was configured.
constexpr std::uint32_t kMaxToken = 1048576;

// A token buffer one byte longer than the largest token, so that a row which claims one byte too
// many still points at readable memory: a faulty check then misbehaves rather than crashes.
const std::vector<std::uint8_t>& token_bytes() {
  // Built once on the first call and shared by reference afterwards, so the 1 MiB buffer is not
  // rebuilt for each table row. Initialisation of a local static is thread-safe.
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kMaxToken + 1);
    // Keeps the low eight bits of i * 131 + 7, so the bytes begin 7, 138, 13. Because 131 is odd,
    // all 256 values occur before the pattern repeats.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131u + 7u);
    return b;
  }();
  return bytes;
}

// A valid configuration of three endpoints, with a fourth valid record behind them so that a
// count of 4 would find readable, acceptable data. The record sits in a larger block so that a
// struct_size above 104 describes bytes that really exist.
struct ValidBase {
  // The record and its tail together give 104 + 96 = 200 bytes, which is why the largest
  // struct_size tried in the table is 200.
  struct {
    z2_ezovev_config config;
    unsigned char tail[96];
  } block{};
  std::array<z2_ezovev_endpoint_config, 4> endpoints{};
  // These strings live in the object because the rows store their c_str() in an endpoint; the
  // pointer has to stay valid until the create call is over. 255 bytes is the longest accepted
  // host and 256 the first rejected one, not counting the NUL.
  std::string host_255 = std::string(255, 'h');
  std::string host_256 = std::string(256, 'h');

  // Fills in a setup that creation accepts unchanged. The configuration points into this object's
  // own endpoint array, so a copied ValidBase would still refer to the endpoints of the original.
  // Change it in place and pass it by reference.
  ValidBase() {
    z2_ezovev_config_init(&block.config);
    // Non-zero filler stands behind the known fields, so the rows with struct_size 105 and 200
    // also show that unknown trailing bytes do not make a configuration invalid.
    std::memset(block.tail, 0xEE, sizeof block.tail);
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      z2_ezovev_endpoint_config_init(&endpoints[i]);
      // Identifiers run from 1 to 4, so they are distinct before a row changes them. The identity
      // rows rely on these numbers: giving the third endpoint the value 2 makes it repeat the
      // second.
      endpoints[i].client_id = static_cast<std::uint32_t>(i + 1);
      endpoints[i].host = "127.0.0.1";
      endpoints[i].port = static_cast<std::uint16_t>(40000 + i);
      endpoints[i].token = token_bytes().data();
      endpoints[i].token_length = 16;
    }
    config().endpoints = endpoints.data();
    // Three is the largest accepted count. The fourth record is complete as well, so the row with
    // count 4 can fail on the count alone and not on bad data behind it.
    config().endpoint_count = 3;
    // Small rings keep the many creations cheap; rows that need more say so.
    config().queue_capacity_messages = 8;
    config().receive_chunk_bytes = 4096;
  }
  z2_ezovev_config& config() { return block.config; }
};

// Creates from `config`, checks the result and *out, and destroys what was made.
void expect_create(const z2_ezovev_config* config, z2_ezovev_result expected) {
  // The out pointer starts at a real object instead of null. A failed call that left it alone
  // would then be noticed, and so would a successful call that returned without storing a handle.
  z2_ezovev sentinel{};
  z2_ezovev* out = &sentinel;
  const z2_ezovev_result result = z2_ezovev_create(config, &out);
  EXPECT_EQ(result, expected);
  // Branches on the actual result and not on the expected one, so a creation that succeeds against
  // expectation is still destroyed and does not leak into later rows.
  if (result == Z2_EZOVEV_OK) {
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out, &sentinel);
    EXPECT_EQ(z2_ezovev_destroy(out), Z2_EZOVEV_OK);
  } else {
    EXPECT_EQ(out, nullptr) << "*out must be null after a failed creation";
  }
}

TEST(CreateValidation, OneFieldChangedFromAValidConfiguration) {
  using Change = void (*)(ValidBase&);
  // One table row: a label for the trace, an edit to a valid setup and the result that edit must
  // lead to. The edits are lambdas without captures, which lets them be stored as plain function
  // pointers.
  struct Row {
    const char* name;
    Change change;
    z2_ezovev_result expected;
  };
  constexpr z2_ezovev_result ok = Z2_EZOVEV_OK;
  constexpr z2_ezovev_result bad = Z2_EZOVEV_INVALID_ARGUMENT;
  // Limits are tested in pairs, the last accepted value next to the first rejected one, such as
  // chunk 4095 and 4096 or probes 255 and 256. When a limit changes, both rows of its pair have to
  // move.
  const Row rows[] = {
      {"unchanged", [](ValidBase&) {}, ok},
      // record size and ABI
      {"struct_size 0", [](ValidBase& s) { s.config().struct_size = 0; }, bad},
      {"struct_size 103", [](ValidBase& s) { s.config().struct_size = 103; }, bad},
      {"struct_size 105", [](ValidBase& s) { s.config().struct_size = 105; }, ok},
      {"struct_size 200", [](ValidBase& s) { s.config().struct_size = 200; }, ok},
      {"abi_version 0", [](ValidBase& s) { s.config().abi_version = 0; }, bad},
      {"abi_version 2", [](ValidBase& s) { s.config().abi_version = 2; }, bad},
      // endpoint list
      {"endpoints null", [](ValidBase& s) { s.config().endpoints = nullptr; }, bad},
      {"endpoint_count 0", [](ValidBase& s) { s.config().endpoint_count = 0; }, bad},
      {"endpoint_count 1", [](ValidBase& s) { s.config().endpoint_count = 1; }, ok},
      {"endpoint_count 2", [](ValidBase& s) { s.config().endpoint_count = 2; }, ok},
      {"endpoint_count 4", [](ValidBase& s) { s.config().endpoint_count = 4; }, bad},
      {"endpoint_count max", [](ValidBase& s) { s.config().endpoint_count = 0xFFFFFFFFu; }, bad},
      // ring size
      {"capacity 0", [](ValidBase& s) { s.config().queue_capacity_messages = 0; }, bad},
      {"capacity 1", [](ValidBase& s) { s.config().queue_capacity_messages = 1; }, ok},
      {"capacity 1048576", [](ValidBase& s) { s.config().queue_capacity_messages = 1048576; }, ok},
      {"capacity 1048577", [](ValidBase& s) { s.config().queue_capacity_messages = 1048577; }, bad},
      // policy
      {"policy block", [](ValidBase& s) { s.config().queue_full_policy = 0; }, ok},
      {"policy drop", [](ValidBase& s) { s.config().queue_full_policy = 1; }, ok},
      {"policy disconnect", [](ValidBase& s) { s.config().queue_full_policy = 2; }, ok},
      {"policy 3", [](ValidBase& s) { s.config().queue_full_policy = 3; }, bad},
      {"policy max", [](ValidBase& s) { s.config().queue_full_policy = 0xFFFFFFFFu; }, bad},
      // receive chunk
      {"chunk 4095", [](ValidBase& s) { s.config().receive_chunk_bytes = 4095; }, bad},
      {"chunk 4096", [](ValidBase& s) { s.config().receive_chunk_bytes = 4096; }, ok},
      {"chunk 4194304", [](ValidBase& s) { s.config().receive_chunk_bytes = 4194304; }, ok},
      {"chunk 4194305", [](ValidBase& s) { s.config().receive_chunk_bytes = 4194305; }, bad},
      // socket buffer, read as signed
      {"rcvbuf 0", [](ValidBase& s) { s.config().socket_receive_buffer_bytes = 0; }, bad},
      {"rcvbuf -1", [](ValidBase& s) { s.config().socket_receive_buffer_bytes = -1; }, bad},
      {"rcvbuf min", [](ValidBase& s) { s.config().socket_receive_buffer_bytes = INT32_MIN; }, bad},
      {"rcvbuf 1", [](ValidBase& s) { s.config().socket_receive_buffer_bytes = 1; }, ok},
      {"rcvbuf max", [](ValidBase& s) { s.config().socket_receive_buffer_bytes = INT32_MAX; }, ok},
      // connect time-out
      {"connect 0", [](ValidBase& s) { s.config().connect_timeout_ms = 0; }, bad},
      {"connect 1", [](ValidBase& s) { s.config().connect_timeout_ms = 1; }, ok},
      {"connect 2147483647", [](ValidBase& s) { s.config().connect_timeout_ms = 2147483647u; }, ok},
      {"connect 2147483648", [](ValidBase& s) { s.config().connect_timeout_ms = 2147483648u; },
       bad},
      {"connect max", [](ValidBase& s) { s.config().connect_timeout_ms = 0xFFFFFFFFu; }, bad},
      // token send time-out and poll interval
      {"token send 0", [](ValidBase& s) { s.config().token_send_timeout_ms = 0; }, bad},
      {"token send 2147483647",
       [](ValidBase& s) { s.config().token_send_timeout_ms = 2147483647u; }, ok},
      {"token send 2147483648",
       [](ValidBase& s) { s.config().token_send_timeout_ms = 2147483648u; }, bad},
      {"poll 0", [](ValidBase& s) { s.config().poll_interval_ms = 0; }, bad},
      {"poll 2147483647", [](ValidBase& s) { s.config().poll_interval_ms = 2147483647u; }, ok},
      {"poll 2147483648", [](ValidBase& s) { s.config().poll_interval_ms = 2147483648u; }, bad},
      // reconnect delays
      {"initial 0", [](ValidBase& s) { s.config().reconnect_initial_delay_ms = 0; }, bad},
      {"max equal to initial",
       [](ValidBase& s) {
         // Both delays are set, so the row does not depend on the defaults. Equal values pass,
         // which means the maximum may be no smaller than the initial delay but need not be
         // larger.
         s.config().reconnect_initial_delay_ms = 700;
         s.config().reconnect_max_delay_ms = 700;
       },
       ok},
      {"max one below initial",
       [](ValidBase& s) {
         // 699 against 700 is the smallest violation of the ordering rule, and both numbers are
         // well inside the range each delay may have alone.
         s.config().reconnect_initial_delay_ms = 700;
         s.config().reconnect_max_delay_ms = 699;
       },
       bad},
      {"initial and max 2147483647",
       [](ValidBase& s) {
         // The two delays rise together so that the ordering rule stays satisfied and the upper
         // limit of the range is what gets tested.
         s.config().reconnect_initial_delay_ms = 2147483647u;
         s.config().reconnect_max_delay_ms = 2147483647u;
       },
       ok},
      {"initial and max 2147483648",
       [](ValidBase& s) {
         // The delays are equal, so their order is acceptable; the rejection has to come from the
         // range, which ends one below at 2147483647.
         s.config().reconnect_initial_delay_ms = 2147483648u;
         s.config().reconnect_max_delay_ms = 2147483648u;
       },
       bad},
      {"max 2147483648", [](ValidBase& s) { s.config().reconnect_max_delay_ms = 2147483648u; },
       bad},
      // stable connection: the one time that may be 0
      {"stable 0", [](ValidBase& s) { s.config().stable_connection_ms = 0; }, ok},
      {"stable 2147483647", [](ValidBase& s) { s.config().stable_connection_ms = 2147483647u; },
       ok},
      {"stable 2147483648", [](ValidBase& s) { s.config().stable_connection_ms = 2147483648u; },
       bad},
      // keep-alive
      {"idle 0", [](ValidBase& s) { s.config().keepalive_idle_ms = 0; }, bad},
      {"idle 86400000", [](ValidBase& s) { s.config().keepalive_idle_ms = 86400000; }, ok},
      {"idle 86400001", [](ValidBase& s) { s.config().keepalive_idle_ms = 86400001; }, bad},
      {"interval 0", [](ValidBase& s) { s.config().keepalive_interval_ms = 0; }, bad},
      {"interval 86400000", [](ValidBase& s) { s.config().keepalive_interval_ms = 86400000; }, ok},
      {"interval 86400001", [](ValidBase& s) { s.config().keepalive_interval_ms = 86400001; }, bad},
      {"probes 0", [](ValidBase& s) { s.config().keepalive_probe_count = 0; }, bad},
      {"probes 255", [](ValidBase& s) { s.config().keepalive_probe_count = 255; }, ok},
      {"probes 256", [](ValidBase& s) { s.config().keepalive_probe_count = 256; }, bad},
      // callbacks and user data are not checked
      {"message callback set",
       [](ValidBase& s) {
         s.config().message_callback = [](void*, std::uint32_t, const std::uint8_t*,
                                          std::uint32_t) {};
       },
       ok},
      {"user_data set", [](ValidBase& s) { s.config().user_data = &s; }, ok},
      // endpoint record size
      {"first endpoint struct_size 39", [](ValidBase& s) { s.endpoints[0].struct_size = 39; }, bad},
      {"third endpoint struct_size 39", [](ValidBase& s) { s.endpoints[2].struct_size = 39; }, bad},
      {"endpoint struct_size 0", [](ValidBase& s) { s.endpoints[1].struct_size = 0; }, bad},
      {"endpoint struct_size 41", [](ValidBase& s) { s.endpoints[1].struct_size = 41; }, ok},
      {"endpoint struct_size 64", [](ValidBase& s) { s.endpoints[1].struct_size = 64; }, ok},
      // host
      {"host null", [](ValidBase& s) { s.endpoints[1].host = nullptr; }, bad},
      {"host empty", [](ValidBase& s) { s.endpoints[1].host = ""; }, bad},
      {"host 1 byte", [](ValidBase& s) { s.endpoints[1].host = "h"; }, ok},
      {"host 255 bytes", [](ValidBase& s) { s.endpoints[1].host = s.host_255.c_str(); }, ok},
      {"host 256 bytes", [](ValidBase& s) { s.endpoints[1].host = s.host_256.c_str(); }, bad},
      // port
      {"port 0", [](ValidBase& s) { s.endpoints[2].port = 0; }, bad},
      {"port 1", [](ValidBase& s) { s.endpoints[2].port = 1; }, ok},
      {"port 65535", [](ValidBase& s) { s.endpoints[2].port = 65535; }, ok},
      // token
      {"token null, length 0",
       [](ValidBase& s) {
         // A null token is valid as long as the length says there is nothing to read. The next row
         // changes the length to 1, which turns the same pointer into an error.
         s.endpoints[0].token = nullptr;
         s.endpoints[0].token_length = 0;
       },
       ok},
      {"token null, length 1",
       [](ValidBase& s) {
         s.endpoints[0].token = nullptr;
         s.endpoints[0].token_length = 1;
       },
       bad},
      {"token set, length 0", [](ValidBase& s) { s.endpoints[0].token_length = 0; }, ok},
      {"token 1048576 bytes", [](ValidBase& s) { s.endpoints[1].token_length = kMaxToken; }, ok},
      {"token 1048577 bytes", [](ValidBase& s) { s.endpoints[1].token_length = kMaxToken + 1; },
       bad},
      {"token max length", [](ValidBase& s) { s.endpoints[1].token_length = 0xFFFFFFFFu; }, bad},
      // identity
      {"second repeats first", [](ValidBase& s) { s.endpoints[1].client_id = 1; }, bad},
      {"third repeats first", [](ValidBase& s) { s.endpoints[2].client_id = 1; }, bad},
      {"third repeats second", [](ValidBase& s) { s.endpoints[2].client_id = 2; }, bad},
      {"all left at 0 by init",
       [](ValidBase& s) {
         // Clears the fourth record too, though only the first three are counted. An identifier of
         // 0 is not invalid in itself, as the row with ids 0, 1 and max shows; the repetition is
         // what fails.
         for (auto& e : s.endpoints) e.client_id = 0;
       },
       bad},
      {"two left at 0 by init",
       [](ValidBase& s) {
         // With the count cut to 2, the third endpoint with its distinct identifier no longer
         // takes part, and the two zeros alone must be found as duplicates.
         s.config().endpoint_count = 2;
         s.endpoints[0].client_id = 0;
         s.endpoints[1].client_id = 0;
       },
       bad},
      {"ids 0, 1 and max",
       [](ValidBase& s) {
         // Covers both ends of the 32-bit range, so neither 0 nor 0xFFFFFFFF may be reserved as a
         // marker for a missing identifier.
         s.endpoints[0].client_id = 0;
         s.endpoints[1].client_id = 1;
         s.endpoints[2].client_id = 0xFFFFFFFFu;
       },
       ok},
      {"fourth repeats first outside the count", [](ValidBase& s) { s.endpoints[3].client_id = 1; },
       ok},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row gets its own setup, so an edit cannot carry over into the next one. The object
    // stays in place on the heap, which keeps the pointers into itself valid.
    auto setup = std::make_unique<ValidBase>();
    row.change(*setup);
    expect_create(&setup->config(), row.expected);
  }
}

TEST(CreateValidation, NullArgumentsAndAnEmptyRecord) {
  // A null config: -1 and *out cleared.
  expect_create(nullptr, Z2_EZOVEV_INVALID_ARGUMENT);

  // A record fresh from the init function has no endpoints yet.
  z2_ezovev_config fresh;
  // Initialisation alone does not give a configuration that can be created: a caller must still
  // supply the endpoints and their count.
  z2_ezovev_config_init(&fresh);
  expect_create(&fresh, Z2_EZOVEV_INVALID_ARGUMENT);

  // A null out: -1, and the (valid) configuration builds nothing.
  ValidBase setup;
  // Called directly, because expect_create passes a real out pointer. With a valid configuration,
  // the missing place for the handle is the only reason left for rejection.
  EXPECT_EQ(z2_ezovev_create(&setup.config(), nullptr), Z2_EZOVEV_INVALID_ARGUMENT);
}

// ---- reads bounded by struct_size -----------------------------------------------------------
//
// These cases place records right before an inaccessible page, so that a read past the bytes the
// library may look at faults. They run in a child process, so that a fault fails the case rather
// than the whole binary; the child reports the result code through its exit status.

// Two pages: the first readable and writable, the second inaccessible.
class GuardedPage {
 public:
  // Maps both pages in one call so that they are adjacent, then takes all access away from the
  // second. A failed system call aborts; inside a child this appears as death by a signal and so
  // fails the case instead of letting it run without a fence.
  GuardedPage() {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* p =
        ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base_ = static_cast<unsigned char*>(p);
    if (::mprotect(base_ + page_, page_, PROT_NONE) != 0) std::abort();
  }
  // One call releases both pages, whatever their protection. Hosts, tokens and records placed in
  // the page must not be used after this, so the page has to outlive the create call that reads
  // them.
  ~GuardedPage() { ::munmap(base_, 2 * page_); }
  // Copying is disabled because two owners would unmap the same address range twice.
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  // The first inaccessible byte.
  unsigned char* fence() const { return base_ + page_; }
  // Copies the first `readable` bytes of `record` so that they end at the fence.
  template <typename Record>
  Record* place(const Record& record, std::size_t readable) const {
    // With 40 readable bytes the record starts at fence - 40, and its byte 40 is the first that
    // faults. Callers must keep the size within one page and a multiple of the record's alignment.
    unsigned char* at = fence() - readable;
    // Copies no more than the source holds. If more bytes are requested than the record has, the
    // rest keep the zeros of the fresh anonymous mapping.
    std::memcpy(at, &record, std::min(readable, sizeof(Record)));
    // The result is typed as a whole record even when only its first bytes can be read. Touching a
    // later field through it faults, which is the purpose, so test code must not do so itself.
    return reinterpret_cast<Record*>(at);
  }

 private:
  std::size_t page_ = 0;
  unsigned char* base_ = nullptr;
};

// What the parent learned about the child. The result has a meaning only if exited is true;
// otherwise it stays 0 and the text says what happened.
struct ChildOutcome {
  bool exited = false;
  int result = 0;  // the child's z2_ezovev_result when it exited
  std::string how;
};

// An exit status holds only 0 to 255, while result codes can be negative. Adding 100 moves them
// into range: -1 leaves as 99 and is turned back into -1 by the parent, and the helper codes such
// as 50 leave as 150. Codes must stay between -100 and 155.
constexpr int kExitBias = 100;

// Runs `body` in a forked child and collects the result code it returns.
ChildOutcome run_in_child(const std::function<int()>& body) {
  // Empties the stdio buffers before the fork. Otherwise the child would inherit a copy of pending
  // output, and the same text could be written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {false, 0, "fork failed"};
  if (pid == 0) {
    // The body's local objects are gone before the exit. Ending with _exit then skips exit
    // handlers and static destructors, so the child does not run the test program's own shutdown.
    const int result = body();
    ::_exit(kExitBias + result);
  }
  // Uses the steady clock so that a change of the system time neither shortens nor extends the
  // limit. A child that hangs thus costs one failed case and not the whole run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    // WNOHANG makes the call return 0 while the child is still running, its pid once it has ended
    // and -1 on an error, so the loop can check the deadline between polls.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // Both a failed wait and a passed deadline end here. The child is killed first and then waited
    // for without WNOHANG, so that it does not remain as a zombie.
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {false, 0, "child did not finish within 60 s"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Takes the bias off again, so a status of 99 becomes result -1.
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status) - kExitBias, "exited"};
  if (WIFSIGNALED(status)) {
    // A read across the fence normally ends up here, as signal 11 (SIGSEGV) on Linux. The number
    // in the text tells it apart from an abort in the child's own setup.
    return {false, 0, std::string("killed by signal ") + std::to_string(WTERMSIG(status))};
  }
  return {false, 0, "ended in an unknown way"};
}

// Runs one full creation inside a child, where a failed gtest expectation would not reach the
// parent. Findings are therefore returned as numbers: the library's own result, or 50 and 51 when
// the handle does not fit that result.
int create_and_destroy(const z2_ezovev_config* config) {
  z2_ezovev* out = nullptr;
  const z2_ezovev_result result = z2_ezovev_create(config, &out);
  if (result == Z2_EZOVEV_OK) {
    // Success must come with a handle that can be destroyed; 50 reports that one of the two did
    // not hold.
    if (out == nullptr || z2_ezovev_destroy(out) != Z2_EZOVEV_OK) return 50;
  } else if (out != nullptr) {
    // A failed creation has to leave the out pointer null, the same rule expect_create checks in
    // the parent process.
    return 51;
  }
  return result;
}

// Checks how the child ended before looking at its code. The assertion stops this helper for a
// killed child, whose placeholder result of 0 must not be compared as if the library had returned
// it.
void expect_child_result(const std::function<int()>& body, int expected) {
  const ChildOutcome outcome = run_in_child(body);
  ASSERT_TRUE(outcome.exited) << outcome.how;
  EXPECT_EQ(outcome.result, expected);
}

// A valid one-endpoint configuration whose endpoint record the caller may replace.
z2_ezovev_config one_endpoint_config(const z2_ezovev_endpoint_config* endpoints,
                                     std::uint32_t count) {
  z2_ezovev_config config;
  z2_ezovev_config_init(&config);
  // Only the address is stored, so the array must outlive every use of the returned configuration.
  // The tests also pass addresses here that cannot be read.
  config.endpoints = endpoints;
  config.endpoint_count = count;
  config.queue_capacity_messages = 4;
  config.receive_chunk_bytes = 4096;
  return config;
}

// Leaves the token as the init function set it, which creation accepts. Endpoints made here share
// host and port and differ in client_id, since that is the field which must not repeat.
z2_ezovev_endpoint_config valid_endpoint(std::uint32_t client_id) {
  z2_ezovev_endpoint_config endpoint;
  z2_ezovev_endpoint_config_init(&endpoint);
  endpoint.client_id = client_id;
  endpoint.host = "127.0.0.1";
  endpoint.port = 40000;
  return endpoint;
}

TEST(CreateBoundedReads, NullOutReadsNothingOfTheConfiguration) {
  expect_child_result(
      [] {
        // The configuration address is the fence itself, so reading even its struct_size would
        // kill the child. Getting the error code back shows that the null out pointer was handled
        // first.
        GuardedPage page;
        const auto* config = reinterpret_cast<const z2_ezovev_config*>(page.fence());
        return z2_ezovev_create(config, nullptr);
      },
      Z2_EZOVEV_INVALID_ARGUMENT);
}

TEST(CreateBoundedReads, ShortConfigurationRecordIsNotReadPastItsSize) {
  // Records are 8-byte aligned, so every size here is a multiple of 8: exactly struct_size bytes
  // lie before the fence, copied from a record that would otherwise be valid.
  for (const std::uint32_t size : {8u, 16u, 24u, 72u, 96u}) {
    SCOPED_TRACE(size);
    expect_child_result(
        [size] {
          GuardedPage page;
          static const z2_ezovev_endpoint_config endpoint = valid_endpoint(1);
          z2_ezovev_config config = one_endpoint_config(&endpoint, 1);
          // The size must be set before place() copies the record, because the library sees the
          // copy. With size 72 the copy starts at fence - 72, so a look at any field from byte 72
          // onwards faults instead of returning an error.
          config.struct_size = size;
          return create_and_destroy(page.place(config, size));
        },
        Z2_EZOVEV_INVALID_ARGUMENT);
  }
  // A zero size with only the size field readable (8 bytes, for the alignment).
  expect_child_result(
      [] {
        GuardedPage page;
        z2_ezovev_config config;
        z2_ezovev_config_init(&config);
        config.struct_size = 0;
        return create_and_destroy(page.place(config, 8));
      },
      Z2_EZOVEV_INVALID_ARGUMENT);
}

TEST(CreateBoundedReads, LargerConfigurationSizeReadsOnlyTheKnownBytes) {
  // struct_size 200 with only the 104 known bytes readable.
  expect_child_result(
      [] {
        GuardedPage page;
        static const z2_ezovev_endpoint_config endpoint = valid_endpoint(1);
        z2_ezovev_config config = one_endpoint_config(&endpoint, 1);
        config.struct_size = 200;
        // sizeof config equals the readable 104 bytes, so the byte after the last known field is
        // already behind the fence. Success requires the library to accept the larger size without
        // following it.
        return create_and_destroy(page.place(config, sizeof config));
      },
      Z2_EZOVEV_OK);
}

TEST(CreateBoundedReads, FailedRecordChecksComeBeforeAnyEndpointRead) {
  // `endpoints` points at the inaccessible page: each failing record-level check must end the
  // call before an endpoint is looked at.
  using Change = void (*)(z2_ezovev_config&);
  struct Row {
    const char* name;
    Change change;
  };
  // Each edit breaks a rule of the configuration record and leaves the endpoint pointer alone. The
  // row with a maximum delay of 99 counts on the default initial delay being larger than that.
  const Row rows[] = {
      {"abi_version 2", [](z2_ezovev_config& c) { c.abi_version = 2; }},
      {"endpoint_count 0", [](z2_ezovev_config& c) { c.endpoint_count = 0; }},
      {"endpoint_count 4", [](z2_ezovev_config& c) { c.endpoint_count = 4; }},
      {"capacity 0", [](z2_ezovev_config& c) { c.queue_capacity_messages = 0; }},
      {"capacity 1048577", [](z2_ezovev_config& c) { c.queue_capacity_messages = 1048577; }},
      {"policy 3", [](z2_ezovev_config& c) { c.queue_full_policy = 3; }},
      {"chunk 4095", [](z2_ezovev_config& c) { c.receive_chunk_bytes = 4095; }},
      {"rcvbuf 0", [](z2_ezovev_config& c) { c.socket_receive_buffer_bytes = 0; }},
      {"connect 0", [](z2_ezovev_config& c) { c.connect_timeout_ms = 0; }},
      {"max below initial", [](z2_ezovev_config& c) { c.reconnect_max_delay_ms = 99; }},
      {"idle 86400001", [](z2_ezovev_config& c) { c.keepalive_idle_ms = 86400001; }},
      {"probes 256", [](z2_ezovev_config& c) { c.keepalive_probe_count = 256; }},
      {"stable 2147483648", [](z2_ezovev_config& c) { c.stable_connection_ms = 2147483648u; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Copied into a local so that the child's lambda captures just the function pointer and not
    // the whole row.
    const Change change = row.change;
    expect_child_result(
        [change] {
          GuardedPage page;
          // The count is 1 and the pointer is not null, so the endpoint list looks usable until it
          // is read. A record check moved behind the endpoint loop would show up here as a child
          // killed by a signal.
          z2_ezovev_config config = one_endpoint_config(
              reinterpret_cast<const z2_ezovev_endpoint_config*>(page.fence()), 1);
          change(config);
          return create_and_destroy(&config);
        },
        Z2_EZOVEV_INVALID_ARGUMENT);
  }
}

TEST(CreateBoundedReads, EndpointRecordsAreReadOnlyAsFarAsTheirChecksGo) {
  using Body = int (*)();
  // Each body builds its own page inside the child and returns what create_and_destroy gives. The
  // page is local to the body, so it is unmapped only after the library has finished with the
  // pointers into it.
  struct Row {
    const char* name;
    Body body;
    int expected;
  };
  const Row rows[] = {
      // struct_size 39: only its first 8 bytes readable (the closest an 8-byte aligned record
      // gets to the 39th byte), so host, port and token lie behind the fence.
      {"only endpoint has struct_size 39",
       [] {
         GuardedPage page;
         z2_ezovev_endpoint_config endpoint = valid_endpoint(1);
         endpoint.struct_size = 39;
         // Eight readable bytes are enough for struct_size but not for the whole record. A check
         // of another endpoint field behind them, made before the size is judged, would fault.
         const z2_ezovev_config config = one_endpoint_config(page.place(endpoint, 8), 1);
         return create_and_destroy(&config);
       },
       Z2_EZOVEV_INVALID_ARGUMENT},
      {"second endpoint has struct_size 39",
       [] {
         GuardedPage page;
         std::array<z2_ezovev_endpoint_config, 2> pair{valid_endpoint(1), valid_endpoint(2)};
         pair[1].struct_size = 39;
         // Starts 48 bytes before the fence: the first endpoint takes 40 of them and is fully
         // readable, and the second has just its first 8. The array stride is the 40-byte record
         // size, so the second struct_size is found at fence - 8.
         auto* at = reinterpret_cast<z2_ezovev_endpoint_config*>(page.fence() - 40 - 8);
         std::memcpy(static_cast<void*>(at), pair.data(), 40 + 8);
         const z2_ezovev_config config = one_endpoint_config(at, 2);
         return create_and_destroy(&config);
       },
       Z2_EZOVEV_INVALID_ARGUMENT},
      // The first endpoint fails, and the second lies wholly behind the fence: the checks of one
      // endpoint finish before the next is looked at.
      {"first endpoint struct_size 39, second unreadable",
       [] {
         GuardedPage page;
         z2_ezovev_endpoint_config endpoint = valid_endpoint(1);
         endpoint.struct_size = 39;
         // The single 40-byte record ends at the fence while the count says 2, so the second
         // endpoint begins on the first inaccessible byte. The rows below use the same placement
         // with other faults in the first endpoint.
         const z2_ezovev_config config = one_endpoint_config(page.place(endpoint, 40), 2);
         return create_and_destroy(&config);
       },
       Z2_EZOVEV_INVALID_ARGUMENT},
      {"first endpoint has no host, second unreadable",
       [] {
         GuardedPage page;
         z2_ezovev_endpoint_config endpoint = valid_endpoint(1);
         endpoint.host = nullptr;
         const z2_ezovev_config config = one_endpoint_config(page.place(endpoint, 40), 2);
         return create_and_destroy(&config);
       },
       Z2_EZOVEV_INVALID_ARGUMENT},
      {"first endpoint has port 0, second unreadable",
       [] {
         GuardedPage page;
         z2_ezovev_endpoint_config endpoint = valid_endpoint(1);
         endpoint.port = 0;
         const z2_ezovev_config config = one_endpoint_config(page.place(endpoint, 40), 2);
         return create_and_destroy(&config);
       },
       Z2_EZOVEV_INVALID_ARGUMENT},
      {"first endpoint token too long, second unreadable",
       [] {
         GuardedPage page;
         z2_ezovev_endpoint_config endpoint = valid_endpoint(1);
         endpoint.token_length = kMaxToken + 1;
         const z2_ezovev_config config = one_endpoint_config(page.place(endpoint, 40), 2);
         return create_and_destroy(&config);
       },
       Z2_EZOVEV_INVALID_ARGUMENT},
      // Accepted records: 40 bytes read whatever a larger struct_size says, the host up to its
      // NUL, and exactly token_length token bytes.
      {"endpoint struct_size 64 with 40 bytes readable",
       [] {
         GuardedPage page;
         z2_ezovev_endpoint_config endpoint = valid_endpoint(1);
         endpoint.struct_size = 64;
         // The record claims 24 bytes more than can be read. Neither validation nor copying may
         // use struct_size as the number of bytes to fetch.
         const z2_ezovev_config config = one_endpoint_config(page.place(endpoint, 40), 1);
         return create_and_destroy(&config);
       },
       Z2_EZOVEV_OK},
      {"host of 255 bytes ending at the fence",
       [] {
         GuardedPage page;
         // 255 characters and the NUL fill the 256 bytes exactly. A length check that looks at one
         // more character than the limit plus its terminator would fault.
         char* host = reinterpret_cast<char*>(page.fence() - 256);
         std::memset(host, 'h', 255);
         host[255] = '\0';
         z2_ezovev_endpoint_config endpoint = valid_endpoint(1);
         endpoint.host = host;
         const z2_ezovev_config config = one_endpoint_config(&endpoint, 1);
         return create_and_destroy(&config);
       },
       Z2_EZOVEV_OK},
      {"host of 1 byte ending at the fence",
       [] {
         GuardedPage page;
         // Two bytes, one character and its NUL, end at the fence. This catches code that reads a
         // fixed number of host bytes without stopping at the terminator.
         char* host = reinterpret_cast<char*>(page.fence() - 2);
         host[0] = 'h';
         host[1] = '\0';
         z2_ezovev_endpoint_config endpoint = valid_endpoint(1);
         endpoint.host = host;
         const z2_ezovev_config config = one_endpoint_config(&endpoint, 1);
         return create_and_destroy(&config);
       },
       Z2_EZOVEV_OK},
      {"token ending at the fence",
       [] {
         GuardedPage page;
         std::memset(page.fence() - 1000, 0x5A, 1000);
         z2_ezovev_endpoint_config endpoint = valid_endpoint(1);
         // Token bytes 0 to 999 are readable and byte 1000 is the fence. A token has no
         // terminator, so the length is the only bound the copy may use.
         endpoint.token = page.fence() - 1000;
         endpoint.token_length = 1000;
         const z2_ezovev_config config = one_endpoint_config(&endpoint, 1);
         return create_and_destroy(&config);
       },
       Z2_EZOVEV_OK},
      {"token pointer unreadable with length 0",
       [] {
         GuardedPage page;
         z2_ezovev_endpoint_config endpoint = valid_endpoint(1);
         // The pointer is not null but cannot be read, so a length of 0 has to prevent any access
         // through it.
         endpoint.token = page.fence();
         endpoint.token_length = 0;
         const z2_ezovev_config config = one_endpoint_config(&endpoint, 1);
         return create_and_destroy(&config);
       },
       Z2_EZOVEV_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Body body = row.body;
    // The row's function runs in the child, so a fault there ends that row and the loop goes on
    // with the next one.
    expect_child_result([body] { return body(); }, row.expected);
  }
}

TEST(CreateResources, RingTooLargeForTheAddressSpaceIsOutOfMemory) {
#ifdef Z2_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers reserve terabytes of address space, so an address-space limit "
                  "cannot be set, and their allocators abort instead of failing an allocation";
#else
  // Three rings of the largest size need 3 GiB; the child allows 2 GiB more than it uses.
  expect_child_result(
      [] {
        // The first number in statm is the total size of the process's address space in pages, the
        // same quantity RLIMIT_AS restricts. It is read here in the child, just before the limit
        // is set.
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
          std::fclose(statm);
        }
        // Codes 60 and 61 mark a failed preparation. They differ from the expected result, so the
        // case fails instead of passing without a limit in force.
        if (pages <= 0) return 60;
        const rlim_t used =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
        // The limit is current use plus 2 GiB. A ring of capacity 1048576 has two spare spans, so
        // two rings alone take 2 * 1048578 * 1024 bytes, which is 2 GiB and 4 KiB and already too
        // much. The limit applies to the child only and ends with it.
        const rlimit limit{used + (rlim_t{2} << 30), used + (rlim_t{2} << 30)};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 61;
        std::array<z2_ezovev_endpoint_config, 3> endpoints{valid_endpoint(1), valid_endpoint(2),
                                                           valid_endpoint(3)};
        z2_ezovev_config config = one_endpoint_config(endpoints.data(), 3);
        // This is the largest capacity validation accepts, so the failure has to come from
        // allocation and not from an argument check. create_and_destroy also confirms that no
        // handle is returned.
        config.queue_capacity_messages = 1048576;
        return create_and_destroy(&config);
      },
      Z2_EZOVEV_OUT_OF_MEMORY);
#endif
}

// ---- the client that creation builds ------------------------------------------------------

void expect_tuning(const zeva2::Tuning& t, const z2_ezovev_config& c) {
  // Compares field by field, so a failure names the value that went wrong. The ring capacity is
  // not part of Tuning and is checked separately by the caller. The function serves both the
  // client's own tuning and the one each endpoint holds.
  EXPECT_EQ(t.queue_full_policy, c.queue_full_policy);
  EXPECT_EQ(t.receive_chunk_bytes, c.receive_chunk_bytes);
  // The configuration field is signed and the stored one is not. Validation accepts only values
  // from 1 upwards, so the conversion cannot change an accepted number.
  EXPECT_EQ(t.socket_receive_buffer_bytes,
            static_cast<std::uint32_t>(c.socket_receive_buffer_bytes));
  EXPECT_EQ(t.connect_timeout_ms, c.connect_timeout_ms);
  EXPECT_EQ(t.token_send_timeout_ms, c.token_send_timeout_ms);
  EXPECT_EQ(t.poll_interval_ms, c.poll_interval_ms);
  EXPECT_EQ(t.reconnect_initial_delay_ms, c.reconnect_initial_delay_ms);
  EXPECT_EQ(t.reconnect_max_delay_ms, c.reconnect_max_delay_ms);
  EXPECT_EQ(t.stable_connection_ms, c.stable_connection_ms);
  EXPECT_EQ(t.keepalive_idle_ms, c.keepalive_idle_ms);
  EXPECT_EQ(t.keepalive_interval_ms, c.keepalive_interval_ms);
  EXPECT_EQ(t.keepalive_probe_count, c.keepalive_probe_count);
}

// Does nothing; the tests need a function with the right signature whose address can be recognised
// in the client. state_sink serves the same purpose.
void log_sink(void*, std::uint32_t, std::uint32_t, const char*) {}
void state_sink(void*, std::uint32_t, std::uint32_t, std::int32_t) {}

TEST(CreateCopies, ConfigurationHostsAndTokensMayBeChangedAndFreedAfterwards) {
  // Every tuning value differs from its default, so a value read from the wrong field shows.
  z2_ezovev_config expected;
  // This stack copy is the reference for all later comparisons. The library is given a separate
  // heap copy, which is overwritten and freed before anything is compared.
  z2_ezovev_config_init(&expected);
  expected.queue_capacity_messages = 5;
  expected.queue_full_policy = Z2_EZOVEV_QUEUE_FULL_DROP;
  expected.receive_chunk_bytes = 8000;
  expected.socket_receive_buffer_bytes = 123456;
  expected.connect_timeout_ms = 1111;
  expected.token_send_timeout_ms = 2222;
  expected.poll_interval_ms = 33;
  expected.reconnect_initial_delay_ms = 44;
  expected.reconnect_max_delay_ms = 5555;
  expected.stable_connection_ms = 6666;
  expected.keepalive_idle_ms = 7777;
  expected.keepalive_interval_ms = 8888;
  expected.keepalive_probe_count = 9;
  expected.log_callback = log_sink;
  expected.state_callback = state_sink;
  int user_marker = 0;
  expected.user_data = &user_marker;

  const std::vector<std::string> hosts = {"127.0.0.1", "localhost", std::string(255, 'q')};
  const std::vector<std::uint16_t> ports = {1, 65535, 4242};
  const std::vector<std::uint32_t> ids = {0, 0xFFFFFFFFu, 77};
  // The tokens cover an empty one, one with zero bytes inside and at its start, and one of the
  // largest size. A copy that treated the token as a C string would lose the second completely, as
  // its first byte is 0.
  std::vector<std::vector<std::uint8_t>> tokens = {{}, {0, 1, 2, 0, 255}, {}};
  tokens[2].resize(kMaxToken);
  for (std::size_t i = 0; i < tokens[2].size(); ++i) {
    // Mixing in i >> 8 makes neighbouring 256-byte blocks differ: byte 0 is 0 but byte 256 is 1. A
    // copy that repeated or shifted a block would therefore not compare equal.
    tokens[2][i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  }

  auto config = std::make_unique<z2_ezovev_config>(expected);
  auto endpoints = std::make_unique<z2_ezovev_endpoint_config[]>(3);
  std::vector<std::unique_ptr<char[]>> host_copies;
  std::vector<std::unique_ptr<std::uint8_t[]>> token_copies;
  for (std::size_t i = 0; i < 3; ++i) {
    host_copies.push_back(std::make_unique<char[]>(hosts[i].size() + 1));
    std::memcpy(host_copies[i].get(), hosts[i].c_str(), hosts[i].size() + 1);
    // One extra byte means that even an empty token gets an allocation that can be written to when
    // the buffers are overwritten below.
    token_copies.push_back(std::make_unique<std::uint8_t[]>(tokens[i].size() + 1));
    std::copy(tokens[i].begin(), tokens[i].end(), token_copies[i].get());
    z2_ezovev_endpoint_config_init(&endpoints[i]);
    endpoints[i].client_id = ids[i];
    endpoints[i].host = host_copies[i].get();
    endpoints[i].port = ports[i];
    // An empty token passes a null pointer for the first endpoint and a real one for the third.
    endpoints[i].token = i == 0 ? nullptr : token_copies[i].get();
    endpoints[i].token_length = static_cast<std::uint32_t>(tokens[i].size());
  }
  config->endpoints = endpoints.get();
  config->endpoint_count = 3;

  z2_ezovev* handle = nullptr;
  ASSERT_EQ(z2_ezovev_create(config.get(), &handle), Z2_EZOVEV_OK);

  // Overwrite, then free, everything the caller handed over.
  for (std::size_t i = 0; i < 3; ++i) {
    // The terminating NUL is left in place, so until the buffer is freed a borrowed host would
    // read as a well-formed string of x characters with the right length but the wrong content.
    std::memset(host_copies[i].get(), 'x', hosts[i].size());
    std::memset(token_copies[i].get(), 0xCC, tokens[i].size() + 1);
    std::memset(static_cast<void*>(&endpoints[i]), 0xCC, sizeof(z2_ezovev_endpoint_config));
  }
  std::memset(static_cast<void*>(config.get()), 0xCC, sizeof(z2_ezovev_config));
  // Freeing after overwriting covers two mistakes: a kept pointer reads wrong bytes if the memory
  // is not reused, and a memory checker can report the access itself.
  host_copies.clear();
  token_copies.clear();
  endpoints.reset();
  config.reset();

  // Goes through the handle into the internal client, because the stored copies are compared
  // directly here instead of through API calls.
  zeva2::Client* client = handle->client.get();
  ASSERT_NE(client, nullptr);
  expect_tuning(client->tuning, expected);
  EXPECT_EQ(client->queue_capacity, 5u);
  // The message callback was left as the init function set it, so this also shows that none of the
  // other two callbacks was stored in its place.
  EXPECT_EQ(client->callbacks.message_callback, nullptr);
  EXPECT_EQ(client->callbacks.log_callback, &log_sink);
  EXPECT_EQ(client->callbacks.state_callback, &state_sink);
  EXPECT_EQ(client->callbacks.user_data, &user_marker);
  ASSERT_EQ(client->endpoint_states.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Endpoint states are expected in configuration order, which is what lets index i select the
    // matching identifier, host, port and token.
    const zeva2::EndpointState& endpoint = *client->endpoint_states[i];
    // The endpoint's link reaches exactly this client's parts.
    EXPECT_EQ(&endpoint.owner.run(), &client->run);
    EXPECT_EQ(&endpoint.owner.events(), &client->events);
    EXPECT_EQ(&endpoint.owner.errors(), &client->errors);
    EXPECT_EQ(&endpoint.owner.callbacks(), &client->callbacks);
    EXPECT_EQ(endpoint.client_id, ids[i]);
    EXPECT_EQ(endpoint.connection.host, hosts[i]);
    EXPECT_EQ(endpoint.connection.port, ports[i]);
    // Compared as bytes; a mismatch reports sizes only, never token contents.
    EXPECT_TRUE(std::equal(endpoint.connection.token.begin(), endpoint.connection.token.end(),
                           tokens[i].begin(), tokens[i].end()))
        << "token copy differs: " << endpoint.connection.token.size() << " bytes held, "
        << tokens[i].size() << " configured";
    expect_tuning(endpoint.tuning, expected);
    EXPECT_EQ(endpoint.ring.capacity(), 5u);
  }
  EXPECT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK);
}

// Counts directory entries that do not begin with a dot, which leaves out the two links to the
// directory itself and its parent. A directory that cannot be opened gives 0, so callers have to
// rule out 0 before trusting a comparison.
std::size_t entries_in(const char* directory) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// A polling client of three endpoints, with log and state callbacks so that a start would need
// an event thread.
struct FreshClient {
  std::array<z2_ezovev_endpoint_config, 3> endpoints{valid_endpoint(10), valid_endpoint(20),
                                                     valid_endpoint(30)};
  // Refers to the array declared above it; members are initialised in declaration order, so the
  // endpoints must stay first. The pointer leads into this object, so a copied FreshClient would
  // still use the endpoints of the original.
  z2_ezovev_config config = one_endpoint_config(endpoints.data(), 3);
  // Stays null until the test itself calls create with this address. A set handle belongs to this
  // object and is destroyed with it.
  z2_ezovev* handle = nullptr;

  explicit FreshClient(std::uint32_t capacity, std::uint32_t chunk) {
    config.queue_capacity_messages = capacity;
    config.receive_chunk_bytes = chunk;
    config.log_callback = log_sink;
    config.state_callback = state_sink;
  }
  ~FreshClient() {
    // A test that destroys the client by hand must set the handle back to null, or it would be
    // destroyed a second time here. A test that stops at a failed assertion still gets its client
    // cleaned up.
    if (handle != nullptr) {
      EXPECT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK);
    }
  }
};

TEST(CreatedClient, StartsNoThreadAndOpensNoDescriptor) {
  FreshClient fresh(16, 4096);
  // Both counts are taken after the setup object exists and before the create call, so only what
  // creation does can change them. The descriptor that opendir uses appears in both readings of
  // the fd directory and cancels out.
  const std::size_t threads = entries_in("/proc/self/task");
  const std::size_t descriptors = entries_in("/proc/self/fd");
  // Guards against a directory that could not be opened: two failed readings would both be 0 and
  // the comparison below would pass without having checked anything.
  ASSERT_GT(threads, 0u);
  ASSERT_GT(descriptors, 0u);
  ASSERT_EQ(z2_ezovev_create(&fresh.config, &fresh.handle), Z2_EZOVEV_OK);
  EXPECT_EQ(entries_in("/proc/self/task"), threads);
  EXPECT_EQ(entries_in("/proc/self/fd"), descriptors);
}

TEST(CreatedClient, IsIdleWithEmptyLastErrorStoppedReadsAndZeroCounters) {
  FreshClient fresh(7, 4096);
  ASSERT_EQ(z2_ezovev_create(&fresh.config, &fresh.handle), Z2_EZOVEV_OK);

  char text[32];
  // Filled with a visible character so that the empty string below must have been written by the
  // call. The returned 1 counts the terminating NUL, so an empty message still has size 1.
  std::memset(text, 'X', sizeof text);
  EXPECT_EQ(z2_ezovev_copy_last_error(fresh.handle, text, sizeof text), 1u);
  EXPECT_EQ(text[0], '\0');

  for (const auto& endpoint : fresh.endpoints) {
    SCOPED_TRACE(endpoint.client_id);
    std::uint8_t buffer[1000];
    std::uint32_t length = 0;
    EXPECT_EQ(z2_ezovev_read(fresh.handle, endpoint.client_id, buffer, sizeof buffer, &length, 0),
              Z2_EZOVEV_STOPPED);

    z2_ezovev_stats stats;
    // Fills the record with a non-zero pattern, so each zero expected below has to be written by
    // the library. The size is set afterwards because the pattern overwrites that field as well.
    std::memset(static_cast<void*>(&stats), 0xA5, sizeof stats);
    stats.struct_size = sizeof stats;
    ASSERT_EQ(z2_ezovev_get_stats(fresh.handle, endpoint.client_id, &stats), Z2_EZOVEV_OK);
    EXPECT_EQ(stats.struct_size, 144u);
    EXPECT_EQ(stats.client_id, endpoint.client_id);
    EXPECT_EQ(stats.connected, 0u);
    EXPECT_EQ(stats.effective_receive_buffer_bytes, 0u);
    EXPECT_EQ(stats.bytes_received, 0u);
    EXPECT_EQ(stats.messages_received, 0u);
    EXPECT_EQ(stats.messages_enqueued, 0u);
    EXPECT_EQ(stats.messages_delivered, 0u);
    EXPECT_EQ(stats.messages_dropped, 0u);
    EXPECT_EQ(stats.queue_full_events, 0u);
    EXPECT_EQ(stats.queue_blocked_ns, 0u);
    EXPECT_EQ(stats.connect_attempts, 0u);
    EXPECT_EQ(stats.reconnect_attempts, 0u);
    EXPECT_EQ(stats.receive_errors, 0u);
    EXPECT_EQ(stats.protocol_errors, 0u);
    EXPECT_EQ(stats.callback_exceptions, 0u);
    EXPECT_EQ(stats.queue_depth, 0u);
    // The configured capacity of 7 is reported even though nothing has started, while the depth
    // next to it is 0.
    EXPECT_EQ(stats.queue_capacity, 7u);
    EXPECT_EQ(stats.last_receive_unix_ns, 0);
    EXPECT_EQ(stats.last_socket_error, 0);
    EXPECT_EQ(stats.reserved, 0u);
  }
}

TEST(CreatedClient, EndpointsHaveTheirLayoutBuffersAndSeeds) {
  constexpr std::uint32_t kCapacity = 3;
  constexpr std::uint32_t kChunk = 5000;
  FreshClient fresh(kCapacity, kChunk);
  ASSERT_EQ(z2_ezovev_create(&fresh.config, &fresh.handle), Z2_EZOVEV_OK);
  zeva2::Client* client = fresh.handle->client.get();
  ASSERT_EQ(client->endpoint_states.size(), 3u);
  EXPECT_FALSE(client->run.running.load());

  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    zeva2::EndpointState& endpoint = *client->endpoint_states[i];
    EXPECT_EQ(endpoint.client_id, fresh.endpoints[i].client_id) << "configuration order";
    // Each endpoint state must begin on a 64-byte boundary, so however it is allocated, that
    // alignment has to be respected.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&endpoint) % 64, 0u);
    // Looking up an identifier must lead to the same object as the index, not to an equal copy.
    EXPECT_EQ(client->find_endpoint(endpoint.client_id), &endpoint);

    ASSERT_EQ(endpoint.receive.receive_buffer.size(), kChunk);
    EXPECT_TRUE(std::all_of(endpoint.receive.receive_buffer.begin(),
                            endpoint.receive.receive_buffer.end(),
                            [](unsigned char b) { return b == 0; }));
    // The seed must lie in 1 to 2147483646, so 0 and 2147483647 are both excluded. The exact value
    // depends on the clock, so only its range can be checked.
    EXPECT_GE(endpoint.connection.jitter_state, 1u);
    EXPECT_LE(endpoint.connection.jitter_state, 2147483646u);
    EXPECT_EQ(endpoint.connection.active_socket, -1);
    EXPECT_FALSE(endpoint.threads.network_thread.joinable());
    EXPECT_FALSE(endpoint.threads.dispatch_thread.joinable());

    // The ring: the first reserved record is the start of its 64-byte aligned bytes.
    zeva2::MessageRing& ring = endpoint.ring;
    EXPECT_EQ(ring.capacity(), kCapacity);
    EXPECT_EQ(ring.depth(), 0u);
    // Turns slots into byte pointers, so that distances between records can be stated in bytes and
    // not in slot objects.
    const auto at = [](const zeva2::MessageSlot* slot) {
      return reinterpret_cast<const unsigned char*>(slot);
    };
    // Reserving does not use up the slot. The first pass of the loop below reserves again without
    // a publish in between and expects this same address.
    zeva2::MessageSlot* const first = ring.reserve_slot(Z2_EZOVEV_MAX_PAYLOAD);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
    // Filling it with the largest messages, each published alone, shows capacity records in
    // use, one 1024-byte span each; after each pop the next goes behind them, until the
    // capacity + 2 spans are used and the next record starts the ring over.
    for (std::uint32_t n = 0; n < kCapacity; ++n) {
      zeva2::MessageSlot* slot = ring.reserve_slot(Z2_EZOVEV_MAX_PAYLOAD);
      ASSERT_EQ(at(slot), at(first) + n * zeva2::kMessageSpan);
      // Publishing is what moves the ring on, so the next reservation lies one span further. For
      // capacity 3 the records start at byte offsets 0, 1024 and 2048.
      zeva2::test::publish_one(ring, Z2_EZOVEV_MAX_PAYLOAD);
    }
    // Even a message without payload is refused, although two spans are still unused: the limit is
    // the number of messages, not the remaining bytes.
    EXPECT_EQ(ring.reserve_slot(0), nullptr) << "a ring of capacity 3 holds 3 messages";
    EXPECT_EQ(ring.depth(), kCapacity);
    for (std::uint32_t n = kCapacity; n < kCapacity + 2; ++n) {
      ASSERT_NE(ring.peek_slot(), nullptr);
      // Each pop makes room for one message, so the ring is full again after the publish below.
      // The new records land at offsets 3072 and 4096, which are the two spans beyond the
      // capacity.
      ring.pop_slot();
      EXPECT_EQ(at(ring.reserve_slot(Z2_EZOVEV_MAX_PAYLOAD)), at(first) + n * zeva2::kMessageSpan);
      zeva2::test::publish_one(ring, Z2_EZOVEV_MAX_PAYLOAD);
    }
    ASSERT_NE(ring.peek_slot(), nullptr);
    // Removes the third message. Those at offsets 3072 and 4096 remain, and the start of the ring
    // is free for the next record.
    ring.pop_slot();
    EXPECT_EQ(ring.reserve_slot(1), first) << "the record after the last one starts the ring over";
    // Two published messages remain; the reserved slot was never published.
    EXPECT_EQ(ring.reset(), 2u);
  }
}

TEST(CreatedClient, EndpointsOfOneClientAreSeededApart) {
  // Seeds come from separate clock readings, so three endpoints rarely share one; allow a few
  // clients in case a coarse clock gives two equal readings.
  bool distinct = false;
  // Stops at the first client whose three seeds all differ, and fails only if five clients in a
  // row contain an equal pair. Each pass destroys its client before the next one is made.
  for (int attempt = 0; attempt < 5 && !distinct; ++attempt) {
    FreshClient fresh(1, 4096);
    ASSERT_EQ(z2_ezovev_create(&fresh.config, &fresh.handle), Z2_EZOVEV_OK);
    const auto& states = fresh.handle->client->endpoint_states;
    distinct = states[0]->connection.jitter_state != states[1]->connection.jitter_state &&
               states[1]->connection.jitter_state != states[2]->connection.jitter_state &&
               states[0]->connection.jitter_state != states[2]->connection.jitter_state;
  }
  EXPECT_TRUE(distinct);
}

TEST(CreatedClient, ConcurrentCreationsShareNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        // Thread t uses capacity 1 + t, so the values run from 1 to 4 and a configuration mixed up
        // between threads can be seen in the result.
        FreshClient fresh(static_cast<std::uint32_t>(1 + t), 4096);
        // Identifiers stay apart between threads: thread 0 uses 1000 to 1024 and thread 3 uses
        // 1300 to 1324. The change after construction takes effect because the configuration
        // points at this array.
        fresh.endpoints[0].client_id = static_cast<std::uint32_t>(1000 + t * 100 + round);
        // The result is tested first, and the short-circuit keeps the handle from being followed
        // after a failed creation. Problems are counted in an atomic and judged by the main thread
        // once all workers have been joined.
        if (z2_ezovev_create(&fresh.config, &fresh.handle) != Z2_EZOVEV_OK ||
            fresh.handle->client->endpoint_states[0]->client_id != fresh.endpoints[0].client_id ||
            fresh.handle->client->queue_capacity != static_cast<std::uint32_t>(1 + t)) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(CreatedClient, DestroyOfANeverStartedClientSucceeds) {
  FreshClient fresh(4, 4096);
  ASSERT_EQ(z2_ezovev_create(&fresh.config, &fresh.handle), Z2_EZOVEV_OK);
  // A stop before any start is a no-op that leaves destroy free to work.
  EXPECT_EQ(z2_ezovev_stop(fresh.handle), Z2_EZOVEV_OK);
  EXPECT_EQ(z2_ezovev_destroy(fresh.handle), Z2_EZOVEV_OK);
  // The handle is no longer valid after the destroy, and clearing it keeps the FreshClient
  // destructor from destroying it again.
  fresh.handle = nullptr;
  EXPECT_EQ(z2_ezovev_destroy(nullptr), Z2_EZOVEV_INVALID_ARGUMENT);
}

}  // namespace
