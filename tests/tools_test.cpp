// SPDX-License-Identifier: Apache-2.0
// The command-line tools, run as separate processes over loopback: argument errors, a full
// run with the sequence check, record and replay, tokens, faults and pacing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_writer.hpp"
#include "exposition.hpp"
#include "messages/little_endian.hpp"
#include "sanitizers.hpp"
#include "tool_process.hpp"
#include "zeva2_roz_ovudid.h"
#include "zeva2_roz_ovudid_metrics.hpp"
#if Z2_HAVE_PROMETHEUS_CPP
#include <prometheus/text_serializer.h>

#include "zeva2_roz_ovudid_prometheus.hpp"
#endif

#ifndef Z2_RECV_METRICS_BUILT
// These defaults make a feature count as absent unless the build says otherwise. The first two are
// tested in ordinary if statements, so they need a value even when the build defines nothing; the
// tests that depend on them then skip.
#define Z2_RECV_METRICS_BUILT 0
#endif
#ifndef Z2_SERVE_CAPTURES_BUILT
#define Z2_SERVE_CAPTURES_BUILT 0
#endif
#ifndef Z2_HAVE_PROMETHEUS_CPP
// An undefined name counts as 0 in the #if around the includes above, so this default agrees with
// the choice already made there.
#define Z2_HAVE_PROMETHEUS_CPP 0
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zeva2::test::Exposition;
using zeva2::test::parse_exposition;

// Generous: the sanitizer builds run these processes several times slower.
constexpr milliseconds kProcessTimeout{60000};
// The default limit for waiting on output, on a socket or on a scrape. It is spent in full only
// when something fails, since the waits return as soon as their condition holds.
constexpr milliseconds kWaitTimeout{20000};

// A file that does not exist gives an empty result rather than an error, which the loops that poll
// a growing file rely on.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
  return zeva2::test::read_whole_file(path);
}

// Replaces any earlier content. The stream closes when the function returns, so a tool started
// afterwards reads the whole file.
void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void put_le32(Bytes& out, std::uint32_t v) {
  unsigned char bytes[4];
  zeva2::store_le32(bytes, v);
  out.insert(out.end(), bytes, bytes + sizeof bytes);
}
void put_le64(Bytes& out, std::uint64_t v) {
  unsigned char bytes[8];
  zeva2::store_le64(bytes, v);
  out.insert(out.end(), bytes, bytes + sizeof bytes);
}

// One frame as it travels on the wire and lies in a frames file: the payload's length as four
// little-endian bytes, not counting those four, then the payload. An empty payload gives four zero
// bytes.
void append_frame(Bytes& out, const Bytes& payload) {
  put_le32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

// CLOCK_MONOTONIC is common to the processes of one machine, so a time written here can be
// compared with one taken in z2-recv.
std::uint64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// The synthetic payload as z2-serve writes it: sequence, send time, filler from the sequence.
Bytes synthetic_payload(std::uint64_t sequence, std::size_t size) {
  Bytes p;
  put_le64(p, sequence);
  put_le64(p, monotonic_ns());
  // Each filler byte depends on the sequence number and its own offset, which lets the receiver
  // detect a damaged one. For sequence 5 and offset 16 the sum is 155 + 112 + 1 = 268, stored as
  // 12. Sizes below 16 still give the 16-byte header.
  for (std::size_t i = 16; i < size; ++i) {
    p.push_back(static_cast<std::uint8_t>(sequence * 31u + i * 7u + 1u));
  }
  return p;
}

// An empty needle counts as not contained, whereas std::search alone would find it at once. The
// token test depends on this when its client has no token.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(),
                                        needle.end()) != haystack.end();
}

