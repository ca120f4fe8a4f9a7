// SPDX-License-Identifier: Apache-2.0
// The library's threads as the process sees them: each names itself by its role and endpoint
// position, and a callback may end its own thread with pthread_exit (as an interpreter does to
// its threads at exit) without taking the process down.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace {

using namespace e2e;
using zeva2::test::sequence_frames;

// The names of this process's threads, sorted; a name appears once its thread has run.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("z2-", 0) == 0) names.push_back(name);
  }
  ::closedir(tasks);
  std::sort(names.begin(), names.end());
  return names;
}

void ignore_log(void*, std::uint32_t, std::uint32_t, const char*) {}
void ignore_message(void*, std::uint32_t, const std::uint8_t*, std::uint32_t) {}

struct NamesCase {
  const char* name;
  bool callbacks;
  std::vector<std::string> expected;  // sorted
};

class ThreadNames : public testing::TestWithParam<NamesCase> {};

// Positions, not client_ids: a ten-digit id would not fit the kernel's 15 bytes.
TEST_P(ThreadNames, NameRoleAndEndpointPosition) {
  const NamesCase& param = GetParam();
  FixtureServer first;
  FixtureServer second;
  ClientBuilder builder;
  builder.endpoint(4000000000u, first.port()).endpoint(7, second.port());
  if (param.callbacks) {
    builder.config.message_callback = &ignore_message;
    builder.config.log_callback = &ignore_log;
  } else {
    builder.polling();
  }
  ClientHandle client = builder.create();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  EXPECT_TRUE(eventually([&] { return thread_names() == param.expected; }))
      << "last seen: " << testing::PrintToString(thread_names());
  EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  EXPECT_TRUE(eventually([] { return thread_names().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadNames,
                         testing::Values(NamesCase{"Callbacks",
                                                   true,
                                                   {"z2-cb/1", "z2-cb/2", "z2-events", "z2-net/1",
                                                    "z2-net/2"}},
                                         NamesCase{"Polling", false, {"z2-net/1", "z2-net/2"}}),
                         CaseName());

enum class Exiting { Message, Log, State };

struct ExitCase {
  const char* name;
  Exiting callback;
};

// Ends the thread of the first callback of the chosen kind; counts the calls of every kind.
struct ThreadExit {
  Exiting callback = Exiting::Message;
  std::atomic<int> exits{0};
  std::atomic<int> calls{0};

  void maybe_exit(Exiting kind) {
    calls.fetch_add(1);
    if (kind == callback && exits.fetch_add(1) == 0) ::pthread_exit(nullptr);
  }
  static void on_message(void* user, std::uint32_t, const std::uint8_t*, std::uint32_t) {
    static_cast<ThreadExit*>(user)->maybe_exit(Exiting::Message);
  }
  static void on_log(void* user, std::uint32_t, std::uint32_t, const char*) {
    static_cast<ThreadExit*>(user)->maybe_exit(Exiting::Log);
  }
  static void on_state(void* user, std::uint32_t, std::uint32_t, std::int32_t) {
    static_cast<ThreadExit*>(user)->maybe_exit(Exiting::State);
  }
};

class CallbackThreadExit : public testing::TestWithParam<ExitCase> {};

// The thread's forced unwind must pass every frame of the library: swallowed, glibc aborts the
// process; through a noexcept frame, std::terminate does. The client itself stays usable.
TEST_P(CallbackThreadExit, EndsOnlyThatThreadAndTheClientStopsAndRestarts) {
  constexpr std::uint32_t kId = 3;
  FixtureServer server(send_then_hold(token_for(kId), sequence_frames(4, 8)));
  ThreadExit exit;
  exit.callback = GetParam().callback;
  ClientBuilder builder;
  builder.endpoint(kId, server.port()).user_data(&exit);
  builder.config.message_callback = &ThreadExit::on_message;
  builder.config.log_callback = &ThreadExit::on_log;
  builder.config.state_callback = &ThreadExit::on_state;
  ClientHandle client = builder.create();
  for (int run = 1; run <= 2; ++run) {
    exit.exits.store(0);
    ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
    ASSERT_TRUE(eventually([&] { return exit.exits.load() >= 1; })) << "run " << run;
    ASSERT_TRUE(wait_connected(client.get(), kId)) << "run " << run;
    EXPECT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  }
  EXPECT_EQ(z2_ezovev_destroy(client.release()), Z2_EZOVEV_OK);
  EXPECT_TRUE(eventually([] { return thread_names().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Threads, CallbackThreadExit,
                         testing::Values(ExitCase{"FromMessageCallback", Exiting::Message},
                                         ExitCase{"FromLogCallback", Exiting::Log},
                                         ExitCase{"FromStateCallback", Exiting::State}),
                         CaseName());

}  // namespace
