// SPDX-License-Identifier: Apache-2.0
// Runs tests/c/e2e_client.c, a C99 application of the library, against a fixture server: it
// must receive every message by polling, report matching statistics and shut down cleanly.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace {

using namespace e2e;
using zeva2::test::frame;
using zeva2::test::to_bytes;

// Must equal kToken in e2e_client.c, which presents its own copy to the server.
constexpr const char* kToken = "c-program-token";

// `finished` means that end of output was seen before the deadline; `status` is the raw waitpid
// value, to be decoded with WIFEXITED and WEXITSTATUS.
struct ProgramRun {
  bool finished = false;
  int status = 0;
  std::string output;
};

// Runs the program with its standard output captured; kills it if it outlives `timeout`.
ProgramRun run_program(const std::vector<std::string>& args, Millis timeout) {
  ProgramRun run;
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  // The pointers refer to the strings in `args`, which stay alive through the fork, and execv
  // needs the closing null pointer.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return run;
  }
  if (child == 0) {
    // Only stdout goes into the pipe; the program's error messages still reach the test's own
    // stderr.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited from
    // the test process.
    _exit(127);
  }
  // While the parent held this write end open, read could never report end of output.
  close(out[1]);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Recomputed on every round, so neither steady output nor interrupted calls can stretch the
    // total timeout.
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd readable{out[0], POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[4096];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      run.finished = true;  // end of output: the program closed its stdout, normally by exiting
      break;
    }
    run.output.append(chunk, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // The kill has to come first because waitpid has no time limit of its own. Until it is reaped
  // the child keeps its pid, so the signal cannot hit another process.
  if (!run.finished) kill(child, SIGKILL);
  waitpid(child, &run.status, 0);
  return run;
}

TEST(CProgram, ReceivesByPollingReportsStatsAndShutsDown) {
  constexpr std::uint32_t kCount = 200;
  Bytes stream;
  std::uint64_t bytes = 0;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    const Bytes one = frame(to_bytes("message " + std::to_string(i)));
    stream.insert(stream.end(), one.begin(), one.end());
    // Sums whole frames, not just payloads, to match what bytes_received counts.
    bytes += one.size();
  }
  FixtureServer server(send_then_hold(kToken, stream));

  const ProgramRun run =
      run_program({Z2_C_PROGRAM, std::to_string(server.port()), std::to_string(kCount)}, 120s);
  ASSERT_TRUE(run.finished) << "the program hung; output so far:\n" << run.output;
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status << ", output:\n" << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  EXPECT_NE(run.output.find("received 200 messages\n"), std::string::npos) << run.output;
  // The program prints these after stopping, hence connected=0; a single reconnect would already
  // make connect_attempts 2.
  EXPECT_NE(run.output.find("client_id=1 connected=0 messages_received=200 "
                            "messages_delivered=200 bytes_received=" +
                            std::to_string(bytes) + " queue_depth=0 connect_attempts=1\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("last_error=\"\"\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("stopped\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(kToken), std::string::npos) << "the output contains the token";
  EXPECT_TRUE(server.wait_for_handlers_done(1, kWait)) << "the program left its connection open";
  EXPECT_TRUE(server.handler_errors().empty());
}

}  // namespace