// Two lower-case digits per byte, without separators, so a token printed by a plain hex dump would
// be found by a text search.
std::string hex(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Counts newline characters, so a last line without one is not included; the usage checks
// therefore also require that the one error line is terminated.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The tools' text log line: an RFC 3339 UTC time to the millisecond, then the level.
bool is_log_line(const std::string& line, const std::string& level = "") {
  // An empty level accepts a log line of whatever level.
  const auto parts = zeva2::test::parse_text_log_line(line);
  return parts && (level.empty() || parts->level == level);
}
// ---- processes ------------------------------------------------------------------------------

// A tool running as a child, its output in files so it can never block on a full pipe.
class Process {
 public:
  // The serial number gives each child its own pair of files in the test's directory, such as
  // proc3.out and proc3.err; the second name is the first with its last four characters replaced.
  // The members are initialised in the order of their declaration, so both paths exist before
  // process_ uses them.
  Process(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
          const std::string& stdin_path = "/dev/null")
      : out_path_(dir + "/proc" + std::to_string(++serial_) + ".out"),
        err_path_(out_path_.substr(0, out_path_.size() - 4) + ".err"),
        process_(launch(program, args, stdin_path), out_path_, err_path_) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reports what the process object knows; wait_for_output calls wait with a zero time-out between
  // its polls.
  bool running() const { return process_.running(); }
  pid_t pid() const { return process_.pid(); }

  // The exit status, or -signal; nullopt if it is still running at the deadline.
  std::optional<int> wait(milliseconds timeout = kProcessTimeout) { return process_.wait(timeout); }

  void signal(int signal_number) { process_.signal(signal_number); }
  std::optional<int> signal_and_wait(int signal_number) {
    signal(signal_number);
    return wait();
  }

  std::string out() const { return read_text(out_path_); }
  std::string err() const { return read_text(err_path_); }
  // Standard output followed by standard error, as bytes. The token tests search this instead of
  // two strings, so that a token in either stream is found.
  Bytes raw_output() const {
    Bytes all = read_file(out_path_);
    const Bytes err = read_file(err_path_);
    all.insert(all.end(), err.begin(), err.end());
    return all;
  }

  // Polls the output files until `predicate` holds; false at the deadline or when the
  // process ended without it holding.
  template <typename Predicate>
  bool wait_for_output(Predicate predicate, milliseconds timeout = kWaitTimeout) {
    // The output is read from the files afresh in each round, so the predicate sees everything
    // written so far and not only what is new.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (predicate(out(), err())) return true;
      // The predicate is tried once more after the process has ended or time has run out: output
      // written between the first look and the exit would otherwise be missed.
      if (!running() || Clock::now() >= deadline) return predicate(out(), err());
      wait(milliseconds(0));
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

 private:
  static zeva2::test::Launch launch(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::string& stdin_path) {
    zeva2::test::Launch l;
    l.program = program;
    l.args = args;
    l.stdin_path = stdin_path;
    return l;
  }

  // Shared by all objects of the class, so two processes in the same directory cannot get the same
  // file names. It is changed without a lock; processes are started from the test's own thread
  // only.
  static inline int serial_ = 0;
  std::string out_path_;
  std::string err_path_;
  zeva2::test::ToolProcess process_;
};

// ---- raw loopback client --------------------------------------------------------------------

class RawClient {
 public:
  // A refused connection is not a test failure here. It is recorded for connected(), because some
  // tests expect the refusal; the socket exists either way and the destructor closes it.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Closed is an orderly end of the stream and Reset an RST from the peer. The fault tests need
  // the two apart, which is why a failed recv looks at errno.
  enum class End { Data, Timeout, Closed, Reset, Error };
  struct ReadResult {
    End end;
    std::size_t n;
  };

  // Reads up to `n` bytes into `out`, waiting at most `timeout` for each piece.
  ReadResult read_some(Bytes& out, std::size_t n, milliseconds timeout) {
    // Waits with poll first, so recv is called when there is something to report. A time-out of
    // zero makes this a probe: Timeout then means that the connection is open and has nothing to
    // read.
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return {End::Timeout, 0};
    std::uint8_t buffer[65536];
    // One call returns at most 65536 bytes, and fewer if fewer have arrived; read_exact loops for
    // a fixed amount. What was read is appended to `out`, not written over it.
    const ssize_t got = ::recv(fd_, buffer, std::min(n, sizeof buffer), 0);
    if (got == 0) return {End::Closed, 0};
    if (got < 0) return {errno == ECONNRESET ? End::Reset : End::Error, 0};
    out.insert(out.end(), buffer, buffer + got);
    return {End::Data, static_cast<std::size_t>(got)};
  }

  // Exactly `n` bytes, or how the stream ended before them.
  End read_exact(Bytes& out, std::size_t n, milliseconds timeout = kWaitTimeout) {
    // One deadline covers the whole amount, so a peer that sends a byte now and then cannot extend
    // the wait. When the stream ends early, the bytes read up to then stay in `out`.
    const auto deadline = Clock::now() + timeout;
    std::size_t have = 0;
    while (have < n) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return End::Timeout;
      const ReadResult r = read_some(out, n - have, left);
      if (r.end != End::Data) return r.end;
      have += r.n;
    }
    return End::Data;
  }

  // One frame's payload, or how the stream ended.
  End read_frame(Bytes& payload, milliseconds timeout = kWaitTimeout) {
    // The time-out applies once to the four header bytes and once more to the payload. An empty
    // frame needs no second read and returns Data with an empty payload.
    Bytes header;
    const End h = read_exact(header, 4, timeout);
    if (h != End::Data) return h;
    payload.clear();
    return read_exact(payload, zeva2::load_le32(header.data()), timeout);
  }

  void send(const Bytes& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it the SIGPIPE
    // would end the whole test program. The assertion leaves only this function, so the caller
    // goes on after a failure.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // For a peer that may already have closed: false when not all of `bytes` went out.
  bool try_send(const Bytes& bytes) {
    // Returns false instead of failing, for the tests in which the server is expected to close
    // while the request is still being sent.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// ---- the tools ------------------------------------------------------------------------------

// A finished run of a tool.
struct ToolRun {
  // Empty if the tool was still running at the deadline, the negated signal number if a signal
  // ended it. Comparing it with a plain number fails in both cases.
  std::optional<int> code;
  std::string out;
  std::string err;
};

class ToolsTest : public testing::Test {
 protected:
  // Tests need the two built programs; without them they are skipped rather than failed. The skip
  // returns from this function only, so a derived SetUp has to ask IsSkipped before it goes on.
  void SetUp() override {
    serve_ = zeva2::test::built_tools_dir() + "/z2-serve";
    recv_ = zeva2::test::built_tools_dir() + "/z2-recv";
    if (::access(serve_.c_str(), X_OK) != 0 || ::access(recv_.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "z2-serve and z2-recv are not built in " << zeva2::test::built_tools_dir()
                   << "; build their targets first";
    }
    std::string pattern = testing::TempDir() + "z2-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Assigned after mkdtemp has succeeded, which is how TearDown knows that there is a directory
    // to remove.
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Starts the tool and returns at once. The caller owns the process and has to wait for the ports
  // line itself, or use serve, which does so.
  std::unique_ptr<Process> start_serve(const std::vector<std::string>& args,
                                       const std::string& stdin_path = "/dev/null") {
    return std::make_unique<Process>(dir_, serve_, args, stdin_path);
  }
  std::unique_ptr<Process> start_recv(const std::vector<std::string>& args) {
    return std::make_unique<Process>(dir_, recv_, args);
  }

  // Starts z2-serve and reads the ports from its first line.
  std::vector<std::uint16_t> serve(const std::vector<std::string>& args,
                                   std::unique_ptr<Process>& server,
                                   const std::string& stdin_path = "/dev/null") {
    // Starts the server, waits for a complete first line and reads the ports from it, one for each
    // -p in the order given. If no line comes, a failure is recorded and the list is empty, so
    // callers check its size before they index it.
    server = start_serve(args, stdin_path);
    std::vector<std::uint16_t> ports;
    const bool started = server->wait_for_output([](const std::string& out, const std::string&) {
      return out.find('\n') != std::string::npos;
    });
    EXPECT_TRUE(started) << "z2-serve printed no ports; stderr: " << server->err();
    if (!started) return ports;
    std::istringstream line(server->out().substr(0, server->out().find('\n')));
    unsigned port = 0;
    while (line >> port) ports.push_back(static_cast<std::uint16_t>(port));
    return ports;
  }

  // For runs that end by themselves: waits for the exit first and reads the output files
  // afterwards, so the result holds everything the tool wrote.
  ToolRun run(const std::string& program, const std::vector<std::string>& args,
              const std::string& stdin_path = "/dev/null") {
    Process p(dir_, program, args, stdin_path);
    ToolRun r;
    r.code = p.wait();
    r.out = p.out();
    r.err = p.err();
    return r;
  }

  std::string serve_;
  std::string recv_;
  std::string dir_;
};

std::string endpoint(std::uint16_t port, const std::string& host = "127.0.0.1") {
  return host + ":" + std::to_string(port);
}

// The JSON summary, split per endpoint; each field name occurs once per endpoint.
std::vector<std::string> endpoint_blocks(const std::string& json) {
  std::vector<std::string> blocks;
  const std::string marker = "{\"client_id\":";
  for (auto at = json.find(marker); at != std::string::npos;) {
    // A block runs from its marker to the next one. The last block takes the rest of the text,
    // including anything that follows the endpoints in the summary.
    const auto next = json.find(marker, at + 1);
    blocks.push_back(json.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return blocks;
}

// The quotes and the colon are part of the search, so a name cannot match inside a longer one. A
// missing field gives nullopt, which is unequal to every number, so it fails an expectation of 0
// as well. The text after the colon must be a number; true or false would read as 0.
std::optional<long long> field(const std::string& block, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const auto at = block.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoll(block.c_str() + at + key.size(), nullptr, 10);
}

// ---- argument errors ------------------------------------------------------------------------

struct BadArguments {
  std::vector<std::string> args;
  std::string message;  // a fragment of the one error line
};

// The contract for a usage error in both tools: exit status 2, exactly one line on standard error
// that contains the expected fragment, and nothing on standard output, so that a script reading
// the output never sees half a result.
void expect_usage_error(const ToolRun& r, const std::string& tool, const BadArguments& c) {
  std::string joined;
  for (const std::string& a : c.args) joined += " " + a;
  SCOPED_TRACE(tool + joined);
  ASSERT_TRUE(r.code.has_value()) << "did not exit";
  EXPECT_EQ(*r.code, 2);
  EXPECT_EQ(line_count(r.err), 1u) << r.err;
  // An option error is a plain line; what fails once the options are known is logged.
  EXPECT_TRUE(r.err.rfind(tool + ": ", 0) == 0 || is_log_line(r.err, "ERROR")) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ToolsTest, ServeRejectsBadArgumentsWithOneLineAndStatus2) {
  Bytes truncated;
  // The header promises 10 bytes and only 3 follow, so the file ends inside its first frame.
  put_le32(truncated, 10);
  truncated.insert(truncated.end(), {1, 2, 3});
  write_file(path("truncated.frames"), truncated);
  Bytes oversized;
  // One byte above the largest payload of 1000. The frame is filled up to its full length, so its
  // size is the only thing wrong with it.
  put_le32(oversized, 1001);
  oversized.resize(4 + 1001);
  write_file(path("oversized.frames"), oversized);

  // Each case breaks one rule and leaves the rest of the command line valid, so the fragment shows
  // which check refused it. The ranges in the messages are the limits themselves, such as 16 to
  // 1000 for --size.
  const std::vector<BadArguments> cases = {
      {{"--rate", "fast"}, "--rate: 'fast' is not a number"},
      {{"--size", "2000"}, "--size: '2000' is out of range (16 to 1000)"},
      {{"--size", "8"}, "--size: '8' is out of range (16 to 1000)"},
      {{"--size", "500-100"}, "has its larger bound first"},
      {{"--port", "70000"}, "--port: '70000' is out of range (0 to 65535)"},
      {{"-p", "0", "-p", "0", "-p", "0", "-p", "0"}, "at most three listeners"},
      {{"--host", "localhost"}, "not a dotted IPv4 address"},
      {{"--fault", "explode"}, "not one of close, reset, stall, oversize, trickle"},
      {{"--after-frames", "3"}, "need --fault KIND"},
      {{"--fault", "close", "--after-seconds", "1.2345"}, "not a number of seconds"},
      {{"--loop"}, "--loop needs --replay FILE"},
      {{"--replay", "x", "--size", "20"}, "--replay sends the file"},
      {{"--bogus"}, "unknown option --bogus (see z2-serve --help)"},
      {{"-x"}, "unknown option -x (see z2-serve --help)"},
      {{"--count"}, "option --count needs a value (see z2-serve --help)"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--token-file", "/nonexistent/token"}, "cannot read token file '/nonexistent/token'"},
      {{"--token-file", "/"}, "cannot read token file '/'"},
      {{"--replay", "/nonexistent/frames"}, "cannot read '/nonexistent/frames'"},
      {{"--replay", path("truncated.frames")}, "ends inside the frame at byte 0"},
      {{"--replay", path("oversized.frames")}, "has a frame of 1001 bytes"},
      {{"--backlog", "0"}, "--backlog: '0' is out of range (1 to 2147483647)"},
      {{"--connection", "10.0.0.1:9000"}, "--connection needs --replay CAPTURE"},
      {{"--replay", "x", "--connection", "host:9000"}, "is not a dotted IPv4 address and a port"},
      {{"--replay", "x", "--connection", "10.0.0.1:0"}, "--connection port: '0' is out of range"},
      {{"--replay", path("oversized.frames"), "--connection", "10.0.0.1:9000"}, "is a frames file"},
  };
  for (const BadArguments& c : cases) expect_usage_error(run(serve_, c.args), "z2-serve", c);
}

TEST_F(ToolsTest, ServeReportsAnAddressInUse) {
  // Holds a listening socket on a port the kernel picked, since the address is bound with port 0,
  // and reads the number back with getsockname. z2-serve is then told to use that very port; the
  // holder stays open until its run has ended.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  expect_usage_error(run(serve_, {"--port", port}), "z2-serve",
                     {{"--port", port}, "cannot listen on 127.0.0.1:" + port});
  ::close(holder);
}

// The backlog reaches listen(): ss shows a listener's backlog as its send queue.
TEST_F(ToolsTest, BacklogReachesListenAndTheKernelsCapIsNamed) {
  if (std::system("command -v ss >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ss is not installed (Debian package iproute2)";
  }
  // Asks ss for the one listener on this port. Its line begins with the state, the receive queue
  // and the send queue, and for a listening socket the send queue is the backlog. Nullopt means
  // that ss failed or printed no such line.
  const auto listen_backlog = [&](std::uint16_t port) -> std::optional<long> {
    const std::string out = path("ss.out");
    const std::string command =
        "ss -ltnH 'sport = :" + std::to_string(port) + "' > '" + out + "' 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    std::istringstream line(read_text(out));
    std::string state;
    long received = 0;
    long backlog = 0;
    if (!(line >> state >> received >> backlog)) return std::nullopt;
    return backlog;
  };
  const long somaxconn = std::stol(read_text("/proc/sys/net/core/somaxconn"));
  struct Case {
    std::vector<std::string> args;
    long backlog;
    bool capped;
  };
  // The kernel cuts a backlog down to somaxconn. With somaxconn at 4096, the default of 4096
  // passes uncut, 37 stays 37, and a request for 4097 becomes 4096; only the last must bring the
  // note. The expected values follow the machine's setting, so the test holds for other limits
  // too.
  const std::vector<Case> cases = {
      {{}, std::min(4096L, somaxconn), somaxconn < 4096},
      {{"--backlog", "37"}, std::min(37L, somaxconn), somaxconn < 37},
      {{"--backlog", std::to_string(somaxconn + 1)}, somaxconn, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("default") : c.args[1]);
    std::unique_ptr<Process> server;
    const auto ports = serve(c.args, server);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(listen_backlog(ports[0]), c.backlog);
    const std::string note =
        "the kernel keeps at most " + std::to_string(somaxconn) + " (net.core.somaxconn)";
    // Checked in both directions: the note must be there when the kernel reduces the value and
    // must be absent when it does not.
    EXPECT_EQ(server->err().find(note) != std::string::npos, c.capped) << server->err();
  }
}

// A restarting server must refuse, not half-accept: once any of its connections has ended, a
// new connection is refused rather than queued on a listener that is about to close.
TEST_F(ToolsTest, AStoppingServerClosesItsListenersBeforeItsConnections) {
  std::unique_ptr<Process> server;
  // With one frame for each client the server has nothing more to send, but it keeps the
  // connections open. They therefore end only because of the stop.
  const auto ports = serve({"--count", "1"}, server);
  ASSERT_EQ(ports.size(), 1u);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<RawClient>(ports[0]));
    ASSERT_TRUE(clients.back()->connected());
    Bytes frame;
    // Served, so the server holds it, not only the kernel.
    ASSERT_EQ(clients.back()->read_frame(frame), RawClient::End::Data);
  }
  server->signal(SIGTERM);
  // The server closes them in the order it accepted them: the first ends first.
  Bytes rest;
  ASSERT_EQ(clients.front()->read_some(rest, 1, kWaitTimeout).end, RawClient::End::Closed);
  // Made right after the first connection has ended. If the listener were still open the kernel
  // would accept this one, and the client would wait on a server that is about to exit.
  EXPECT_FALSE(RawClient(ports[0]).connected());
  EXPECT_EQ(server->wait(), 0) << server->err();
}

TEST_F(ToolsTest, RecvRejectsBadArgumentsWithOneLineAndStatus2) {
  write_file(path("token"), {1, 2, 3});
  // A valid endpoint, added so that each case fails for the reason it names and not for a missing
  // endpoint.
  const std::string ep = "127.0.0.1:9";
  // A label longer than 63 bytes: the resolver refuses it without asking any server.
  const std::string unresolvable = std::string(70, 'a') + ".invalid:5000";
  // The first cases deal with the endpoints themselves: none, too many, a missing port or host, a
  // port out of range, a repeated client id. The later ones deal with options, and the last few
  // with things found only when a file, a name or an output path is used.
  const std::vector<BadArguments> cases = {
      {{}, "no endpoint given"},
      {{ep, ep + "/2", ep + "/3", ep + "/4"}, "at most three endpoints"},
      {{"127.0.0.1"}, "endpoint '127.0.0.1': no port"},
      {{":5000"}, "no host"},
      {{"127.0.0.1:0"}, "port: '0' is out of range (1 to 65535)"},
      {{"127.0.0.1:65536"}, "out of range (1 to 65535)"},
      {{"127.0.0.1:5000/x"}, "client id: 'x' is not a number"},
      {{"127.0.0.1:1/5", "127.0.0.1:2/5"}, "client id 5 is used by two endpoints"},
      {{"--queue-full", "wait", ep}, "not one of block, drop, disconnect"},
      {{"--queue-capacity", "0", ep}, "--queue-capacity: '0' is out of range (1 to 1048576)"},
      {{"--receive-chunk", "100", ep}, "out of range (4096 to 4194304)"},
      {{"--keepalive-probes", "256", ep}, "out of range (1 to 255)"},
      {{"--reconnect-initial", "500", "--reconnect-max", "100", ep},
       "--reconnect-max (100) is below --reconnect-initial (500)"},
      {{"--print", "binary", ep}, "not one of none, length, hex, text"},
      {{"--duration", "soon", ep}, "--duration: 'soon' is not a number of seconds"},
      {{"--frobnicate", ep}, "unknown option --frobnicate (see z2-recv --help)"},
      {{ep, "--count"}, "option --count needs a value (see z2-recv --help)"},
      {{"-t", "7=" + path("token"), ep}, "no endpoint has client id 7"},
      {{"--token-file", "/nonexistent/token", ep}, "cannot read token file '/nonexistent/token'"},
      {{"--token-file", "/", ep}, "cannot read token file '/'"},
      {{unresolvable}, "cannot resolve host '" + std::string(70, 'a')},
      {{"--record", "/nonexistent/dir/out", ep}, "cannot create '/nonexistent/dir/out'"},
  };
  for (const BadArguments& c : cases) expect_usage_error(run(recv_, c.args), "z2-recv", c);
}

TEST_F(ToolsTest, HelpShowsEveryOptionGroupAndTheLibraryDefaults) {
  const ToolRun serve_help = run(serve_, {"--help"});
  ASSERT_EQ(serve_help.code, 0);
  EXPECT_EQ(serve_help.err, "");
  // Searching with rfind from position 0 asks whether the text starts with the given words; this
  // form is used throughout for prefixes.
  EXPECT_EQ(serve_help.out.rfind("Usage: z2-serve", 0), 0u);
  for (const char* text : {"--token-file", "--rate", "--size", "--replay", "--loop", "--fault",
                           "close", "reset", "stall", "oversize", "trickle", "--after-frames",
                           "--after-seconds", "--refuse", "(default 127.0.0.1)"}) {
    EXPECT_NE(serve_help.out.find(text), std::string::npos) << text;
  }

  const ToolRun recv_help = run(recv_, {"-h"});
  ASSERT_EQ(recv_help.code, 0);
  EXPECT_EQ(recv_help.err, "");
  EXPECT_EQ(recv_help.out.rfind("Usage: z2-recv", 0), 0u);
  z2_ezovev_config d;
  z2_ezovev_config_init(&d);
  // The expected defaults come from z2_ezovev_config_init and are not written out, so a default
  // changed in the library but not in the help text makes this test fail.
  const std::vector<std::pair<std::string, long long>> defaults = {
      {"--queue-capacity", d.queue_capacity_messages},
      {"--receive-chunk", d.receive_chunk_bytes},
      {"--socket-receive-buffer", d.socket_receive_buffer_bytes},
      {"--connect-timeout", d.connect_timeout_ms},
      {"--token-timeout", d.token_send_timeout_ms},
      {"--poll-interval", d.poll_interval_ms},
      {"--reconnect-initial", d.reconnect_initial_delay_ms},
      {"--reconnect-max", d.reconnect_max_delay_ms},
      {"--stable-connection", d.stable_connection_ms},
      {"--keepalive-idle", d.keepalive_idle_ms},
      {"--keepalive-interval", d.keepalive_interval_ms},
      {"--keepalive-probes", d.keepalive_probe_count},
  };
  for (const auto& [option, value] : defaults) {
    // Takes the first mention of the option and the first "(default " after it. The 9 skipped
    // characters are the length of that text, so the conversion starts at the number.
    const auto at = recv_help.out.find(option);
    ASSERT_NE(at, std::string::npos) << option;
    const auto default_at = recv_help.out.find("(default ", at);
    ASSERT_NE(default_at, std::string::npos) << option;
    EXPECT_EQ(std::strtoll(recv_help.out.c_str() + default_at + 9, nullptr, 10), value) << option;
  }
  EXPECT_NE(recv_help.out.find("(default disconnect)"), std::string::npos);

  // The version line starts with the tool's own name and names the ABI version of the library,
  // which must equal the one this test program is linked with.
  for (const std::string& tool : {serve_, recv_}) {
    const std::string name = tool.substr(tool.rfind('/') + 1);
    const ToolRun version = run(tool, {"--version"});
    ASSERT_EQ(version.code, 0) << name;
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out.rfind(name + " ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find("(library ABI " + std::to_string(z2_ezovev_get_abi_version()) + ")"),
              std::string::npos)
        << version.out;
  }
}

// ---- a full run -----------------------------------------------------------------------------

class ToolsModeTest : public ToolsTest, public testing::WithParamInterface<const char*> {};

TEST_P(ToolsModeTest, ThreeEndpointsDeliverEverySyntheticMessageInOrder) {
  // The bytes 0 and 255 are in the token on purpose: it has to be handled by length, since a C
  // string would end at the zero.
  write_file(path("token"), {'e', '2', 'e', 0, 255, 7});
  std::unique_ptr<Process> server;
  const auto ports = serve({"-p", "0", "-p", "0", "-p", "0", "--token-file", path("token"),
                            "--count", "4000", "--size", "16-1000", "--seed", "7"},
                           server);
  ASSERT_EQ(ports.size(), 3u);

  std::vector<std::string> args = {"--token-file",
                                   path("token"),
                                   "--count",
                                   "12000",
                                   "--check",
                                   "--json",
                                   "--status-interval",
                                   "0",
                                   endpoint(ports[0]),
                                   endpoint(ports[1]),
                                   endpoint(ports[2], "localhost") + "/30"};
  // The same run is done once with the callback and once with --poll, and both must give the same
  // counts.
  if (std::string(GetParam()) == "poll") args.insert(args.begin(), "--poll");
  const ToolRun r = run(recv_, args);
  ASSERT_EQ(r.code, 0) << r.err;

  // Each server stops at 4000 frames, so a total of 12000 needs every frame of every server.
  const auto blocks = endpoint_blocks(r.out);
  ASSERT_EQ(blocks.size(), 3u) << r.out;
  // The first two endpoints have no id of their own and are numbered by position; the third is
  // given as localhost with /30, which also covers a host name and an explicit id.
  const long long ids[] = {1, 2, 30};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("endpoint " + std::to_string(ids[i]));
    EXPECT_EQ(field(blocks[i], "client_id"), ids[i]);
    EXPECT_EQ(field(blocks[i], "checked"), 4000);
    EXPECT_EQ(field(blocks[i], "lost"), 0);
    EXPECT_EQ(field(blocks[i], "duplicated"), 0);
    EXPECT_EQ(field(blocks[i], "reordered"), 0);
    EXPECT_EQ(field(blocks[i], "corrupt"), 0);
    EXPECT_EQ(field(blocks[i], "unchecked"), 0);
    // One stream and one connection for each endpoint show that nothing was lost and then made
    // good by a reconnection.
    EXPECT_EQ(field(blocks[i], "streams"), 1);
    EXPECT_EQ(field(blocks[i], "messages_delivered"), 4000);
    EXPECT_EQ(field(blocks[i], "messages_dropped"), 0);
    EXPECT_EQ(field(blocks[i], "connect_attempts"), 1);
    EXPECT_EQ(field(blocks[i], "connections"), 1);
    EXPECT_NE(blocks[i].find("\"connected_at_stop\":true"), std::string::npos);
  }
  EXPECT_NE(r.err.find("state: connected"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("stopping: received 12000 messages"), std::string::npos) << r.err;
  EXPECT_EQ(server->signal_and_wait(SIGTERM), 0) << server->err();
}

INSTANTIATE_TEST_SUITE_P(DeliveryModes, ToolsModeTest, testing::Values("callback", "poll"));

TEST_F(ToolsTest, CheckCountsLossDuplicationReorderingAndCorruptionExactly) {
  // Sequence 0 1 2 4 5 3 6 6 7 9: 3 comes late, 6 twice, 8 never; 5's filler is damaged;
  // and one payload too short to carry the header at all.
  Bytes frames;
  for (const std::uint64_t s : std::initializer_list<std::uint64_t>{0, 1, 2, 4, 5, 3, 6, 6, 7, 9}) {
    Bytes payload = synthetic_payload(s, 40);
    // Offset 30 lies in the filler, behind the 16 bytes of sequence number and send time. The
    // message still counts for its place in the order and is reported as corrupt only.
    if (s == 5) payload[30] ^= 0xff;
    append_frame(frames, payload);
  }
  append_frame(frames, {1, 2, 3});
  write_file(path("faulty.frames"), frames);
  std::unique_ptr<Process> server;
  const auto ports = serve({"--replay", path("faulty.frames")}, server);
  ASSERT_EQ(ports.size(), 1u);

  // The count of 11 is the ten numbered frames and the short one. Sequence 8 is the loss, the
  // second 6 the duplicate, the late 3 the reordering and the damaged 5 the corruption, one of
  // each.
  const ToolRun r = run(recv_, {"--count", "11", "--check", "--json", endpoint(ports[0])});
  // Status 1 means that the run worked and the check failed; status 2 is kept for usage errors.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("check failed for client 1: 1 lost, 1 duplicated, 1 reordered, 1 corrupt"),
            std::string::npos)
      << r.err;
  const auto blocks = endpoint_blocks(r.out);
  ASSERT_EQ(blocks.size(), 1u) << r.out;
  EXPECT_EQ(field(blocks[0], "checked"), 10);
  EXPECT_EQ(field(blocks[0], "unchecked"), 1);
  EXPECT_EQ(field(blocks[0], "streams"), 1);
}

// ---- record and replay ----------------------------------------------------------------------

TEST_F(ToolsTest, ReplaySendsAFileExactlyAndRecordWritesItBackByteForByte) {
  // A fixed seed makes the payload bytes the same in every run, so a failure can be repeated.
  std::mt19937 random(12345);
  Bytes frames;
  // Covers both ends of the range, 0 and 1000 bytes, and has two empty frames, because a replay
  // that skipped or merged empty payloads would still look right with other sizes.
  for (const std::size_t size : {0u, 1u, 16u, 999u, 1000u, 0u, 517u}) {
    Bytes payload(size);
    for (std::uint8_t& b : payload) b = static_cast<std::uint8_t>(random());
    append_frame(frames, payload);
  }
  write_file(path("session.frames"), frames);
  std::unique_ptr<Process> server;
  const auto ports = serve({"--replay", path("session.frames")}, server);
  ASSERT_EQ(ports.size(), 1u);

  {  // The server's side alone: exactly the file, then nothing more.
    RawClient client(ports[0]);
    ASSERT_TRUE(client.connected());
    Bytes got;
    ASSERT_EQ(client.read_exact(got, frames.size()), RawClient::End::Data);
    // The comparison covers the length headers as well as the payloads. The short silence after it
    // shows that the file is sent once and the connection then stays open.
    EXPECT_EQ(got, frames);
    EXPECT_EQ(client.read_some(got, 1, milliseconds(200)).end, RawClient::End::Timeout);
  }
  // Two endpoints on the same server, one file each.
  const ToolRun r = run(recv_, {"--count", "14", "--record", path("copy-{id}.frames"),
                                endpoint(ports[0]), endpoint(ports[0]) + "/9"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(path("copy-1.frames")), frames);
  EXPECT_EQ(read_file(path("copy-9.frames")), frames);
}

TEST_F(ToolsTest, ARecordedSyntheticSessionReplaysIdentically) {
  std::unique_ptr<Process> live;
  const auto live_ports = serve({"--count", "3000", "--size", "16-1000"}, live);
  ASSERT_EQ(live_ports.size(), 1u);
  const ToolRun first =
      run(recv_, {"--count", "3000", "--record", path("first.frames"), endpoint(live_ports[0])});
  ASSERT_EQ(first.code, 0) << first.err;
  const Bytes recorded = read_file(path("first.frames"));
  // A lower bound that shows a real recording: 3000 frames of at least 4 header bytes and 16 of
  // payload.
  ASSERT_GT(recorded.size(), 3000u * (4 + 16));

  std::unique_ptr<Process> replay;
  const auto replay_ports = serve({"--replay", path("first.frames")}, replay);
  ASSERT_EQ(replay_ports.size(), 1u);
  // The sequence numbers are part of the recorded payloads, so --check works on a replay as it
  // does on a live stream, while the second recording shows that the bytes are the same.
  const ToolRun second = run(recv_, {"--count", "3000", "--check", "--json", "--record",
                                     path("second.frames"), endpoint(replay_ports[0])});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(read_file(path("second.frames")), recorded);
  const auto blocks = endpoint_blocks(second.out);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(field(blocks[0], "checked"), 3000);
  EXPECT_EQ(field(blocks[0], "lost"), 0);
}

// ---- packet captures ------------------------------------------------------------------------

using zeva2::test::build_capture;
using zeva2::test::CaptureFormat;
using zeva2::test::CaptureLink;
using zeva2::test::kTcpAck;
using zeva2::test::kTcpFin;
using zeva2::test::kTcpSyn;
using zeva2::test::TcpPacket;

// Addresses that exist only inside the hand-built captures.
constexpr std::uint32_t kCapturedServer = 0x0a000001;  // 10.0.0.1:9000
constexpr std::uint32_t kCapturedClient = 0x0a000002;  // 10.0.0.2
constexpr std::uint16_t kCapturedServerPort = 9000;

// A stretch [from, to) of the server's stream, sent as one segment.
struct Piece {
  // Offsets count from the first byte of the server's data, not from its sequence number. Pieces
  // may overlap, repeat, leave gaps or stand out of order; each becomes one packet.
  std::size_t from;
  std::size_t to;
};

// Frames of assorted sizes, and the offset where each ends in the stream.
struct CapturedFrames {
  Bytes stream;
  std::vector<std::size_t> ends;
};

// The same seed and sizes give the same bytes. Different seeds keep the connections of one capture
// apart, so that replaying the wrong one shows in a comparison.
CapturedFrames captured_frames(std::uint32_t seed, const std::vector<std::size_t>& sizes) {
  std::mt19937 random(seed);
  CapturedFrames f;
  for (const std::size_t size : sizes) {
    Bytes payload(size);
    for (std::uint8_t& b : payload) b = static_cast<std::uint8_t>(random());
    append_frame(f.stream, payload);
    f.ends.push_back(f.stream.size());
  }
  return f;
}

// The client's SYN, the server's SYN-ACK, a token that is itself a well-formed frame (so that
// replaying the wrong direction would show), then the server's pieces and its FIN.
std::vector<TcpPacket> captured_connection(std::uint16_t client_port, std::uint32_t client_isn,
                                           std::uint32_t server_isn, const Bytes& stream,
                                           const std::vector<Piece>& pieces) {
  const auto from_client = [&](std::uint32_t sequence, std::uint8_t flags, Bytes payload) {
    return TcpPacket{kCapturedClient, client_port, kCapturedServer,   kCapturedServerPort,
                     sequence,        flags,       std::move(payload)};
  };
  const auto from_server = [&](std::uint32_t sequence, std::uint8_t flags, Bytes payload) {
    return TcpPacket{kCapturedServer, kCapturedServerPort, kCapturedClient, client_port, sequence,
                     flags,           std::move(payload)};
  };
  Bytes token;
  append_frame(token, Bytes{'t', 'o', 'k', 'e', 'n'});
  // A SYN takes up one sequence number, so byte k of the server's stream has the number server_isn
  // + 1 + k. The sums are made in 32 bits and wrap to 0 as TCP's do, which one of the cases uses.
  std::vector<TcpPacket> packets{
      from_client(client_isn, kTcpSyn, {}),
      from_server(server_isn, kTcpSyn | kTcpAck, {}),
      from_client(client_isn + 1, kTcpAck, token),
  };
  for (const Piece& p : pieces) {
    packets.push_back(from_server(server_isn + 1 + static_cast<std::uint32_t>(p.from), kTcpAck,
                                  Bytes(stream.begin() + static_cast<std::ptrdiff_t>(p.from),
                                        stream.begin() + static_cast<std::ptrdiff_t>(p.to))));
  }
  // The FIN stands directly behind the last byte of the stream, even if the pieces left out part
  // of it, so a gap before the end can be recognised as one.
  packets.push_back(from_server(server_isn + 1 + static_cast<std::uint32_t>(stream.size()),
                                kTcpFin | kTcpAck, {}));
  return packets;
}

// What a client of a looping replay should read: the same frames again and again with nothing
// between the rounds.
Bytes repeated(const Bytes& bytes, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

class CaptureReplayTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    // A skip in the base class returns only from the base class's SetUp, so it has to be noticed
    // here before anything else is checked.
    if (IsSkipped()) return;
    if (!Z2_SERVE_CAPTURES_BUILT) GTEST_SKIP() << "z2-serve was built without libpcap";
  }

  // Serves `capture` and reads `expected` from it, then checks that nothing more comes unless
  // the replay loops. Returns z2-serve's notes.
  std::string expect_replay(const std::string& capture, const std::vector<std::string>& options,
                            const Bytes& expected, bool loops = false) {
    std::vector<std::string> args{"--replay", capture};
    args.insert(args.end(), options.begin(), options.end());
    std::unique_ptr<Process> server;
    const auto ports = serve(args, server);
    EXPECT_EQ(ports.size(), 1u);
    // The function returns a string, so it cannot use a fatal assertion; it leaves by hand before
    // it would index an empty list.
    if (ports.size() != 1) return server->err();
    RawClient client(ports[0]);
    EXPECT_TRUE(client.connected());
    Bytes got;
    EXPECT_EQ(client.read_exact(got, expected.size()), RawClient::End::Data);
    EXPECT_TRUE(got == expected) << got.size() << " bytes read, " << expected.size()
                                 << " expected; notes: " << server->err();
    // A loop has no end to wait for, so the check for silence applies only to a replay that sends
    // its frames once.
    if (!loops) {
      EXPECT_EQ(client.read_some(got, 1, milliseconds(200)).end, RawClient::End::Timeout);
    }
    return server->err();
  }
};

struct CaptureCase {
  const char* name;
  CaptureFormat format;
  CaptureLink link;
  std::uint32_t server_isn;
  std::vector<Piece> pieces;
  // Frames are sent whole or not at all, so a gap inside a frame also withholds the part of that
  // frame that was captured.
  std::size_t frames_served;  // the leading frames the replay sends
  bool loop;
  std::vector<std::string> notes;  // fragments of z2-serve's notes
};

TEST_F(CaptureReplayTest, TheServersStreamIsReassembledOnceAndStopsAtAGap) {
  // Frames end at 4, 108, 1112, 1153, 1669, 2672 and 2679.
  const CapturedFrames f = captured_frames(7, {0, 100, 1000, 37, 512, 999, 3});
  const std::size_t all = f.stream.size();
  const std::string whole = "replaying 7 frames (2679 bytes)";
  // The second case starts 1024 numbers below the wrap, so stream byte 1023 has sequence number 0.
  // In the third, bytes 1200 to 1499 are missing inside the fifth frame, which begins at 1153:
  // four frames are sent and 1200 - 1153 = 47 bytes are left over. In the last, the gap starts at
  // 1112, exactly where the third frame ends, so no part of a frame remains.
  const std::vector<CaptureCase> cases = {
      {"a retransmission and an overlap, pcap over Ethernet",
       CaptureFormat::Pcap,
       CaptureLink::Ethernet,
       5000,
       {{0, 600}, {600, 1400}, {600, 1400}, {1200, 2000}, {2000, all}},
       7,
       false,
       {whole}},
      {"out of order across the sequence number wrap, pcapng over raw IP, looped",
       CaptureFormat::PcapNg,
       CaptureLink::RawIpv4,
       0xfffffc00u,
       {{1500, all}, {0, 800}, {700, 1600}, {1500, all}},
       7,
       true,
       {whole}},
      {"a gap inside the fifth frame, pcap",
       CaptureFormat::Pcap,
       CaptureLink::Ethernet,
       77,
       {{0, 700}, {700, 1200}, {1500, all}},
       4,
       false,
       {"gap at byte 1200 (bytes 1200 to 1499 were not captured",
        "the last 47 bytes, from byte 1153, are an incomplete frame",
        "replaying 4 frames (1153 bytes)"}},
      {"a gap at a frame boundary after a retransmission, pcapng over Ethernet",
       CaptureFormat::PcapNg,
       CaptureLink::Ethernet,
       123456789,
       {{0, 1112}, {0, 1112}, {1153, all}},
       3,
       false,
       {"gap at byte 1112 (bytes 1112 to 1152", "replaying 3 frames (1112 bytes)"}},
  };
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("case.cap");
    write_file(file,
               build_capture(c.format, c.link,
                             captured_connection(40000, 1000, c.server_isn, f.stream, c.pieces)));
    // The stream up to the end of the last frame that can be served; four frames reach to ends[3],
    // which is byte 1153.
    const Bytes served(f.stream.begin(),
                       f.stream.begin() + static_cast<std::ptrdiff_t>(f.ends[c.frames_served - 1]));
    // Three rounds are compared for the looping case, enough to see that the second and the third
    // start at the first frame again.
    const std::string notes = expect_replay(
        file, c.loop ? std::vector<std::string>{"--loop"} : std::vector<std::string>{},
        c.loop ? repeated(served, 3) : served, c.loop);
    for (const std::string& note : c.notes) {
      EXPECT_NE(notes.find(note), std::string::npos) << note << "\nnotes: " << notes;
    }
    // The cases with a single note are those whose stream is complete, and for them the notes must
    // not speak of a gap.
    if (c.notes.size() == 1) {
      EXPECT_EQ(notes.find("gap"), std::string::npos) << notes;
    }
  }
}

TEST_F(CaptureReplayTest, ConnectionPicksOneOfSeveralAndAReusedPortStartsANewOne) {
  const CapturedFrames first = captured_frames(1, {10, 20, 30});
  const CapturedFrames second = captured_frames(2, {40, 50});
  const CapturedFrames reused = captured_frames(3, {60});
  const auto whole = [](const CapturedFrames& f) {
    return std::vector<Piece>{{0, f.stream.size()}};
  };
  std::vector<TcpPacket> packets;
  // Port 40000's SYN is refused (no SYN-ACK), so the first connection is 40001's.
  packets.push_back({kCapturedClient, 40000, kCapturedServer, kCapturedServerPort, 1, kTcpSyn, {}});
  for (const auto& p : captured_connection(40001, 500, 9000, first.stream, whole(first))) {
    packets.push_back(p);
  }
  for (const auto& p : captured_connection(40002, 600, 7000, second.stream, whole(second))) {
    packets.push_back(p);
  }
  // 40001 again, its server's sequence numbers going on where the first connection's ended:
  // read as one stream, these bytes would extend the first connection's.
  const auto next_isn = static_cast<std::uint32_t>(9000 + first.stream.size());
  // The first stream has 60 payload bytes and three headers, 72 in all, numbered 9001 to 9072. The
  // new SYN has number 9072 and its data starts at 9073, so only the SYN tells the two connections
  // apart.
  for (const auto& p : captured_connection(40001, 900, next_isn, reused.stream, whole(reused))) {
    packets.push_back(p);
  }
  const std::string file = path("several.pcap");
  write_file(file, build_capture(CaptureFormat::Pcap, CaptureLink::Ethernet, packets));

  expect_replay(file, {}, first.stream);
  // All connections in the capture have this address as their server end, so naming it picks the
  // first one, the same as giving no option.
  expect_replay(file, {"--connection", "10.0.0.1:9000"}, first.stream);
  expect_replay(file, {"--connection", "10.0.0.2:40002"}, second.stream);

  const std::vector<BadArguments> refused = {
      {{"--replay", file, "--connection", "10.0.0.2:40000"},
       "no TCP connection with 10.0.0.2:40000 at either end in the capture"},
      {{"--replay", file, "--connection", "10.0.0.9:9000"},
       "holds no TCP connection start (SYN) with 10.0.0.9:9000 at either end"},
  };
  for (const BadArguments& c : refused) expect_usage_error(run(serve_, c.args), "z2-serve", c);
}

// A real session on loopback, captured by tcpdump, replays as the client received it.
TEST_F(CaptureReplayTest, ACapturedSessionReplaysAsItsClientReceivedIt) {
  // The capture needs root and tcpdump. Where either is missing the test is skipped, since that
  // says nothing about the replay.
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on loopback needs root";
  if (std::system("command -v tcpdump >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tcpdump is not installed (Debian package tcpdump)";
  }
  write_file(path("token"), Bytes{'c', 'a', 'p', 't', 'u', 'r', 'e', 'd'});
  std::unique_ptr<Process> live;
  // Paced, and with a large capture buffer, so that tcpdump keeps up on a busy machine.
  const auto ports = serve(
      {"--count", "2000", "--rate", "40000", "--size", "16-1000", "--token-file", path("token")},
      live);
  ASSERT_EQ(ports.size(), 1u);
  const std::string port = std::to_string(ports[0]);
  // -Z root: Debian's tcpdump would otherwise write as its own user, into a directory it
  // cannot enter.
  Process tcpdump(dir_, "/usr/bin/env",
                  {"tcpdump", "-i", "lo", "-n", "-U", "--immediate-mode", "-B", "65536", "-Z",
                   "root", "-w", path("live.pcap"), "port " + port});
  // The session may start only once tcpdump reports that it is listening; packets sent earlier,
  // among them the SYN the replay looks for, would not be in the file.
  const bool listening = tcpdump.wait_for_output([](const std::string&, const std::string& err) {
    return err.find("listening on") != std::string::npos;
  });
  // A container without raw-socket rights: tcpdump says why and exits.
  if (!listening && tcpdump.wait(milliseconds(0))) {
    GTEST_SKIP() << "tcpdump cannot capture on lo here: " << tcpdump.err();
  }
  ASSERT_TRUE(listening) << tcpdump.err();

  const ToolRun received = run(recv_, {"--count", "2000", "--token-file", path("token"), "--record",
                                       path("live.frames"), endpoint(ports[0])});
  ASSERT_EQ(received.code, 0) << received.err;
  // tcpdump writes in arrival order, so once a datagram sent last is in the file, so is the
  // whole session.
  const Bytes marker{'e', 'n', 'd', '-', 'o', 'f', '-', 's', 'e', 's', 's', 'i', 'o', 'n'};
  {
    // The datagram goes to the server's port number, because the filter "port N" matches UDP as
    // well as TCP. Nobody has to receive it; it only has to pass the loopback interface after the
    // session.
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ports[0]);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(udp, marker.data(), marker.size(), 0,
                       reinterpret_cast<const sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(marker.size()));
    ::close(udp);
  }
  const auto deadline = Clock::now() + kWaitTimeout;
  while (!contains(read_file(path("live.pcap")), marker) && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(contains(read_file(path("live.pcap")), marker)) << tcpdump.err();
  EXPECT_EQ(tcpdump.signal_and_wait(SIGINT), 0) << tcpdump.err();
  // The newline before the 0 belongs to the search: without it "10 packets dropped by kernel"
  // would match too. A capture with drops proves nothing about the replay, so the test is skipped
  // then.
  if (tcpdump.err().find("\n0 packets dropped by kernel") == std::string::npos) {
    GTEST_SKIP() << "tcpdump could not keep up, so the capture is incomplete: " << tcpdump.err();
  }

  const Bytes recorded = read_file(path("live.frames"));
  ASSERT_GT(recorded.size(), 2000u * (4 + 16));
  std::unique_ptr<Process> replay;
  // The live stream was captured together with the client's token, which travels the other way;
  // the recording made by z2-recv is what the server's direction alone must give.
  const auto replay_ports = serve({"--replay", path("live.pcap"), "--rate", "20000"}, replay);
  ASSERT_EQ(replay_ports.size(), 1u);
  // The notes come before the ports line: the capture is read before listening.
  ASSERT_NE(
      replay->err().find("replaying 2000 frames (" + std::to_string(recorded.size()) + " bytes)"),
      std::string::npos)
      << replay->err() << "tcpdump: " << tcpdump.err();
  const auto start = Clock::now();
  const ToolRun replayed = run(recv_, {"--count", "2000", "--check", "--json", "--record",
                                       path("replayed.frames"), endpoint(replay_ports[0])});
  const auto elapsed = Clock::now() - start;
  ASSERT_EQ(replayed.code, 0) << replayed.err;
  EXPECT_TRUE(read_file(path("replayed.frames")) == recorded);
  const auto blocks = endpoint_blocks(replayed.out);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(field(blocks[0], "checked"), 2000);
  EXPECT_EQ(field(blocks[0], "lost"), 0);
  // 2000 frames at 20000 a second take at least a tenth of a second.
  EXPECT_GE(elapsed, milliseconds(99));
}

// ---- tokens ---------------------------------------------------------------------------------

TEST_F(ToolsTest, ATokenMismatchIsRefusedAndNoTokenIsEverPrinted) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  Bytes secret;
  // Made anew in every run from random lower-case letters, so finding it in the output cannot be a
  // chance match with a fixed word of a message.
  for (int i = 0; i < 24; ++i) secret.push_back(static_cast<std::uint8_t>('a' + random() % 26));
  Bytes same_length_wrong = secret;
  // Picks a letter that differs from the one it replaces, also when that one is already z; the
  // token then has the right length and exactly one wrong byte.
  same_length_wrong[5] = static_cast<std::uint8_t>(same_length_wrong[5] == 'z' ? 'y' : 'z');
  Bytes longer = secret;
  longer.insert(longer.end(), {'x', 'y'});
  const Bytes shorter(secret.begin(), secret.end() - 3);
  write_file(path("secret"), secret);

  struct Case {
    const char* name;
    Bytes client_token;
    const char* server_line;
  };
  // The lengths are 24 for the right token, 26 for the longer and 21 for the shorter one. Too
  // short a token cannot be told from a slow one until the 300 ms have passed, so those two cases
  // end with the time-out.
  const std::vector<Case> cases = {
      {"same length, one byte differs", same_length_wrong,
       "token mismatch: 24 bytes received, 24 expected, contents differ; closed"},
      {"longer", longer, "token mismatch: more than the 24 expected bytes received; closed"},
      {"shorter", shorter, "token incomplete after 300 ms: 21 of 24 bytes received; closed"},
      {"none", {}, "token incomplete after 300 ms: 0 of 24 bytes received; closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("client-token"), c.client_token);
    std::unique_ptr<Process> server;
    const auto ports = serve({"--token-file", path("secret"), "--token-timeout", "300"}, server);
    ASSERT_EQ(ports.size(), 1u);
    std::vector<std::string> args = {"--duration", "1", "--json", endpoint(ports[0])};
    // The options go in front of the others. In the case without a token the option is left out
    // altogether, so the client connects and sends nothing.
    if (!c.client_token.empty()) args.insert(args.begin(), {"--token-file", path("client-token")});
    const ToolRun r = run(recv_, args);
    // Running for the given duration is a success even if no message came; the refusal shows in
    // the server's log and in the zero count below.
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(server->wait_for_output([&](const std::string&, const std::string& err) {
      return err.find(c.server_line) != std::string::npos;
    })) << server->err();
    const auto blocks = endpoint_blocks(r.out);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(field(blocks[0], "messages_received"), 0);
    EXPECT_GE(field(blocks[0], "connect_attempts").value_or(0), 1);
    EXPECT_EQ(server->signal_and_wait(SIGTERM), 0);

    Bytes everything = server->raw_output();
    const Bytes recv_output(r.out.begin(), r.out.end());
    everything.insert(everything.end(), recv_output.begin(), recv_output.end());
    everything.insert(everything.end(), r.err.begin(), r.err.end());
    // Both the expected token and the one presented are searched for, as raw bytes and in hex, in
    // everything the two tools printed. For the client without a token the second search is for
    // nothing and contains returns false.
    for (const Bytes& token : {secret, c.client_token}) {
      const std::string as_hex = hex(token);
      EXPECT_FALSE(contains(everything, token)) << "a token appears in the output";
      EXPECT_FALSE(contains(everything, Bytes(as_hex.begin(), as_hex.end())))
          << "a token appears in hex in the output";
    }
  }

  // The right token is accepted.
  std::unique_ptr<Process> server;
  const auto ports = serve({"--token-file", path("secret")}, server);
  ASSERT_EQ(ports.size(), 1u);
  const ToolRun r =
      run(recv_, {"--token-file", path("secret"), "--count", "50", endpoint(ports[0])});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(server->err().find("token accepted (24 bytes)"), std::string::npos) << server->err();
  EXPECT_FALSE(contains(server->raw_output(), secret));
}

// ---- faults and pacing, seen by a plain socket client ---------------------------------------

struct FaultCase {
  const char* kind;
  // Close and reset are compared with this value below; the other three kinds have checks of their
  // own.
  RawClient::End after_five;  // how reading past the fifth frame ends
};

TEST_F(ToolsTest, EachFaultIsAnnouncedAndShapesTheStreamAfterNFrames) {
  const std::vector<FaultCase> cases = {
      {"close", RawClient::End::Closed},  {"reset", RawClient::End::Reset},
      {"stall", RawClient::End::Timeout}, {"oversize", RawClient::End::Data},
      {"trickle", RawClient::End::Data},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.kind);
    std::unique_ptr<Process> server;
    const auto ports = serve(
        {"--fault", c.kind, "--after-frames", "5", "--size", "16", "--trickle-interval", "10"},
        server);
    ASSERT_EQ(ports.size(), 1u);
    const auto connecting = Clock::now();  // before the server can send anything
    RawClient client(ports[0]);
    ASSERT_TRUE(client.connected());
    const std::string kind = c.kind;
    bool reset_early = false;
    // A reset can discard data that is already on its way, so for that kind the loop may end
    // before the fifth frame. For every other kind each of the five frames must arrive in order.
    for (std::uint64_t s = 0; s < 5 && !reset_early; ++s) {
      Bytes payload;
      const RawClient::End end = client.read_frame(payload);
      // Some network stacks let an RST overtake data that the client has not read yet.
      reset_early = kind == "reset" && end == RawClient::End::Reset;
      if (reset_early) break;
      ASSERT_EQ(end, RawClient::End::Data) << "frame " << s;
      ASSERT_EQ(payload.size(), 16u);
      // The first payload byte is the low byte of the little-endian sequence number, enough for
      // counts this small.
      EXPECT_EQ(payload[0], s);
    }
    Bytes rest;
    if (reset_early) {
      // Nothing more to read: the reset itself was seen.
    } else if (kind == "oversize") {
      ASSERT_EQ(client.read_exact(rest, 4), RawClient::End::Data);
      // The oversize fault announces 1001 bytes, one more than the largest valid payload, and the
      // header alone is enough to see it.
      EXPECT_EQ(zeva2::load_le32(rest.data()), 1001u);
    } else if (kind == "trickle") {
      // The sixth frame still arrives whole, but its 20 bytes no faster than one per interval.
      Bytes payload;
      ASSERT_EQ(client.read_frame(payload), RawClient::End::Data);
      EXPECT_EQ(payload[0], 5u);
      // A 16-byte payload and its header are 20 bytes with 19 pauses of 10 ms between them. The
      // clock was started before the connection was made, so a slow start cannot make the measured
      // time too short.
      EXPECT_GE(Clock::now() - connecting, milliseconds(19 * 10));
    } else if (kind == "stall") {
      EXPECT_EQ(client.read_some(rest, 1, milliseconds(300)).end, RawClient::End::Timeout);
    } else {
      RawClient::End end = RawClient::End::Data;
      // Only close and reset come here. Reading goes on until the stream ends, and the limit of
      // 1024 bytes stops a server that keeps sending.
      while (end == RawClient::End::Data && rest.size() < 1024) {
        end = client.read_some(rest, 1024, kWaitTimeout).end;
      }
      EXPECT_EQ(end, c.after_five);
      EXPECT_TRUE(rest.empty()) << rest.size() << " bytes after the fifth frame";
    }
    EXPECT_TRUE(server->wait_for_output([&](const std::string&, const std::string& err) {
      return err.find(std::string("fault ") + c.kind + " after 5 frames") != std::string::npos;
    })) << server->err();
    EXPECT_EQ(server->signal_and_wait(SIGTERM), 0);
  }
}

TEST_F(ToolsTest, RefusedConnectionsGetNothingAndTheNextIsServed) {
  std::unique_ptr<Process> server;
  const auto ports = serve({"--refuse", "2", "--count", "3"}, server);
  ASSERT_EQ(ports.size(), 1u);
  for (int i = 0; i < 2; ++i) {
    RawClient refused(ports[0]);
    // The kernel completes the handshake before the server can refuse, so connecting succeeds and
    // the refusal is seen only on the first read, as a reset or a close.
    ASSERT_TRUE(refused.connected());
    Bytes got;
    const RawClient::End end = refused.read_some(got, 1, kWaitTimeout).end;
    EXPECT_TRUE(end == RawClient::End::Reset || end == RawClient::End::Closed);
    EXPECT_TRUE(got.empty());
  }
  RawClient served(ports[0]);
  // The third connection is a normal one and starts at sequence 0, so the refused ones have used
  // up no frames.
  for (std::uint64_t s = 0; s < 3; ++s) {
    Bytes payload;
    ASSERT_EQ(served.read_frame(payload), RawClient::End::Data);
    EXPECT_EQ(payload[0], s);
  }
  EXPECT_NE(server->err().find("fault refuse: reset the connection from 127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(server->err().find("(2 of 2)"), std::string::npos);
}

TEST_F(ToolsTest, RateSpacesTheFramesOfEveryClientAndCountEndsThem) {
  std::unique_ptr<Process> server;
  const auto ports = serve({"--rate", "200", "--count", "100"}, server);
  ASSERT_EQ(ports.size(), 1u);
  // Two clients at once, both paced on their own.
  RawClient first(ports[0]);
  RawClient second(ports[0]);
  const auto start = Clock::now();
  // The second client's frames wait in its socket buffer while the first is read. If the server
  // shared one rate between them, the two would take about twice as long, but the order and the
  // counts would be the same.
  for (RawClient* client : {&first, &second}) {
    for (std::uint64_t s = 0; s < 100; ++s) {
      Bytes payload;
      ASSERT_EQ(client->read_frame(payload), RawClient::End::Data) << s;
      ASSERT_EQ(payload.size(), 64u);
      EXPECT_EQ(payload[0], static_cast<std::uint8_t>(s));
    }
  }
  // Frame k leaves no earlier than k / 200 s after the token.
  EXPECT_GE(Clock::now() - start, milliseconds(99 * 1000 / 200));
  Bytes more;
  EXPECT_EQ(first.read_some(more, 1, milliseconds(200)).end, RawClient::End::Timeout)
      << "the connection must stay open and quiet after --count frames";
  EXPECT_TRUE(server->wait_for_output([](const std::string&, const std::string& err) {
    return err.find("sent all 100 frames; keeping the connection open") != std::string::npos;
  }));
}

// ---- z2-recv output -------------------------------------------------------------------------

TEST_F(ToolsTest, PrintShowsEachMessageAsLengthHexOrText) {
  // The three payloads cover plain letters with a backslash, bytes that cannot be printed, and an
  // empty message.
  Bytes frames;
  append_frame(frames, {'h', 'i', '\\'});
  append_frame(frames, {0, 0xff});
  append_frame(frames, {});
  write_file(path("print.frames"), frames);
  std::unique_ptr<Process> server;
  const auto ports = serve({"--replay", path("print.frames")}, server);
  ASSERT_EQ(ports.size(), 1u);

  // Each line is the client id, a space and the message. The text form writes the backslash itself
  // as \x5c, so an escape cannot be mistaken for the message's own characters; an empty message
  // leaves the id and the space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"length", "4 3\n4 2\n4 0\n"},
      {"hex", "4 68695c\n4 00ff\n4 \n"},
      {"text", "4 hi\\x5c\n4 \\x00\\xff\n4 \n"},
  };
  for (const auto& [mode, expected] : cases) {
    SCOPED_TRACE(mode);
    const ToolRun r =
        run(recv_, {"--print", mode, "--count", "3", "--json", endpoint(ports[0]) + "/4"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The messages come first, then the JSON summary.
    EXPECT_EQ(r.out.substr(0, r.out.find('{')), expected);
  }
}

TEST_F(ToolsTest, InterruptStopsCleanlyWithTheSummaryTable) {
  std::unique_ptr<Process> server;
  const auto ports = serve({"--rate", "1000"}, server);
  ASSERT_EQ(ports.size(), 1u);
  auto receiver = start_recv({"--status-interval", "100", endpoint(ports[0])});
  ASSERT_TRUE(receiver->wait_for_output([](const std::string&, const std::string& err) {
    // A status line (one per interval when not on a terminal) after the connection came up.
    return err.find("| 1 up ") != std::string::npos;
  })) << receiver->err();
  // An interrupt is the normal way to end an open-ended run, so the exit status is 0 and the
  // summary is still printed.
  EXPECT_EQ(receiver->signal_and_wait(SIGINT), 0) << receiver->err();
  const std::string err = receiver->err();
  EXPECT_NE(err.find("stopping: interrupted"), std::string::npos) << err;
  EXPECT_NE(err.find(" INFO [1 " + endpoint(ports[0]) + "] state: stopped"), std::string::npos)
      << err;
  const std::string out = receiver->out();
  for (const char* row :
       {"client id", "messages delivered", "connect attempts", "queue capacity"}) {
    EXPECT_NE(out.find(row), std::string::npos) << row << "\n" << out;
  }
}

TEST_F(ToolsTest, ReconnectsAfterTheServerCutsTheConnection) {
  std::unique_ptr<Process> server;
  const auto ports = serve({"--fault", "close", "--after-frames", "10", "--rate", "200"}, server);
  ASSERT_EQ(ports.size(), 1u);
  // Every connection yields 10 frames, so 30 messages need three connections.
  const ToolRun r = run(recv_, {"--count", "30", "--check", "--json", "--reconnect-initial", "1",
                                "--reconnect-max", "2", endpoint(ports[0])});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto blocks = endpoint_blocks(r.out);
  ASSERT_EQ(blocks.size(), 1u);
  // Each connection starts a new sequence at 0, so the check has to treat it as a stream of its
  // own. If it compared numbers across connections, the restart would count as duplicates.
  EXPECT_EQ(field(blocks[0], "streams"), 3);
  // A fourth connection may come up between the 30th message and the stop.
  EXPECT_GE(field(blocks[0], "connections").value_or(0), 3);
  EXPECT_LE(field(blocks[0], "connections"), field(blocks[0], "connect_attempts"));
  EXPECT_EQ(field(blocks[0], "checked"), 30);
  EXPECT_EQ(field(blocks[0], "lost"), 0);
  EXPECT_GE(field(blocks[0], "connect_attempts").value_or(0), 3);
  EXPECT_NE(r.err.find(" INFO [1 " + endpoint(ports[0]) + "] peer closed connection"),
            std::string::npos)
      << r.err;
}

// ---- z2-recv --metrics ----------------------------------------------------------------------

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A fresh connection to `host`:`port`, an IPv4 or IPv6 address: whether it was accepted.
bool connects(const char* host, std::uint16_t port) {
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_port = htons(port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton returns 1 only for a valid address of the family asked for, so the result of the
  // IPv6 attempt decides which of the two address structures is used.
  const bool v6 = ::inet_pton(AF_INET6, host, &address6.sin6_addr) == 1;
  if (!v6) ::inet_pton(AF_INET, host, &address.sin_addr);
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok =
      v6 ? ::connect(fd, reinterpret_cast<const sockaddr*>(&address6), sizeof address6) == 0
         : ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Whether this machine has an IPv6 loopback to listen on.
bool have_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // Creating the socket is not enough: a kernel may support IPv6 while the loopback interface has
  // no ::1. Binding to it, with port 0, shows whether the address is there.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t url_port(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::strtoul(url.c_str() + colon + 1, nullptr, 10));
}

// The per-endpoint families of the metric scheme, after `prefix`, with their types: what
// dashboards and alerts are built on, so written out here rather than taken from the code.
std::map<std::string, std::string> endpoint_families(const std::string& prefix) {
  // The prefix is put in front of each name, so the same list serves the tool's z2_ and the prefix
  // a user of the helper picks. The map goes from the family's name to its Prometheus type, the
  // form in which the parsed scrapes hold it.
  std::map<std::string, std::string> families;
  for (const char* counter :
       {"bytes_received_total", "messages_received_total", "messages_enqueued_total",
        "messages_delivered_total", "messages_dropped_total", "queue_full_events_total",
        "queue_blocked_seconds_total", "connect_attempts_total", "reconnect_attempts_total",
        "receive_errors_total", "protocol_errors_total", "callback_exceptions_total"}) {
    families[prefix + counter] = "counter";
  }
  for (const char* gauge : {"connected", "receive_buffer_bytes", "queue_depth_messages",
                            "queue_capacity_messages", "last_receive_timestamp_seconds",
                            "last_socket_errno", "last_failure_code", "connection_state"}) {
    families[prefix + gauge] = "gauge";
  }
  return families;
}

// The labels of an endpoint's series, as the exposition writes them.
std::string endpoint_labels(const std::string& host_port, std::uint32_t client_id) {
  return "endpoint=\"" + host_port + "\",client_id=\"" + std::to_string(client_id) + "\"";
}

// Checks `text` with promtool, the format's reference checker; skips when it is missing.
void expect_promtool_clean(const std::string& dir, const std::string& text) {
  // A skip here leaves only this function: the calling test is marked as skipped and runs on. The
  // checks that need no promtool have to stand on their own for that reason.
  const auto promtool = find_program("promtool");
  if (!promtool) {
    GTEST_SKIP() << "promtool not found (Debian package prometheus): the format was checked by "
                    "the strict parser only";
  }
  static int serial = 0;
  const std::string file = dir + "/check" + std::to_string(++serial) + ".prom";
  write_file(file, Bytes(text.begin(), text.end()));
  // The program and the file are passed as $0 and $1 and not pasted into the script, so their
  // names need no quoting. exec replaces the shell, which makes the exit status promtool's own.
  Process check(dir, "/bin/sh", {"-c", "exec \"$0\" check metrics < \"$1\"", *promtool, file});
  EXPECT_EQ(check.wait(), 0) << check.out() << check.err() << text;
}

class MetricsTest : public ToolsTest {
 protected:
  // The leading :: is needed: without it the name would be looked up in the class first and find
  // this member instead of the function above.
  void expect_promtool_clean(const std::string& text) { ::expect_promtool_clean(dir_, text); }

  void SetUp() override {
    ToolsTest::SetUp();
    if (IsSkipped()) return;
    // Two skips follow the base class's own check: one for a z2-recv built without metrics and one
    // for a machine without curl.
    if (!Z2_RECV_METRICS_BUILT) GTEST_SKIP() << "z2-recv was built without prometheus-cpp";
    const auto found = find_program("curl");
    if (!found) GTEST_SKIP() << "curl not found (Debian package curl)";
    curl_ = *found;
  }

  // z2-recv with --metrics; the URL from its first line.
  std::unique_ptr<Process> start_metrics(const std::vector<std::string>& args, std::string& url) {
    auto receiver = start_recv(args);
    const std::string marker = " INFO metrics at ";
    // Waits until the newline behind the URL has been written as well, so that half an address is
    // not taken for a whole one.
    const bool announced =
        receiver->wait_for_output([&](const std::string&, const std::string& err) {
          return err.find(marker) != std::string::npos &&
                 err.find('\n', err.find(marker)) != std::string::npos;
        });
    EXPECT_TRUE(announced) << receiver->err();
    const std::string err = receiver->err();
    const auto at = err.find(marker);
    // The URL is what stands between the marker and the end of the line. If it was not announced,
    // `url` keeps the caller's value, normally empty, which callers test for.
    if (announced) url = err.substr(at + marker.size(), err.find('\n', at) - at - marker.size());
    return receiver;
  }

  struct Scrape {
    std::string status;  // "200"; "000" when no response came
    std::string body;
  };

  Scrape scrape(const std::string& url) {
    // A new file for each scrape, so a failed request cannot return the body of the one before it.
    const std::string body = path("scrape-" + std::to_string(++scrapes_));
    // curl writes the body to the file and only the status code to standard output, which is why
    // its output can be taken as the status without parsing.
    Process curl(dir_, curl_, {"-sS", "--max-time", "20", "-o", body, "-w", "%{http_code}", url});
    EXPECT_TRUE(curl.wait().has_value()) << "curl did not finish";
    return {curl.out(), read_text(body)};
  }

  // Scrapes until `done` holds for the parsed body; the last scrape either way.
  template <typename Predicate>
  Exposition scrape_until(const std::string& url, Predicate done,
                          milliseconds timeout = kWaitTimeout) {
    // The condition is asked only about an answer with status 200. At the deadline the last scrape
    // is returned although it does not satisfy it, so callers repeat the important checks on the
    // result.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const Scrape s = scrape(url);
      Exposition e = parse_exposition(s.body);
      if (s.status == "200" && done(e)) return e;
      if (Clock::now() >= deadline) return e;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  // z2-serve with `server_options`, and a z2-recv of it with --metrics 0 and `options`, scraped
  // once: the metrics port, 0 if either did not come up.
  std::uint16_t serve_and_receive(const std::vector<std::string>& options,
                                  const std::vector<std::string>& server_options = {}) {
    // Keeps both processes in the fixture, so they run until the test stops them or ends. The
    // endpoint goes last, behind the caller's options.
    const auto ports = serve(server_options, server_);
    if (ports.size() != 1) return 0;
    std::vector<std::string> args = {"--metrics", "0", "--no-events"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(endpoint(ports[0]));
    receiver_ = start_metrics(args, url_);
    if (url_.empty()) return 0;
    // One scrape first: a process's first ones pay for what is made once (the sanitizers'
    // shadow memory of the server's threads, above all), which no timed scrape should measure.
    return scrape(url_).status == "200" ? url_port(url_) : 0;
  }

  std::string curl_;
  int scrapes_ = 0;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> receiver_;
  std::string url_;
};

TEST_F(MetricsTest, AScrapeShowsEveryStatisticPerEndpointLiveAndValid) {
  // A token that would stand out anywhere in the output.
  const std::string secret = "tok-" + std::to_string(std::random_device{}()) + "-MARKER";
  write_file(path("token"), Bytes(secret.begin(), secret.end()));
  std::unique_ptr<Process> server;
  const auto ports =
      serve({"-p", "0", "-p", "0", "--token-file", path("token"), "--count", "300"}, server);
  ASSERT_EQ(ports.size(), 2u);
  std::string url;
  auto receiver =
      start_metrics({"--metrics", "0", "--token-file", path("token"), "--status-interval", "0",
                     endpoint(ports[0]), endpoint(ports[1]) + "/7"},
                    url);
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  ASSERT_EQ(url.substr(url.size() - 8), "/metrics");

  const std::string labels[] = {endpoint_labels(endpoint(ports[0]), 1),
                                endpoint_labels(endpoint(ports[1]), 7)};
  // The scrape reads the statistics when it is served, so the counters reach the server's
  // count; each frame is 4 header bytes and 64 of payload.
  const Exposition e = scrape_until(url, [&](const Exposition& x) {
    // The third value belongs to the tool and not to an endpoint, and counts the messages of both,
    // 300 + 300.
    return x.value("z2_messages_delivered_total{" + labels[0] + "}") == 300 &&
           x.value("z2_messages_delivered_total{" + labels[1] + "}") == 300 &&
           x.value("z2_recv_messages_handled_total") == 600;
  });
  EXPECT_TRUE(e.errors.empty()) << testing::PrintToString(e.errors);
  for (const std::string& l : labels) {
    SCOPED_TRACE(l);
    const auto at = [&](const std::string& name) { return e.value(name + "{" + l + "}"); };
    EXPECT_EQ(at("z2_messages_delivered_total"), 300);
    EXPECT_EQ(at("z2_messages_received_total"), 300);
    EXPECT_EQ(at("z2_messages_enqueued_total"), 300);
    // Counts the length headers too: 300 frames of 68 bytes are 20400.
    EXPECT_EQ(at("z2_bytes_received_total"), 300 * (4 + 64));
    EXPECT_EQ(at("z2_connect_attempts_total"), 1);
    EXPECT_EQ(at("z2_connected"), 1);
    EXPECT_EQ(at("z2_queue_capacity_messages"), 16384);
    EXPECT_GT(at("z2_receive_buffer_bytes").value_or(0), 0);
    // A Unix time in seconds is above 1.6e9 since 2020; a value from a clock that starts at boot
    // would be far smaller.
    EXPECT_GT(at("z2_last_receive_timestamp_seconds").value_or(0), 1.6e9);
    for (const char* name :
         {"z2_messages_dropped_total", "z2_queue_full_events_total",
          "z2_queue_blocked_seconds_total", "z2_reconnect_attempts_total",
          "z2_receive_errors_total", "z2_protocol_errors_total", "z2_callback_exceptions_total",
          "z2_queue_depth_messages", "z2_last_socket_errno", "z2_last_failure_code"}) {
      // The comparison is with an optional, so a counter left out of the scrape because it is 0
      // would fail. Each series has to be there from the start.
      EXPECT_EQ(at(name), 0) << name;
    }
    // One series per state, the current one 1.
    for (const char* state : {"connecting", "connected", "disconnected", "stopped"}) {
      const std::string key = "z2_connection_state{" + l + ",state=\"" + state + "\"}";
      // The four states are four series of one family, and exactly the one for connected may be 1.
      EXPECT_EQ(e.value(key), std::string(state) == "connected" ? 1 : 0) << key;
    }
  }
  // Every family of the scheme, typed as it behaves, and no other.
  std::map<std::string, std::string> expected = endpoint_families("z2_");
  expected["z2_recv_messages_handled_total"] = "counter";
  expected["z2_recv_build_info"] = "gauge";
  expected["process_cpu_seconds_total"] = "counter";
  for (const char* gauge : {"process_resident_memory_bytes", "process_virtual_memory_bytes",
                            "process_start_time_seconds", "process_open_fds", "process_max_fds"}) {
    expected[gauge] = "gauge";
  }
  // Comparing the whole maps catches a family that is missing, one that is new and one with the
  // wrong type, so adding a metric means adding it to the lists above.
  EXPECT_EQ(e.types, expected);

  // The build and the process, as the kernel and the tool itself tell them.
  const ToolRun version = run(recv_, {"--version"});
  // The version line reads like "z2-recv 1.2 (library ABI 3)"; cut at " (library" and after the
  // first space it leaves the version, which must stand in the label of the build metric.
  const std::string words = version.out.substr(0, version.out.find(" (library"));
  const std::string build = "z2_recv_build_info{abi_version=\"" +
                            std::to_string(z2_ezovev_get_abi_version()) + "\",version=\"" +
                            words.substr(words.find(' ') + 1) + "\"}";
  EXPECT_EQ(e.value(build), 1) << build << "\n" << version.out;
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(e.value("process_start_time_seconds").value_or(0), now - 600);
  // The fallbacks are chosen to fail: a missing start time becomes ten seconds in the future here
  // and 0 in the line above.
  EXPECT_LE(e.value("process_start_time_seconds").value_or(now + 10), now + 1);
  EXPECT_GT(e.value("process_open_fds").value_or(0), 3);  // the standard three and sockets
  EXPECT_GE(e.value("process_max_fds"), e.value("process_open_fds"));
  EXPECT_GT(e.value("process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GE(e.value("process_virtual_memory_bytes"), e.value("process_resident_memory_bytes"));
  EXPECT_GE(e.value("process_cpu_seconds_total").value_or(-1), 0);

  // A live scrape as Prometheus's own checker sees it.
  const Scrape live = scrape(url);
  ASSERT_EQ(live.status, "200");
  EXPECT_EQ(live.body.find(secret), std::string::npos) << "the token appears in a scrape";
  const std::string as_hex = hex(Bytes(secret.begin(), secret.end()));
  EXPECT_EQ(live.body.find(as_hex), std::string::npos) << "the token appears in hex in a scrape";
  EXPECT_EQ(receiver->signal_and_wait(SIGTERM), 0) << receiver->err();
  EXPECT_FALSE(contains(receiver->raw_output(), Bytes(secret.begin(), secret.end())));
  // Done last, since it marks the test as skipped on a machine without promtool; everything above
  // has then been checked already.
  expect_promtool_clean(live.body);
}

TEST_F(MetricsTest, ABarePortListensOnLoopbackOnlyAndAnotherAddressOnlyWhenNamed) {
  std::unique_ptr<Process> server;
  const auto ports = serve({}, server);
  ASSERT_EQ(ports.size(), 1u);
  struct Case {
    const char* option;
    const char* shown;    // the URL's host
    const char* listens;  // accepted here
    const char* refuses;  // another loopback address, refused
  };
  std::vector<Case> cases = {
      {"0", "127.0.0.1", "127.0.0.1", "127.0.0.2"},
      {"127.0.0.2:0", "127.0.0.2", "127.0.0.2", "127.0.0.1"},
      // A name from /etc/hosts, as given in the URL; every address it has is listened on.
      {"localhost:0", "localhost", "127.0.0.1", "127.0.0.2"},
  };
  if (have_ipv6_loopback()) {
    cases.push_back({"[::1]:0", "[::1]", "::1", "127.0.0.1"});
  } else {
    std::cout << "[ NOTE     ] no IPv6 loopback here: [::1] was not tried\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    std::string url;
    auto receiver = start_metrics({"--metrics", c.option, endpoint(ports[0])}, url);
    ASSERT_EQ(url.rfind(std::string("http://") + c.shown + ":", 0), 0u) << url;
    EXPECT_TRUE(connects(c.listens, url_port(url)));
    // The port was chosen by the kernel for this run, so a connection accepted on the other
    // address could hardly come from anyone else.
    EXPECT_FALSE(connects(c.refuses, url_port(url)));
    EXPECT_EQ(scrape(url).status, "200");
    EXPECT_EQ(receiver->signal_and_wait(SIGTERM), 0) << receiver->err();
  }
}

TEST_F(MetricsTest, BadAddressesAreUsageErrors) {
  // A port already taken, by another z2-recv's metrics.
  const std::string ep = "127.0.0.1:9";
  std::string url;
  // Nothing has to answer at the endpoint: the metrics come up whether or not the receiver is
  // connected.
  auto holder = start_metrics({"--metrics", "0", "--no-events", ep}, url);
  ASSERT_FALSE(url.empty());
  const std::string busy = std::to_string(url_port(url));

  // The address forms with a comma, a slash, bare colons or unpaired brackets are refused before
  // anything is opened. The last case passes all of those checks and fails only when the taken
  // port is to be listened on.
  const std::vector<BadArguments> cases = {
      {{"--metrics", "9100,0.0.0.0:80", ep},
       "--metrics: '9100,0.0.0.0' is not a host name or address"},
      {{"--metrics", "a/b:9100", ep}, "--metrics: 'a/b' is not a host name or address"},
      {{"--metrics", "::1:9100", ep}, "--metrics: an IPv6 address goes in brackets: [::1]:9100"},
      {{"--metrics", "[::1]9100", ep}, "--metrics: '[::1]9100' is not [IPV6]:PORT"},
      {{"--metrics", "[::1:9100", ep}, "--metrics: '[::1:9100' is not [IPV6]:PORT"},
      {{"--metrics", "[localhost]:9100", ep}, "--metrics: 'localhost' is not an IPv6 address"},
      {{"--metrics", "[::1]:", ep}, "--metrics: '' is not a number"},
      {{"--metrics", "9100s", ep}, "--metrics: '9100s' is not a number"},
      {{"--metrics", "70000", ep}, "--metrics: '70000' is out of range (0 to 65535)"},
      {{"--metrics", "0", "--metrics-connections", "0", ep},
       "--metrics-connections: '0' is out of range (1 to 1024)"},
      {{"--metrics-connections", "8", ep}, "--metrics-connections needs --metrics"},
      {{"--metrics", busy, ep}, "--metrics: cannot listen on 127.0.0.1:" + busy + ": Address"},
  };
  for (const BadArguments& c : cases) expect_usage_error(run(recv_, c.args), "z2-recv", c);
  EXPECT_EQ(holder->signal_and_wait(SIGTERM), 0) << holder->err();
}

TEST_F(MetricsTest, MalformedOversizedAndSlowRequestsAreRefusedWhileScrapesAndTheReceiveGoOn) {
  std::unique_ptr<Process> server;
  const auto ports = serve({"--rate", "500"}, server);
  ASSERT_EQ(ports.size(), 1u);
  std::string url;
  auto receiver =
      start_metrics({"--metrics", "0", "--status-interval", "0", endpoint(ports[0])}, url);
  ASSERT_FALSE(url.empty());
  const std::uint16_t port = url_port(url);
  const std::string delivered =
      "z2_messages_delivered_total{" + endpoint_labels(endpoint(ports[0]), 1) + "}";
  // The number of messages delivered at this point is compared with a later one at the end, which
  // shows that the requests in between did not hold up the receive.
  const auto first = scrape_until(url, [&](const Exposition& e) { return e.value(delivered) > 0; });
  ASSERT_GT(first.value(delivered).value_or(0), 0);

  // Refused: a 4xx answer, or the connection closed without one; `got` is what was read so far.
  const auto refused = [](RawClient& client, Bytes got) {
    RawClient::End end = RawClient::End::Data;
    // Twelve bytes cover "HTTP/1.1 " and the three digits of the status, so the character at index
    // 9 is the first digit. A close without a single byte counts as refused too; a time-out does
    // not.
    while (end == RawClient::End::Data && got.size() < 12) {
      end = client.read_some(got, 64, kWaitTimeout).end;
    }
    const std::string head(got.begin(), got.end());
    if (got.empty()) return end == RawClient::End::Closed || end == RawClient::End::Reset;
    return head.size() >= 12 && head.rfind("HTTP/1.", 0) == 0 && head[9] == '4';
  };

  // Not HTTP at all.
  RawClient malformed(port);
  ASSERT_TRUE(malformed.connected());
  const std::string garbage = "\x16\x03\x01 hello\r\n\r\n";
  // The result is ignored on purpose: the server may close before it has taken all the bytes, and
  // that is one of the accepted outcomes.
  malformed.try_send(Bytes(garbage.begin(), garbage.end()));
  EXPECT_TRUE(refused(malformed, {}));

  // A whole request, but with a head far past any scrape's: served, it would get 200.
  RawClient oversized(port);
  ASSERT_TRUE(oversized.connected());
  const std::string big =
      "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  oversized.try_send(Bytes(big.begin(), big.end()));
  EXPECT_TRUE(refused(oversized, {}));

  // Half a request, then nothing: the scrape beside it is served at once, not after it.
  RawClient stalled(port);
  ASSERT_TRUE(stalled.connected());
  const std::string half = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  stalled.send(Bytes(half.begin(), half.end()));
  const Scrape beside = scrape(url);
  EXPECT_EQ(beside.status, "200");
  Bytes early;
  // A zero time-out only looks whether anything has arrived. Silence here means that the other
  // scrape was answered while this request was still open, and the line after waits for its
  // refusal.
  EXPECT_EQ(stalled.read_some(early, 1, milliseconds(0)).end, RawClient::End::Timeout)
      << "the stalled request was answered before the scrape beside it";
  EXPECT_TRUE(refused(stalled, {}));

  // A request that keeps coming, a byte at a time, slower than any time-out allows: the limit
  // is on the whole request, not on each read.
  RawClient trickle(port);
  ASSERT_TRUE(trickle.connected());
  const std::string slow =
      "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'a') + "\r\n\r\n";
  Bytes answer;
  std::size_t sent = 0;
  // One byte every 100 ms: the 243 bytes would take over 24 s. A limit on each read would be reset
  // by every byte and let the request finish, so the loop must end early through an answer or a
  // close.
  while (sent < slow.size()) {
    if (!trickle.try_send(Bytes(1, static_cast<std::uint8_t>(slow[sent])))) break;
    ++sent;
    if (trickle.read_some(answer, 64, milliseconds(100)).end != RawClient::End::Timeout) break;
  }
  EXPECT_LT(sent, slow.size()) << "a request trickled in byte by byte was served whole";
  // Bytes that came while the request was still being sent are handed over, since they may hold
  // the start of the answer already.
  EXPECT_TRUE(refused(trickle, answer));

  // The receive went on throughout, and a stop is not held by an open connection.
  RawClient idle(port);  // open, silent, until the end
  const auto last = scrape_until(
      url, [&](const Exposition& e) { return e.value(delivered) > first.value(delivered); });
  EXPECT_GT(last.value(delivered), first.value(delivered));
  // The connection opened above is still open and has sent nothing; the stop must not wait for it.
  EXPECT_EQ(receiver->signal_and_wait(SIGTERM), 0) << receiver->err();
}

// The longest a scrape may take beside idle and trickling connections; the sanitizer builds run
// the server's threads several times slower.
#if defined(Z2_TEST_SANITIZED)
constexpr milliseconds kScrapeBound{2000};
#else
constexpr milliseconds kScrapeBound{1000};
#endif

// A request written whole, its answer read until the server closes.
struct RawAnswer {
  std::string head;  // up to the blank line
  std::string body;
  bool closed = false;  // the server ended the answer by closing
  Clock::duration took{};
};

RawAnswer request(std::uint16_t port, const std::string& method,
                  const std::string& target = "/metrics") {
  // The time covers connecting, sending and reading to the end, which is what a scraper would
  // experience. An unconnected client returns an empty answer, so the checks on the head fail in
  // the caller.
  const auto start = Clock::now();
  RawAnswer a;
  RawClient client(port);
  if (!client.connected()) return a;
  const std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  client.send(Bytes(text.begin(), text.end()));
  Bytes got;
  RawClient::End end = RawClient::End::Data;
  while (end == RawClient::End::Data) end = client.read_some(got, 65536, kWaitTimeout).end;
  a.took = Clock::now() - start;
  // True only for an orderly close; a reset or a time-out leaves it false even if the answer
  // itself was complete.
  a.closed = end == RawClient::End::Closed;
  const std::string all(got.begin(), got.end());
  const auto blank = all.find("\r\n\r\n");
  a.head = all.substr(0, blank);
  if (blank != std::string::npos) a.body = all.substr(blank + 4);
  return a;
}

std::optional<std::string> header(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Field names are compared without regard to case, as HTTP defines them, and the colon has to
    // follow directly, so that a longer name with the same start does not match.
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      return line.substr(line.find_first_not_of(' ', name.size() + 1));
    }
  }
  return std::nullopt;
}

TEST_F(MetricsTest, HeadAnswersLikeGetWithoutABodyAndOtherMethodsAreRefused) {
  const std::uint16_t port = serve_and_receive({});
  ASSERT_NE(port, 0);

  // Both requests go to the same running receiver, one after the other, so the two answers differ
  // only in what changed in between.
  const RawAnswer get = request(port, "GET");
  const RawAnswer head = request(port, "HEAD");
  struct Case {
    const char* name;
    const RawAnswer& answer;
  };
  for (const Case& c : {Case{"GET", get}, Case{"HEAD", head}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.head.rfind("HTTP/1.1 200 ", 0), 0u) << c.answer.head;
    EXPECT_TRUE(c.answer.closed);
    EXPECT_EQ(header(c.answer.head, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  }
  EXPECT_EQ(header(get.head, "Content-Length"), std::to_string(get.body.size()));
  EXPECT_TRUE(parse_exposition(get.body).errors.empty()) << get.body;
  EXPECT_EQ(head.body, "");
  // The length of the body it would have sent; values, and so digits, change between scrapes.
  const long long announced = std::atoll(header(head.head, "Content-Length").value_or("0").c_str());
  EXPECT_GT(announced, static_cast<long long>(get.body.size()) / 2);
  EXPECT_LT(announced, static_cast<long long>(get.body.size()) * 2);

  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH", "FOO"}) {
    SCOPED_TRACE(method);
    const RawAnswer refused = request(port, method);
    EXPECT_EQ(refused.head.rfind("HTTP/1.1 405 ", 0), 0u) << refused.head;
    // A 405 answer has to name the permitted methods; the unknown word FOO is treated in the same
    // way as the methods HTTP knows.
    EXPECT_EQ(header(refused.head, "Allow"), "GET, HEAD");
    EXPECT_TRUE(refused.closed);
  }
  // Only the exact path is the metrics; a query string is no part of the path.
  struct Target {
    const char* target;
    const char* status;
  };
  // The path is compared as written: another case, a second slash, a slash at the end or %6d for m
  // gives 404. A full URL is reduced to its path, and if a ? or # follows the host directly there
  // is no path, so /metrics behind it belongs to the query or fragment.
  for (const Target& t :
       {Target{"/metrics?name[]=z2_connected", "200"}, Target{"/", "404"},
        Target{"/metrics/x", "404"}, Target{"/metrics/", "404"}, Target{"/Metrics", "404"},
        Target{"//metrics", "404"}, Target{"/metrics%00", "404"}, Target{"/metrics#frag", "404"},
        Target{"/%6detrics", "404"}, Target{"metrics", "404"}, Target{"*", "404"},
        Target{"http://127.0.0.1/metrics", "200"}, Target{"HTTP://127.0.0.1/metrics", "200"},
        Target{"http://127.0.0.1?/metrics", "404"}, Target{"http://127.0.0.1#/metrics", "404"}}) {
    SCOPED_TRACE(t.target);
    const RawAnswer a = request(port, "GET", t.target);
    EXPECT_EQ(a.head.rfind(std::string("HTTP/1.1 ") + t.status + " ", 0), 0u) << a.head;
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(header(a.head, "Connection"), "close");
    EXPECT_EQ(header(a.head, "Content-Length"), std::to_string(a.body.size()));
  }
  // Not a request line at all, or another protocol.
  struct Line {
    const char* text;
    const char* status;
  };
  // A request line without a version, with two spaces, or with a character that no method may
  // contain gives 400. HTTP/2.0 is well formed but unsupported, hence 505. Bare line feeds and
  // HTTP/1.0 are accepted.
  for (const Line& l :
       {Line{"GET /metrics\r\n\r\n", "400"}, Line{"GET  /metrics HTTP/1.1\r\n\r\n", "400"},
        Line{"G(T /metrics HTTP/1.1\r\n\r\n", "400"}, Line{"GET /metrics HTTP/2.0\r\n\r\n", "505"},
        Line{"GET /metrics HTTP/1.1\n\n", "200"}, Line{"GET /metrics HTTP/1.0\r\n\r\n", "200"}}) {
    SCOPED_TRACE(l.text);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(Bytes(l.text, l.text + std::strlen(l.text)));
    Bytes got;
    while (client.read_some(got, 65536, kWaitTimeout).end == RawClient::End::Data) {
    }
    const std::string all(got.begin(), got.end());
    EXPECT_EQ(all.rfind(std::string("HTTP/1.1 ") + l.status + " ", 0), 0u) << all;
  }
  EXPECT_EQ(receiver_->signal_and_wait(SIGTERM), 0) << receiver_->err();
}

// Oldest first, how each connection stands now: 'x' ended (closed, or answered and closed),
// '.' still open and silent.
std::string connection_ends(const std::vector<std::unique_ptr<RawClient>>& connections) {
  std::string ends;
  for (const auto& c : connections) {
    // Probes without waiting. An answer that has arrived, such as a 408, counts as ended too; the
    // probe takes one byte of it and the next one finds the following byte or the close, so an x
    // does not turn back into a dot.
    Bytes none;
    ends += c->read_some(none, 1, milliseconds(0)).end == RawClient::End::Timeout ? '.' : 'x';
  }
  return ends;
}

// connection_ends once at least `closed` have ended, or at the deadline.
std::string connection_ends(const std::vector<std::unique_ptr<RawClient>>& connections,
                            std::size_t closed) {
  // Gives the server time to finish closing. It returns as soon as enough have ended, so more than
  // `closed` may be found; with 0 it looks exactly once.
  const auto deadline = Clock::now() + kWaitTimeout;
  for (;;) {
    std::string ends = connection_ends(connections);
    if (static_cast<std::size_t>(std::count(ends.begin(), ends.end(), 'x')) >= closed ||
        Clock::now() >= deadline) {
      return ends;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

TEST_F(MetricsTest, AScrapeIsAnsweredWithinASecondBesideSixteenIdleConnectionsAndATrickler) {
  const std::uint16_t port = serve_and_receive({});
  ASSERT_NE(port, 0);

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  RawClient trickler(port);
  ASSERT_TRUE(trickler.connected());
  const std::string slow = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  Bytes none;
  // Five bytes with 50 ms after each, so the trickler has an unfinished request for about a
  // quarter of a second when the scrape is made.
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(trickler.try_send(Bytes(1, static_cast<std::uint8_t>(slow[i]))));
    EXPECT_EQ(trickler.read_some(none, 1, milliseconds(50)).end, RawClient::End::Timeout);
  }

  const RawAnswer a = request(port, "GET");
  EXPECT_EQ(a.head.rfind("HTTP/1.1 200 ", 0), 0u) << a.head;
  EXPECT_LT(a.took, kScrapeBound) << std::chrono::duration_cast<milliseconds>(a.took).count()
                                  << " ms";
  // Within the limit, nobody was closed to make room.
  ASSERT_TRUE(trickler.try_send(Bytes(1, static_cast<std::uint8_t>(slow[5]))));
  // Silence with the connection open is the wanted result here: 16 idle connections, one trickler
  // and one scrape are no reason to close any of them.
  for (const auto& c : idle)
    EXPECT_EQ(c->read_some(none, 1, milliseconds(0)).end, RawClient::End::Timeout);
  EXPECT_EQ(receiver_->signal_and_wait(SIGTERM), 0) << receiver_->err();
}

TEST_F(MetricsTest, BeyondTheLimitTheOldestIdleConnectionsAreClosedAndAScrapeIsAnswered) {
  constexpr std::size_t kLimit = 16;
  // Four times the limit, so at least 64 - 16 = 48 of the idle connections have to go.
  constexpr std::size_t kOpened = 64;
  const std::uint16_t port = serve_and_receive({"--metrics-connections", std::to_string(kLimit)});
  ASSERT_NE(port, 0);

  const auto first = Clock::now();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < kOpened; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  const RawAnswer a = request(port, "GET");
  EXPECT_EQ(a.head.rfind("HTTP/1.1 200 ", 0), 0u) << a.head;
  EXPECT_LT(a.took, kScrapeBound) << std::chrono::duration_cast<milliseconds>(a.took).count()
                                  << " ms";

  // Beyond the limit the oldest are closed once they have waited a quarter of a second,
  // exactly oldest first: the server knows the order in which it accepted them. The scrape
  // counts as waiting if it was accepted before its request came in, which may close one more.
  const std::string ends = connection_ends(idle, kOpened - kLimit);
  const auto closed = static_cast<std::size_t>(std::count(ends.begin(), ends.end(), 'x'));
  // The string must be one run of x followed by one run of dots. A dot among the x would mean that
  // a newer connection was closed before an older one.
  EXPECT_EQ(ends, std::string(closed, 'x') + std::string(kOpened - closed, '.'));
  EXPECT_GE(closed, kOpened - kLimit) << ends;
  // Past the request time-out (2 s) the rest are answered 408 and closed, oldest first too.
  if (Clock::now() - first < milliseconds(1500)) {
    // At most 49: the 48 that have to go and one more for the scrape. On a slow machine the
    // request time-out closes others as well, so this bound is only applied while the time-out is
    // still some way off.
    EXPECT_LE(closed, kOpened - kLimit + 1) << ends;
  }
  EXPECT_EQ(receiver_->signal_and_wait(SIGTERM), 0) << receiver_->err();
}

// A process's threads, and the CPU time of its metrics thread, from /proc.
struct ThreadUse {
  std::size_t threads = 0;
  std::optional<double> metrics_cpu_seconds;  // user and system; none without that thread
};

ThreadUse thread_use(pid_t pid) {
  namespace fs = std::filesystem;
  // The task directory has one entry for each thread. The calls take an error code, because a
  // process or thread may end during the walk, and that should end the loop and not throw.
  ThreadUse use;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    ++use.threads;
    std::string name = read_text(it->path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // The name is 15 characters long, the most the kernel keeps for a thread, so it is found here
    // uncut.
    if (name != "z2-recv-metrics") continue;
    // Nanoseconds on a CPU, where the kernel keeps them; clock ticks of user and system time
    // (fields 14 and 15, after the parenthesised name) otherwise.
    std::istringstream schedstat(read_text(it->path() / "schedstat"));
    double ns = -1;
    if (schedstat >> ns && ns > 0) {
      use.metrics_cpu_seconds = ns / 1e9;
      continue;
    }
    const std::string stat = read_text(it->path() / "stat");
    // The name in parentheses may itself contain spaces or parentheses, so the split starts after
    // the last closing one. The first word there is field 3, which makes fields 14 and 15 the
    // indexes 11 and 12.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 13) continue;
    use.metrics_cpu_seconds =
        (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return use;
}

// The first sample whose key starts with `prefix`.
std::optional<double> sample_starting(const Exposition& e, const std::string& prefix) {
  // The samples are sorted by key, so the first key not below the prefix is the only candidate: if
  // that one does not start with it, no key does.
  const auto at = e.samples.lower_bound(prefix);
  if (at == e.samples.end() || at->first.rfind(prefix, 0) != 0) return std::nullopt;
  return at->second;
}

// The CPU time the metrics thread may spend accepting a thousand connections and answering a
// dozen scrapes beside them: a few milliseconds are expected, so these only catch a cost that
// grows with the square of the connections (over a second for a thousand).
#if defined(Z2_TEST_SANITIZED)
constexpr double kFloodCpuBound = 4.0;
#else
constexpr double kFloodCpuBound = 1.0;
#endif

// The connection limit: far above the flood, and far below it.
class MetricsFloodTest : public MetricsTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(MetricsFloodTest, AThousandIdleConnectionsTakeNoThreadLittleCpuAndNoScrapesTurn) {
  constexpr std::size_t kIdle = 1000;
  const std::uint32_t limit = GetParam();
  // Descriptors for both ends, here and in z2-recv, which inherits the limit.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit saved = files;
  // Each connection needs a descriptor in this process and one in z2-recv, and 512 are left for
  // everything else: 2512 in all.
  const rlim_t wanted = 2 * kIdle + 512;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) {
    GTEST_SKIP() << "the hard descriptor limit " << files.rlim_max << " is below " << wanted;
  }
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) files.rlim_cur = wanted;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  // Puts the old limit back when the test ends, also when a failed assertion leaves it early. The
  // object must have a name; a temporary would restore the limit at once.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};

  // A steady stream, which the receiver keeps up with: its one connection must stay up.
  const std::uint16_t port =
      serve_and_receive({"--metrics-connections", std::to_string(limit)}, {"--rate", "1000"});
  ASSERT_NE(port, 0);
  // Taken after the receiver has served its first scrape, so the difference later covers the flood
  // and not the start of the thread.
  const ThreadUse before = thread_use(receiver_->pid());
  ASSERT_TRUE(before.metrics_cpu_seconds) << "no thread named z2-recv-metrics";

  Clock::duration slowest{};
  const auto scrape_now = [&] {
    const RawAnswer a = request(port, "GET");
    EXPECT_EQ(a.head.rfind("HTTP/1.1 200 ", 0), 0u) << a.head;
    slowest = std::max(slowest, a.took);
    return parse_exposition(a.body);
  };
  scrape_now();
  const auto opening = Clock::now();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
    // A scrape after every hundredth connection makes ten; with the one before and the one after
    // the flood that is the twelve the figures speak of.
    if (i % 100 == 99) scrape_now();
  }
  const Exposition last = scrape_now();
  const auto opened_in = Clock::now() - opening;
  const ThreadUse after = thread_use(receiver_->pid());
  ASSERT_TRUE(after.metrics_cpu_seconds);
  const double cpu = *after.metrics_cpu_seconds - *before.metrics_cpu_seconds;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<milliseconds>(d).count();
  };
  std::cout << "[ FIGURES  ] limit " << limit << ": " << kIdle << " connections opened in "
            << ms(opened_in) << " ms; threads " << before.threads << " -> " << after.threads
            << "; metrics thread CPU " << cpu * 1000 << " ms; slowest of 12 scrapes " << ms(slowest)
            << " ms\n";

  // The same number of threads with a thousand more connections: no thread is started for a
  // connection.
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_LT(cpu, kFloodCpuBound);
  EXPECT_LT(slowest, kScrapeBound) << ms(slowest) << " ms";

  // Closed oldest first, never a connection the listener did not accept: the library's own
  // connection to the server stayed up throughout.
  const std::string ends = connection_ends(idle, limit < kIdle ? kIdle - limit : 0);
  const auto closed = static_cast<std::size_t>(std::count(ends.begin(), ends.end(), 'x'));
  EXPECT_EQ(ends, std::string(closed, 'x') + std::string(kIdle - closed, '.'));
  if (limit < kIdle) {
    EXPECT_GE(closed, kIdle - limit);
  }
  // The request time-out (2 s) answers and closes the oldest in turn; before it, the limit
  // alone closes, at most one more than it must for each scrape accepted before its request.
  if (Clock::now() - opening < milliseconds(1500)) {
    // For the limit of 16 this is at most 984 + 12 = 996, and for 1024 at most 12.
    EXPECT_LE(closed, (limit < kIdle ? kIdle - limit : 0) + 12) << ends;
  }
  // One attempt, no reconnection and no receive error: running short of room among the metrics
  // connections has not touched the connection that carries the messages.
  EXPECT_EQ(sample_starting(last, "z2_connect_attempts_total{"), 1);
  EXPECT_EQ(sample_starting(last, "z2_reconnect_attempts_total{"), 0);
  EXPECT_EQ(sample_starting(last, "z2_receive_errors_total{"), 0);
  EXPECT_EQ(sample_starting(last, "z2_connected{"), 1);
  // A stop is not held by open connections.
  EXPECT_EQ(receiver_->signal_and_wait(SIGTERM), 0) << receiver_->err();
}

// With 1024 all thousand connections may stay; with 16 nearly all of them have to be closed while
// scrapes go on.
INSTANTIATE_TEST_SUITE_P(Limits, MetricsFloodTest, testing::Values(1024u, 16u));

TEST_F(MetricsTest, OutOfDescriptorsTheOldestWaitingConnectionsMakeRoomForAScrape) {
  // z2-recv (and z2-serve) start with a small descriptor limit, which 200 silent connections
  // would exhaust long before the connection limit is reached: the metrics port keeps to half
  // of it.
  constexpr rlim_t kFiles = 64;
  constexpr std::size_t kIdle = 200;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = kFiles;
  // Only the soft limit is lowered, and before the tools start, because a child inherits the
  // limits of its parent. It is raised again directly afterwards: this process needs over 200
  // descriptors for its own ends of the connections.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::uint16_t port =
      serve_and_receive({"--metrics-connections", "1024"}, {"--rate", "1000"});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_NE(port, 0);
  const ThreadUse before = thread_use(receiver_->pid());
  ASSERT_TRUE(before.metrics_cpu_seconds);

  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  const RawAnswer a = request(port, "GET");
  EXPECT_EQ(a.head.rfind("HTTP/1.1 200 ", 0), 0u) << a.head;
  EXPECT_LT(a.took, kScrapeBound);
  // The scrape found descriptors to read /proc with, and the library kept its connection.
  const Exposition e = parse_exposition(a.body);
  EXPECT_GT(e.value("process_open_fds").value_or(0), 3) << a.body;
  EXPECT_EQ(sample_starting(e, "z2_connect_attempts_total{"), 1);

  // Room was made oldest first; the rest wait, and no busy loop spent the CPU.
  const std::size_t kept = static_cast<std::size_t>(kFiles) / 2;
  const std::string ends = connection_ends(idle, kIdle - kept);
  const auto closed = static_cast<std::size_t>(std::count(ends.begin(), ends.end(), 'x'));
  EXPECT_EQ(ends, std::string(closed, 'x') + std::string(kIdle - closed, '.'));
  EXPECT_GE(closed, kIdle - kept);
  const ThreadUse after = thread_use(receiver_->pid());
  ASSERT_TRUE(after.metrics_cpu_seconds);
  // A listener that cannot accept stays readable, and a loop that merely tried again would use a
  // whole CPU; the time spent shows that this does not happen.
  EXPECT_LT(*after.metrics_cpu_seconds - *before.metrics_cpu_seconds, kFloodCpuBound);
  EXPECT_EQ(receiver_->signal_and_wait(SIGTERM), 0) << receiver_->err();
}

TEST_F(MetricsTest, TwoHundredConcurrentScrapersAreAllAnswered) {
  constexpr int kScrapers = 200;
  const std::uint16_t port = serve_and_receive({});
  ASSERT_NE(port, 0);
  std::latch start(kScrapers);
  std::atomic<int> answered{0};
  std::vector<std::thread> scrapers;
  for (int i = 0; i < kScrapers; ++i) {
    scrapers.emplace_back([&] {
      // No thread goes on before all 200 have arrived, so the requests come at nearly the same
      // moment and not in the order in which the threads were started.
      start.arrive_and_wait();
      const RawAnswer a = request(port, "GET");
      // The threads only count their successes and leave the verdict to the main thread after the
      // join, which gives one clear failure instead of up to 200.
      if (a.head.rfind("HTTP/1.1 200 ", 0) == 0 && parse_exposition(a.body).errors.empty()) {
        answered.fetch_add(1);
      }
    });
  }
  for (std::thread& t : scrapers) t.join();
  EXPECT_EQ(answered.load(), kScrapers);
  EXPECT_EQ(receiver_->signal_and_wait(SIGTERM), 0) << receiver_->err();
}

// The metric names of the README's table under "Monitoring z2-recv with Prometheus".
std::set<std::string> readme_metric_names() {
  const std::string readme = read_text(std::string(Z2_SOURCE_DIR) + "/README.md");
  // The section ends at the next heading of the second level. Only rows that start with a bar and
  // a name in backquotes count, so "| `z2_connected` |" gives z2_connected, while the heading row
  // and its rule are passed over.
  const auto section = readme.find("### Monitoring z2-recv with Prometheus");
  const auto next = readme.find("\n## ", section);
  std::istringstream lines(readme.substr(section, next - section));
  std::set<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    const auto end = line.find('`', 3);
    names.insert(line.substr(3, end - 3));
  }
  return names;
}

TEST_F(MetricsTest, TheReadmeTableNamesEveryFamilyOfALiveScrapeAndNoOther) {
  ASSERT_NE(serve_and_receive({}), 0);
  const Exposition e = parse_exposition(scrape(url_).body);
  // Both sides are sets of names, so the order of the table does not matter, and a metric missing
  // from either side makes them unequal.
  std::set<std::string> scraped;
  for (const auto& [name, type] : e.types) scraped.insert(name);
  EXPECT_EQ(readme_metric_names(), scraped);
  EXPECT_EQ(receiver_->signal_and_wait(SIGTERM), 0) << receiver_->err();
}

// ---- the metrics helper of the C++ interface ------------------------------------------------

namespace metrics = zeva2_roz_ovudid::metrics;

// A client of the wrapper on two z2-serve ports, its endpoints and their states tracked.
class MetricsHelperTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    if (IsSkipped()) return;
    ports_ = serve({"-p", "0", "-p", "0", "--count", "50"}, server_);
    ASSERT_EQ(ports_.size(), 2u);
    // The endpoints are named once, in the Config; the helper takes them from there.
    zeva2_roz_ovudid::Config config;
    config.endpoint(1, "127.0.0.1", ports_[0]).endpoint(9, "127.0.0.1", ports_[1]);
    // The list is used for two things: for the tracker and for each call of render. Taking both
    // from the Config keeps the ids and addresses the same as those the client connects with.
    endpoints_ = metrics::endpoints(config);
    tracker_ = std::make_unique<metrics::StateTracker>(endpoints_);
    // The tracker's handler is the one registered, and it calls the function passed to it as well;
    // the count of events shows later that a user's own handler still runs.
    config.on_message([](std::uint32_t, const std::uint8_t*, std::uint32_t) {})
        .on_state(tracker_->handler(
            [this](std::uint32_t, std::uint32_t, std::int32_t) { events_.fetch_add(1); }));
    client_ = std::make_unique<zeva2_roz_ovudid::Client>(config);
    ASSERT_TRUE(client_->created());
  }

  // Renders until `done` holds for the parsed text; the last text either way.
  template <typename Predicate>
  std::string render_until(Predicate done) {
    // Renders anew in each round, since the text is a snapshot. At the deadline the last text is
    // returned although the condition does not hold, and the caller's expectations then report
    // what is wrong.
    const auto deadline = Clock::now() + kWaitTimeout;
    for (;;) {
      std::string text = metrics::render(*client_, endpoints_, *tracker_);
      if (done(parse_exposition(text)) || Clock::now() >= deadline) return text;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  std::string state_key(std::size_t endpoint, const char* state, const char* prefix = "z2_") {
    return std::string(prefix) + "connection_state{" + labels(endpoint) + ",state=\"" + state +
           "\"}";
  }
  std::string labels(std::size_t endpoint) const {
    return endpoint_labels(endpoint_text(endpoint), endpoints_[endpoint].client_id);
  }
  std::string endpoint_text(std::size_t i) const { return endpoint(ports_[i]); }

  std::unique_ptr<Process> server_;
  std::vector<std::uint16_t> ports_;
  std::vector<metrics::Endpoint> endpoints_;
  std::unique_ptr<metrics::StateTracker> tracker_;
  std::atomic<int> events_{0};
  // Declared last, so it is destroyed first: its callbacks use tracker_ and events_, which have to
  // outlive it.
  std::unique_ptr<zeva2_roz_ovudid::Client> client_;
};

TEST_F(MetricsHelperTest, RendersEveryStatisticAndStatePerEndpointValidForPromtool) {
  ASSERT_EQ(endpoints_.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(endpoints_[i].host, "127.0.0.1");
    EXPECT_EQ(endpoints_[i].port, ports_[i]);
    EXPECT_EQ(endpoints_[i].client_id, i == 0 ? 1u : 9u);
  }
  // Before any state event every state series reads 0.
  const Exposition before = parse_exposition(metrics::render(*client_, endpoints_, *tracker_));
  EXPECT_TRUE(before.errors.empty()) << testing::PrintToString(before.errors);
  for (std::size_t i = 0; i < 2; ++i) {
    for (const char* state : {"connecting", "connected", "disconnected", "stopped"}) {
      EXPECT_EQ(before.value(state_key(i, state)), 0) << state_key(i, state);
    }
    EXPECT_EQ(before.value("z2_connect_attempts_total{" + labels(i) + "}"), 0);
  }

  ASSERT_TRUE(client_->start());
  const std::string live = render_until([&](const Exposition& e) {
    return e.value("z2_messages_delivered_total{" + labels(0) + "}") == 50 &&
           e.value("z2_messages_delivered_total{" + labels(1) + "}") == 50 &&
           e.value(state_key(0, "connected")) == 1 && e.value(state_key(1, "connected")) == 1;
  });
  const Exposition e = parse_exposition(live);
  EXPECT_TRUE(e.errors.empty()) << testing::PrintToString(e.errors);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(labels(i));
    const auto at = [&](const std::string& name) { return e.value(name + "{" + labels(i) + "}"); };
    EXPECT_EQ(at("z2_messages_delivered_total"), 50);
    EXPECT_EQ(at("z2_bytes_received_total"), 50 * (4 + 64));
    EXPECT_EQ(at("z2_connected"), 1);
    EXPECT_EQ(at("z2_queue_capacity_messages"), 16384);
    EXPECT_GT(at("z2_last_receive_timestamp_seconds").value_or(0), 1.6e9);
    for (const char* state : {"connecting", "disconnected", "stopped"}) {
      EXPECT_EQ(e.value(state_key(i, state)), 0) << state;
    }
  }
  // Every family of the scheme, once per endpoint (the state four times), and nothing else.
  EXPECT_EQ(e.types, endpoint_families("z2_"));
  // The 20 families give 19 single series and the state family 4 more, 23 for each endpoint and 46
  // for the two.
  EXPECT_EQ(e.samples.size(), 2 * (endpoint_families("z2_").size() - 1 + 4));
  // Not the last step here: without promtool only the helper returns early and the stop below is
  // still tested.
  expect_promtool_clean(dir_, live);

  // The tracker follows the callback through the stop; the user's own handler ran too.
  ASSERT_TRUE(client_->stop());
  const Exposition stopped = parse_exposition(render_until([&](const Exposition& x) {
    return x.value(state_key(0, "stopped")) == 1 && x.value(state_key(1, "stopped")) == 1;
  }));
  EXPECT_EQ(stopped.value(state_key(0, "stopped")), 1);
  EXPECT_EQ(stopped.value(state_key(1, "connected")), 0);
  // Three events for each of two endpoints are the least there can be; more are allowed, because a
  // connection may need another attempt.
  EXPECT_GE(events_.load(), 6);  // connecting, connected, stopped for each
}

TEST_F(MetricsHelperTest, LabelsAreEscapedThePrefixIsTheCallersAndUnknownEndpointsAreLeftOut) {
  // Hosts that no endpoint here uses, so only the labels are read; the client knows ids 1 and 9.
  struct Case {
    std::string host;
    std::string label;  // as written in the text
  };
  for (const Case& c : {Case{"plain.example", "plain.example"}, Case{"a\"b", "a\\\"b"},
                        Case{"back\\slash", "back\\\\slash"}, Case{"new\nline", "new\\nline"}}) {
    SCOPED_TRACE(c.label);
    // The first entry has an id the client knows and a host name it does not use, which shows that
    // the label text comes from the list. The second has id 5, unknown to the client, and must not
    // appear in a single series.
    const std::vector<metrics::Endpoint> listed = {{c.host, 7, 1}, {"127.0.0.1", 8, 5}};
    const Exposition e = parse_exposition(metrics::render(*client_, listed, *tracker_, "app_"));
    EXPECT_TRUE(e.errors.empty()) << testing::PrintToString(e.errors);
    // The port follows the escaped host inside the same label, as in a\"b:7. An unescaped quote or
    // line break would end the label early, which the parser reports among the errors.
    EXPECT_EQ(e.value("app_connected{endpoint=\"" + c.label + ":7\",client_id=\"1\"}"), 0);
    for (const auto& [key, value] : e.samples) {
      EXPECT_EQ(key.rfind("app_", 0), 0u) << key;
      EXPECT_EQ(key.find("client_id=\"5\""), std::string::npos) << key;
    }
  }
}

#if Z2_HAVE_PROMETHEUS_CPP
TEST_F(MetricsHelperTest, ThePrometheusCppCollectorGivesTheSameSeriesAsTheText) {
  ASSERT_TRUE(client_->start());
  const auto delivered = [&](const Exposition& e) {
    return e.value("z2_messages_delivered_total{" + labels(0) + "}") == 50 &&
           e.value("z2_messages_delivered_total{" + labels(1) + "}") == 50 &&
           e.value(state_key(0, "connected")) == 1 && e.value(state_key(1, "connected")) == 1;
  };
  // The comparison needs values that no longer change, so it waits until both streams have
  // delivered their 50 messages and both endpoints show as connected.
  const Exposition text = parse_exposition(render_until(delivered));
  for (const char* prefix : {"z2_", "app_"}) {
    SCOPED_TRACE(prefix);
    const metrics::Collector collector(*client_, endpoints_, *tracker_, prefix);
    const std::string serialized = prometheus::TextSerializer().Serialize(collector.Collect());
    const Exposition e = parse_exposition(serialized);
    EXPECT_TRUE(e.errors.empty()) << testing::PrintToString(e.errors);
    std::map<std::string, std::string> types;
    // The first three characters of a name are "z2_"; they are taken off and the prefix of this
    // round is put in their place.
    for (const auto& [name, type] : text.types) types[prefix + name.substr(3)] = type;
    EXPECT_EQ(e.types, types);
    // The stream has ended, so every value stands still; prometheus-cpp writes the timestamps
    // with a digit less than the shortest exact text.
    std::set<std::string> keys;
    for (const auto& [key, value] : text.samples) {
      keys.insert(prefix + key.substr(3));
      const auto other = e.value(prefix + key.substr(3));
      // The tolerance grows with the value: for a timestamp near 1.7e9 it is about 2 ms, and for
      // values up to 1 it is 1e-12. A series the collector lacks reads as -1 and fails.
      EXPECT_NEAR(other.value_or(-1), value, 1e-12 * std::max(1.0, value)) << key;
    }
    std::set<std::string> collected;
    for (const auto& [key, value] : e.samples) collected.insert(key);
    // The loop above finds series that are missing from the collector; comparing the sets of keys
    // also finds any it has in excess.
    EXPECT_EQ(collected, keys);
    expect_promtool_clean(dir_, serialized);
  }
}
#endif

// ---- tokens from standard input, and the newline that echo adds ----------------------------

TEST_F(ToolsTest, TokenFileWithANewlineIsWarnedAboutAndStandardInputIsAToken) {
  const Bytes with_newline = {'s', '3', 'c', 'r', 'e', 't', '\n'};
  write_file(path("echoed"), with_newline);
  const Bytes secret = {'q', 'u', 'i', 'e', 't', 'w', 'o', 'r', 'd'};
  write_file(path("secret"), secret);

  {  // The newline is part of the token: warned about by both tools, the token never shown.
    std::unique_ptr<Process> server;
    const auto ports = serve({"--token-file", path("echoed"), "--count", "5"}, server);
    ASSERT_EQ(ports.size(), 1u);
    const ToolRun r =
        run(recv_, {"--token-file", path("echoed"), "--count", "5", endpoint(ports[0])});
    ASSERT_EQ(r.code, 0) << r.err;
    // The warning has to name the file and the reason but not the content, which the next checks
    // search for.
    const std::string warning = " WARNING token file '" + path("echoed") + "' ends in a newline";
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_TRUE(server->wait_for_output([&](const std::string&, const std::string& err) {
      return err.find(warning) != std::string::npos;
    })) << server->err();
    EXPECT_EQ(server->signal_and_wait(SIGTERM), 0);
    // Searched for without the newline, since a message could show the word alone.
    EXPECT_FALSE(
        contains(server->raw_output(), Bytes(with_newline.begin(), with_newline.end() - 1)));
  }
  {  // "-" reads standard input, in both tools, and shares it between endpoints.
    std::unique_ptr<Process> server;
    const auto ports = serve({"--token-file", "-", "--count", "5"}, server, path("secret"));
    ASSERT_EQ(ports.size(), 1u);
    // Standard input can be read only once, so the one token has to be shared by both endpoints.
    // The count of 10 is 5 frames for each.
    const ToolRun r = run(recv_,
                          {"--token-file", "-", "--count", "10", "--json", endpoint(ports[0]),
                           endpoint(ports[0]) + "/2"},
                          path("secret"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("ends in a newline"), std::string::npos) << r.err;
    for (const std::string& block : endpoint_blocks(r.out)) {
      EXPECT_EQ(field(block, "messages_delivered"), 5) << block;
    }
    EXPECT_TRUE(server->wait_for_output([](const std::string&, const std::string& err) {
      // Two separate lines are required, one for each endpoint's connection; the second search
      // starts behind the first match.
      const auto first = err.find("token accepted (9 bytes)");
      return first != std::string::npos &&
             err.find("token accepted (9 bytes)", first + 1) != std::string::npos;
    })) << server->err();
    EXPECT_EQ(server->signal_and_wait(SIGTERM), 0);
    EXPECT_FALSE(contains(server->raw_output(), secret));
  }
}

// ---- the check on streams it cannot check ---------------------------------------------------

// The rows of the summary table, label to the column values.
std::map<std::string, std::vector<std::string>> table_rows(const std::string& out) {
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The label takes up the first 22 columns, and the values follow, separated by spaces, one for
    // each endpoint. Shorter lines cannot be rows of the table.
    if (line.size() < 22) continue;
    std::string label = line.substr(0, 22);
    // Cuts the padding behind the label. If there is nothing but spaces, the search returns npos,
    // npos + 1 is 0, and the label becomes empty.
    label.erase(label.find_last_not_of(' ') + 1);
    std::istringstream values(line.substr(22));
    std::vector<std::string> cells;
    for (std::string cell; values >> cell;) cells.push_back(cell);
    rows[label] = cells;
  }
  return rows;
}

TEST_F(ToolsTest, AForeignStreamIsNamedNotCheckedAndNothingWraps) {
  // 16-byte payloads that no z2-serve wrote: the first "sequence number" is far from 0.
  std::mt19937_64 random(99);
  Bytes foreign;
  for (int i = 0; i < 40; ++i) {
    Bytes payload;
    // The top bit is set, so each supposed sequence number is at least 2 to the power of 63.
    // Counting the numbers skipped since 0 as lost would give absurd totals, and that is what the
    // test guards against.
    put_le64(payload, random() | (std::uint64_t{1} << 63));
    put_le64(payload, random());
    append_frame(foreign, payload);
  }
  write_file(path("foreign.frames"), foreign);
  // A synthetic stream whose send times lie an hour ahead: a sender on another host.
  Bytes skewed;
  for (std::uint64_t s = 0; s < 40; ++s) {
    Bytes payload;
    put_le64(payload, s);
    // One hour in nanoseconds. The sequence and the filler are right, so the stream can be
    // checked; only the latency cannot be measured against a clock that is ahead.
    put_le64(payload, monotonic_ns() + 3'600'000'000'000u);
    append_frame(skewed, payload);
  }
  write_file(path("skewed.frames"), skewed);
  std::unique_ptr<Process> foreign_server;
  const auto foreign_port = serve({"--replay", path("foreign.frames")}, foreign_server);
  std::unique_ptr<Process> skewed_server;
  const auto skewed_port = serve({"--replay", path("skewed.frames")}, skewed_server);
  ASSERT_EQ(foreign_port.size(), 1u);
  ASSERT_EQ(skewed_port.size(), 1u);
  const std::vector<std::string> endpoints = {endpoint(foreign_port[0]), endpoint(skewed_port[0])};

  std::vector<std::string> args = {"--count", "80", "--check", "--status-interval", "0"};
  args.insert(args.end(), endpoints.begin(), endpoints.end());
  const ToolRun table = run(recv_, args);
  // Only client 1 makes the check fail. A skewed clock is reported in its own row but is no fault
  // of the stream.
  EXPECT_EQ(table.code, 1) << table.err;
  EXPECT_NE(table.err.find("check failed for client 1: not a z2-serve synthetic stream"),
            std::string::npos)
      << table.err;
  EXPECT_EQ(table.err.find("client 2"), std::string::npos) << table.err;
  EXPECT_NE(table.out.find("client 1: not a z2-serve synthetic stream"), std::string::npos)
      << table.out;
  auto rows = table_rows(table.out);
  // A dash means that there is nothing to tell and is different from 0: for the foreign stream
  // that goes for all results of the check, for the skewed one only for the latencies.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"checked", {"-", "40"}},
      {"not checkable", {"40", "0"}},
      {"lost", {"-", "0"}},
      {"duplicated", {"-", "0"}},
      {"reordered", {"-", "0"}},
      {"corrupt", {"-", "0"}},
      {"streams", {"-", "1"}},
      {"clock skewed", {"-", "40"}},
      {"latency p50 us", {"-", "-"}},
      {"latency max us", {"-", "-"}},
      {"connections made", {"1", "1"}},
  };
  for (const auto& [label, cells] : expected)
    EXPECT_EQ(rows[label], cells) << label << "\n" << table.out;
  // No counter anywhere in the table comes near a wrapped 64-bit value.
  for (const auto& [label, cells] : rows) {
    if (label.rfind("client ", 0) == 0) continue;  // the note that quotes the foreign number
    // A 64-bit counter that went below zero would print as 20 digits, so a limit of 15 finds it
    // without knowing the proper value.
    for (const std::string& cell : cells) EXPECT_LT(cell.size(), 16u) << label << ": " << cell;
  }

  // The same servers are used again. Each connection gets the whole file from its start, so the
  // second run sees the same 80 messages.
  args.push_back("--json");
  const ToolRun json = run(recv_, args);
  EXPECT_EQ(json.code, 1) << json.err;
  const auto blocks = endpoint_blocks(json.out);
  ASSERT_EQ(blocks.size(), 2u) << json.out;
  EXPECT_NE(blocks[0].find("\"foreign\":true"), std::string::npos) << blocks[0];
  EXPECT_EQ(field(blocks[0], "lost"), 0);
  EXPECT_EQ(field(blocks[0], "unchecked"), 40);
  EXPECT_NE(blocks[1].find("\"foreign\":false"), std::string::npos) << blocks[1];
  EXPECT_EQ(field(blocks[1], "clock_skewed"), 40);
}

// ---- the real tool on a real terminal -------------------------------------------------------

// A private tmux server, an 80-column window, and the screen as text.
class Terminal {
 public:
  // The socket's name contains the process id, which keeps this tmux server apart from one the
  // user may be running, and the empty configuration keeps the user's settings out. The sleep
  // holds the window open after the tool has ended, so that its final table can still be read.
  explicit Terminal(const std::string& command)
      : socket_("z2-tools-" + std::to_string(::getpid())) {
    ok_ = tmux("-f /dev/null new-session -d -x 80 -y 40 " + quote(command + "; sleep 60")) == 0;
  }
  ~Terminal() { tmux("kill-server"); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return ok_; }
  int tmux(const std::string& args) const {
    // The output is thrown away because only the status matters; the screen is fetched by capture,
    // which sends it to a file.
    return std::system(("tmux -L " + socket_ + " " + args + " >/dev/null 2>&1").c_str());
  }
  // The screen and its scrollback; -J joins a wrapped line back into one.
  std::string capture() const {
    const std::string file = testing::TempDir() + socket_ + ".screen";
    // A failed capture leaves the file empty, which every caller's wait treats as not yet.
    if (std::system(("tmux -L " + socket_ + " capture-pane -p -J -S - > " + file + " 2>/dev/null")
                        .c_str()) != 0) {
      return {};
    }
    return read_text(file);
  }
  template <typename Predicate>
  bool wait_until(Predicate holds, milliseconds timeout = kWaitTimeout) const {
    // The screen is captured once more in each round. An empty capture simply does not satisfy the
    // predicate, so a terminal that is not ready yet needs no special treatment.
    const auto deadline = Clock::now() + timeout;
    while (!holds(capture())) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }
  bool wait_for(const std::string& text) const {
    return wait_until(
        [&](const std::string& screen) { return screen.find(text) != std::string::npos; });
  }

 private:
  static std::string quote(const std::string& text) {
    std::string out = "'";
    // Inside single quotes the shell takes everything literally except the quote itself, which is
    // written by closing, adding an escaped quote and opening again: it's becomes 'it'\''s'.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string socket_;
  bool ok_ = false;
};

TEST_F(ToolsTest, StatusLineAndTableFitAnEightyColumnTerminalWithThreeEndpoints) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  std::unique_ptr<Process> server;
  // Large rates and sizes make the longest numbers the status line shows.
  const auto ports =
      serve({"-p", "0", "-p", "0", "-p", "0", "--rate", "20000", "--size", "1000"}, server);
  ASSERT_EQ(ports.size(), 3u);
  Terminal terminal("TERM=xterm " + recv_ + " --status-interval 100 --check " + endpoint(ports[0]) +
                    " " + endpoint(ports[1]) + " " + endpoint(ports[2]));
  ASSERT_TRUE(terminal.ok());
  // A status line drawn a second or more in, when all three are up and the rates are steady.
  ASSERT_TRUE(terminal.wait_until([](const std::string& screen) {
    // Looks for the latest status line that shows the third endpoint as up, goes back to the start
    // of that line and reads the number there, the seconds since the start.
    const auto last = screen.rfind("| 3 up");
    if (last == std::string::npos) return false;
    const auto line = screen.rfind('\n', last);
    return std::strtod(screen.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr) >= 1.0;
  })) << terminal.capture();
  // Captured while the tool is still running, because the status line is checked here and the
  // final table only after the interrupt.
  const std::string running = terminal.capture();
  // The interrupt is typed into the terminal, so the signal comes from the terminal itself and not
  // from a kill by the test.
  ASSERT_EQ(terminal.tmux("send-keys C-c"), 0);
  ASSERT_TRUE(terminal.wait_for("messages handled")) << terminal.capture();
  const std::string screen = terminal.capture();

  bool status_seen = false;
  std::istringstream lines(running);
  // Log lines carry a date and may wrap; the status line and the table must not.
  for (std::string line; std::getline(lines, line);) {
    if (is_log_line(line)) continue;
    // The capture joins wrapped lines again, so a line too wide for the window shows up here with
    // its full length and does not hide as two short ones.
    EXPECT_LE(line.size(), 80u) << line;
    if (line.find("| 1 ") != std::string::npos) {
      status_seen = true;
      for (const char* id : {"| 1 up ", "| 2 up ", "| 3 up "})
        EXPECT_NE(line.find(id), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(status_seen) << running;
  std::istringstream final_lines(screen);
  for (std::string line; std::getline(final_lines, line);) {
    if (!is_log_line(line)) {
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
  // Starts at the heading of the table, so that log and status lines above it are not taken for
  // rows.
  const auto rows = table_rows(screen.substr(screen.find("client id")));
  // Uses at, which throws for a missing row, while the brackets operator would add an empty one.
  EXPECT_EQ(rows.at("connections made"), (std::vector<std::string>{"1", "1", "1"})) << screen;
  EXPECT_EQ(rows.at("connected at stop"), (std::vector<std::string>{"yes", "yes", "yes"}))
      << screen;
  EXPECT_EQ(rows.at("lost"), (std::vector<std::string>{"0", "0", "0"})) << screen;
  EXPECT_NE(screen.find("stopping: interrupted (SIGINT)"), std::string::npos) << screen;
}

}  // namespace
