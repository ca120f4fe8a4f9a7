// SPDX-License-Identifier: Apache-2.0
// z2-recv as a service: the unit template verified by systemd, its command line run the way
// systemd runs it (a credential, the instance's arguments, a notification socket of our own),
// and the record files rotated, kept and reopened.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using zeva2::test::Launch;
using zeva2::test::read_whole_file;
using zeva2::test::ToolProcess;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Combines four little-endian bytes, walking from the highest index down so that the last byte
// read lands in the low bits: 64 00 00 00 (hex) gives 100. The cast to unsigned char keeps bytes
// from 0x80 up from sign-extending over the rest. The caller must have checked that four bytes
// remain at the offset.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}
// The eight-byte counterpart of le32. frame_sequences calls it only once it knows that the frame
// has at least 16 bytes after its length field.
std::uint64_t le64(const std::string& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The sequence numbers of the synthetic frames in a record file; a torn frame fails.
std::vector<std::uint64_t> frame_sequences(const std::string& path) {
  const std::string bytes = read_whole_file(path);
  std::vector<std::uint64_t> sequences;
  std::size_t at = 0;
  // Each record is a four-byte length followed by that many bytes, the first eight of which hold
  // the sequence number. With a length of 100, the offset moves on by 104. An empty file gives an
  // empty list and no failure, so callers that need frames check for that themselves.
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) {
      ADD_FAILURE() << path << ": a torn header at byte " << at;
      break;
    }
    const std::uint32_t length = le32(bytes, at);
    // The check above guarantees four remaining bytes, so the unsigned subtraction cannot wrap.
    // Breaking out here also keeps a bad length from steering the offset into the middle of other
    // data.
    if (length < 16 || bytes.size() - at - 4 < length) {
      ADD_FAILURE() << path << ": a torn or foreign frame at byte " << at;
      break;
    }
    sequences.push_back(le64(bytes, at + 4));
    at += 4 + length;
  }
  return sequences;
}

// Checks for exactly the run first, first + 1, and so on, so a lost, repeated or reordered frame
// fails. The size is asserted first because the loop indexes by count. A failed ASSERT leaves only
// this helper; the calling test goes on.
void expect_contiguous(const std::vector<std::uint64_t>& sequences, std::uint64_t first,
                       std::uint64_t count) {
  ASSERT_EQ(sequences.size(), count);
  for (std::uint64_t i = 0; i < count; ++i) ASSERT_EQ(sequences[i], first + i) << "at " << i;
}

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    serve_ = zeva2::test::built_tools_dir() + "/z2-serve";
    recv_ = zeva2::test::built_tools_dir() + "/z2-recv";
    // A skip here leaves dir_ empty, which is how TearDown knows that there is no directory to
    // remove.
    if (::access(serve_.c_str(), X_OK) != 0 || ::access(recv_.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "z2-serve and z2-recv are not built";
    }
    std::string pattern = testing::TempDir() + "z2-service-XXXXXX";
    // mkdtemp replaces the trailing X characters in place, hence the mutable string. dir_ is set
    // only after it succeeds, so TearDown never removes a path that this test did not create.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::unique_ptr<ToolProcess> start(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::string& directory = "") {
    // The counter is shared by all tests of this process and numbers the output files, so a server
    // and a receiver running side by side in one directory write to p1.out and p2.out rather than
    // to the same file.
    static int serial = 0;
    const std::string base = path("p" + std::to_string(++serial));
    return std::make_unique<ToolProcess>(Launch{program, args, {}, {}, directory}, base + ".out",
                                         base + ".err");
  }

  // z2-serve, and its port from the first line of its output.
  std::string serve(const std::vector<std::string>& args, std::unique_ptr<ToolProcess>& server) {
    // The process is stored in the caller's pointer, so that it outlives this call and the test
    // can later signal it and wait for it.
    server = start(serve_, args);
    // The predicate ignores the error text it is handed and looks at standard output instead.
    // Waiting for the newline makes sure that the port has been written completely before it is
    // cut out below.
    EXPECT_TRUE(server->wait_for_err([&](const std::string&) { return has(server->out(), "\n"); }))
        << server->err();
    return server->out().substr(0, server->out().find('\n'));
  }

  // The template as installed, naming the built program.
  std::string unit_text() const {
    std::string text =
        read_whole_file(std::string(Z2_SOURCE_DIR) + "/contrib/systemd/z2-recv@.service.in");
    const std::string placeholder = "@Z2_RECV_PROGRAM@";
    const auto at = text.find(placeholder);
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // here and the replacement is guarded separately.
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, placeholder.size(), recv_);
    return text;
  }

  std::string serve_;
  std::string recv_;
  std::string dir_;
};

// The value of the unit's first KEY= line.
std::string unit_setting(const std::string& unit, const std::string& key) {
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 matches only at the start of the line. Including the
    // equals sign keeps a longer key with the same beginning, such as ExecStartPre, from answering
    // for ExecStart.
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  ADD_FAILURE() << "the unit has no " << key << "=";
  return "";
}

// ---- the unit -------------------------------------------------------------------------------

TEST_F(ServiceTest, TheTemplateVerifiesWithoutAWordAndABrokenCopyDoesNot) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  }
  // verify looks up the Documentation= page; the built tree's page stands in for the
  // installed one.
  fs::create_directories(path("man/man1"));
  fs::create_symlink(std::string(Z2_SOURCE_DIR) + "/tools/man/z2-recv.1",
                     path("man/man1/z2-recv.1"));
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    const char* complaint;  // in verify's output; nullptr: the output is empty
  };
  const Case cases[] = {
      {"as installed", "", "", nullptr},
      {"a bad value", "ProtectSystem=strict", "ProtectSystem=bogus", "bogus"},
      {"a program that is not there", recv_, path("missing/z2-recv"), "missing/z2-recv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string unit = unit_text();
    if (!c.from.empty()) {
      const auto at = unit.find(c.from);
      // Without this, a setting reworded in the template would leave the copy unbroken, and the
      // case would no longer test what its name says.
      ASSERT_NE(at, std::string::npos);
      unit.replace(at, c.from.size(), c.to);
    }
    // The unit must keep its file name in every case, so each case gets a directory of its own,
    // numbered by its index in the array: units-0, units-1, units-2.
    const std::string units = path(std::string("units-") + std::to_string(&c - cases));
    fs::create_directories(units);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before systemd-analyze reads it.
    std::ofstream(units + "/z2-recv@.service") << unit;
    const std::string output = path("verify.txt");
    // Its exit status stays 0 for a value it ignores: what it prints is the verdict.
    const int status = std::system(("MANPATH=" + path("man") + " systemd-analyze verify " + units +
                                    "/z2-recv@feed.service > " + output + " 2>&1")
                                       .c_str());
    const std::string said = read_whole_file(output);
    if (c.complaint == nullptr) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(said, "");
    } else {
      EXPECT_TRUE(has(said, c.complaint)) << said;
    }
  }
}

TEST_F(ServiceTest, TheUnitHardensTheServiceAndTakesTheTokenAsACredential) {
  const std::string unit = unit_text();
  for (const char* line :
       {"Type=notify", "DynamicUser=yes", "ProtectSystem=strict", "StateDirectory=z2-recv/%i",
        "LoadCredential=token:/etc/zeva2-roz-ovudid/%i.token",
        "EnvironmentFile=/etc/zeva2-roz-ovudid/%i.conf", "NoNewPrivileges=yes"}) {
    // The newlines on both sides demand a whole line, so a commented-out setting or one with a
    // longer value does not count.
    EXPECT_TRUE(has(unit, std::string("\n") + line + "\n")) << line;
  }
  const std::vector<std::string> exec = words(unit_setting(unit, "ExecStart"));
  ASSERT_FALSE(exec.empty());
  EXPECT_EQ(exec.front(), recv_);
  EXPECT_EQ(exec.back(), "$ARGS") << "the instance's arguments come last, to override";
  EXPECT_NE(std::find(exec.begin(), exec.end(), "${CREDENTIALS_DIRECTORY}/token"), exec.end());
}

// ---- the unit's command line ----------------------------------------------------------------

// A notification socket as systemd's: datagrams on an AF_UNIX socket, named by a path or
// abstract.
class NotifySocket {
 public:
  // Binds the socket and prepares the value for NOTIFY_SOCKET. A constructor cannot use ASSERT, so
  // the outcome is kept for the test to check through ok().
  NotifySocket(bool abstract, const std::string& dir) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name;
    if (abstract) {
      // An abstract name begins with a NUL byte, which has to be built by count because a string
      // literal would end there. The process id and the object's address keep simultaneous sockets
      // apart.
      name = std::string(1, '\0') + "z2-notify-" + std::to_string(::getpid()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this));
      // An environment variable cannot hold a NUL byte, so by convention the abstract name is
      // passed with @ in its place.
      variable_ = "@" + name.substr(1);
    } else {
      name = dir + "/notify.sock";
      variable_ = name;
    }
    std::memcpy(address.sun_path, name.data(), name.size());
    // In an abstract name every byte within the length counts, so the length must be exact, or
    // trailing zeros would become part of the name. A path includes its terminating NUL, which the
    // zeroed address already supplies.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return ok_; }
  const std::string& variable() const { return variable_; }

  // The next datagram, or nullopt at the deadline.
  std::optional<std::string> next(ms timeout = ms(20000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    // On a datagram socket one call takes one whole message, so notifications that arrive close
    // together stay separate and can be compared exactly.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string variable_;
};

// The parameter selects the address form of the notification socket: true for abstract, false for
// a path.
class UnitCommandLineTest : public ServiceTest, public testing::WithParamInterface<bool> {};

TEST_P(UnitCommandLineTest, RunsWithTheCredentialAndTheInstanceArgumentsAndNotifiesReadyAndAlive) {
  const std::string unit = unit_text();
  const std::string token = "s3cret-token";
  // Written without a trailing newline, so the length that the server reports below is exactly the
  // token's 12 characters.
  std::ofstream(path("server.token")) << token;
  std::unique_ptr<ToolProcess> server;
  const std::string port = serve({"--token-file", path("server.token"), "--rate", "200"}, server);

  // What systemd prepares: the credential, the instance's file, the state directory.
  fs::create_directories(path("credentials"));
  std::ofstream(path("credentials/token")) << token;
  fs::create_directories(path("state"));
  std::ofstream(path("feed.conf"))
      << "ARGS=\"--record session.frames --record-max-bytes 100000 127.0.0.1:" << port << "\"\n";
  EXPECT_EQ(unit_setting(unit, "EnvironmentFile"), "/etc/zeva2-roz-ovudid/%i.conf");
  std::string args_line = read_whole_file(path("feed.conf"));
  // The opening ARGS=" is six characters long, so the value starts at index 6 and runs up to the
  // last quote. For ARGS="ab" that quote is at index 8, which leaves two characters and drops the
  // newline after it.
  args_line = args_line.substr(6, args_line.rfind('"') - 6);  // ARGS="..."

  // ExecStart as systemd expands it: ${NAME} within a word, $NAME alone split at white space.
  std::vector<std::string> command;
  for (std::string word : words(unit_setting(unit, "ExecStart"))) {
    // This word may become several arguments, inserted at its own position, so the instance's
    // options keep their place after those of the unit.
    if (word == "$ARGS") {
      for (const std::string& a : words(args_line)) command.push_back(a);
      continue;
    }
    const std::string credentials = "${CREDENTIALS_DIRECTORY}";
    if (const auto at = word.find(credentials); at != std::string::npos) {
      // Replaced inside the word, so the credential's path stays a single argument.
      word.replace(at, credentials.size(), path("credentials"));
    }
    command.push_back(word);
  }
  ASSERT_FALSE(command.empty());

  // Bound before the receiver starts, so that its first notification already has somewhere to go.
  // Messages then queue in the socket until next() takes them.
  NotifySocket notify(GetParam(), dir_);
  ASSERT_TRUE(notify.ok()) << std::strerror(errno);
  Launch launch{command.front(), {command.begin() + 1, command.end()}, {}, {}, path("state")};
  launch.env["NOTIFY_SOCKET"] = notify.variable();
  // The value is in microseconds, so this is 0.2 s. Each wait below allows 20 s, so the test shows
  // that keep-alives come repeatedly, not how punctual they are.
  launch.env["WATCHDOG_USEC"] = "200000";
  launch.env["CREDENTIALS_DIRECTORY"] = path("credentials");
  ToolProcess receiver(launch, path("recv.out"), path("recv.err"));

  const auto ready = notify.next();
  ASSERT_TRUE(ready) << receiver.err();
  // Searched for rather than compared, so the message may carry further fields; the keep-alive and
  // stop messages must match exactly.
  EXPECT_TRUE(has(*ready, "READY=1")) << *ready;
  // Ready only once the record file exists: a relative path, in the working directory.
  EXPECT_TRUE(fs::exists(path("state/session.frames.000001")));
  for (int i = 0; i < 2; ++i) {
    const auto alive = notify.next();
    ASSERT_TRUE(alive) << receiver.err();
    EXPECT_EQ(*alive, "WATCHDOG=1");
  }
  EXPECT_TRUE(server->wait_for_err([](const std::string& err) {
    return has(err, "token accepted (12 bytes)");
  })) << server->err();
  receiver.signal(SIGTERM);
  // Keep-alives sent before the signal took effect may still be queued ahead of the stop message,
  // so they are drained. Anything else fails, and 20 s of silence ends the test.
  for (;;) {
    const auto message = notify.next();
    ASSERT_TRUE(message) << "no STOPPING=1; " << receiver.err();
    if (*message == "STOPPING=1") break;
    EXPECT_EQ(*message, "WATCHDOG=1");
  }
  EXPECT_EQ(receiver.wait(), 0) << receiver.err();
  // --status-interval 0 from the unit: no status lines, and the token in no output.
  EXPECT_FALSE(has(receiver.err(), " | 1 ")) << receiver.err();
  EXPECT_FALSE(has(receiver.err() + receiver.out() + server->err(), token));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(NotifySockets, UnitCommandLineTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& socket) {
                           return std::string(socket.param ? "Abstract" : "Path");
                         });

// ---- record files ---------------------------------------------------------------------------

std::vector<std::string> numbered_files(const std::string& dir, const std::string& base) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == base.size() + 7 && name.rfind(base + ".", 0) == 0 &&
        zeva2::test::all_digits(name, base.size() + 1, 6)) {
      names.push_back(name);
    }
  }
  // Directory order is unspecified. The fixed width makes alphabetical order equal numerical
  // order, and the tests rely on that when they join the sequences of successive files.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ServiceTest, SizeRotationKeepsWholeFramesTheNewestFilesAndNeverOverwritesOne) {
  std::unique_ptr<ToolProcess> server;
  // 104 bytes a frame: ten fit in 1100 bytes, the eleventh opens the next file.
  const std::string port = serve({"--size", "100"}, server);
  // The options common to both runs, without a frame count, so that the second run differs only in
  // how many frames it takes.
  const std::vector<std::string> record = {
      "--record",      path("rec"), "--record-max-bytes", "1100",
      "--record-keep", "3",         "--status-interval",  "0"};
  std::vector<std::string> args = record;
  args.insert(args.end(), {"--count", "200", "127.0.0.1:" + port});
  auto first = start(recv_, args);
  ASSERT_EQ(first->wait(), 0) << first->err();
  // 200 frames at ten a file fill 20 files, of which the newest three are kept.
  EXPECT_EQ(numbered_files(dir_, "rec"),
            (std::vector<std::string>{"rec.000018", "rec.000019", "rec.000020"}));
  EXPECT_FALSE(fs::exists(path("rec")));
  std::vector<std::uint64_t> all;
  for (const std::string& name : numbered_files(dir_, "rec")) {
    EXPECT_LE(fs::file_size(path(name)), 1100u) << name;
    const auto sequences = frame_sequences(path(name));
    all.insert(all.end(), sequences.begin(), sequences.end());
  }
  // The 17 removed files held frames 0 to 169, so the three that remain must hold 170 to 199
  // without a gap.
  expect_contiguous(all, 170, 30);

  // A second run goes on after the highest number; the files before it stay as they were.
  const std::string kept = read_whole_file(path("rec.000020"));
  args = record;
  args.insert(args.end(), {"--count", "5", "127.0.0.1:" + port});
  auto second = start(recv_, args);
  ASSERT_EQ(second->wait(), 0) << second->err();
  // The new file makes four, so the oldest, number 18, goes.
  EXPECT_EQ(numbered_files(dir_, "rec"),
            (std::vector<std::string>{"rec.000019", "rec.000020", "rec.000021"}));
  EXPECT_EQ(read_whole_file(path("rec.000020")), kept);
  // The server numbers frames from 0 again for the new connection, so these five cannot be
  // mistaken for a continuation of the first run.
  expect_contiguous(frame_sequences(path("rec.000021")), 0, 5);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
}

TEST_F(ServiceTest, AgeRotationStartsTheNextFileAtTheFirstFramePastTheAge) {
  std::unique_ptr<ToolProcess> server;
  // 100 frames at 100 a second take at least 0.99 s: at least four turns of 0.2 s.
  const std::string port = serve({"--rate", "100"}, server);
  // No limit on the number of files is set, so all of them remain and every frame from 0 to 99 can
  // be accounted for.
  auto receiver = start(recv_, {"--record", path("rec"), "--record-rotate-seconds", "0.2",
                                "--status-interval", "0", "--count", "100", "127.0.0.1:" + port});
  ASSERT_EQ(receiver->wait(), 0) << receiver->err();
  const auto names = numbered_files(dir_, "rec");
  // Four turns make five files. Only a lower bound is checked, because a slower run may turn more
  // often.
  EXPECT_GE(names.size(), 5u);
  std::vector<std::uint64_t> all;
  for (const std::string& name : names) {
    const auto sequences = frame_sequences(path(name));
    EXPECT_FALSE(sequences.empty()) << name << ": a file without frames";
    all.insert(all.end(), sequences.begin(), sequences.end());
  }
  expect_contiguous(all, 0, 100);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
}

TEST_F(ServiceTest, SighupReopensTheRecordFileAndAMovedOneIsContinuedInANewFile) {
  // Both rounds share one directory, so they use different file names; otherwise the second would
  // find the first one's frames.
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved away first" : "left in place");
    std::unique_ptr<ToolProcess> server;
    // 1000 frames at 500 a second take about two seconds, which leaves time for the signal to
    // arrive while frames are still being recorded.
    const std::string port = serve({"--rate", "500"}, server);
    const std::string file = path(moved ? "moved" : "kept");
    auto receiver = start(recv_, {"--record", file, "--status-interval", "0", "--count", "1000",
                                  "127.0.0.1:" + port});
    ASSERT_TRUE(receiver->wait_for_err([](const std::string& err) {
      return has(err, "state: connected");
    })) << receiver->err();
    // A rename does not disturb an open descriptor, so frames go on into the .old file until the
    // receiver reopens its path.
    if (moved) fs::rename(file, file + ".old");
    receiver->signal(SIGHUP);
    EXPECT_TRUE(receiver->wait_for_err([](const std::string& err) {
      return has(err, "SIGHUP: record files reopened");
    })) << receiver->err();
    ASSERT_EQ(receiver->wait(), 0) << receiver->err();
    std::vector<std::uint64_t> all;
    // When the file was left in place, the list starts empty and that one file must hold all 1000
    // frames, which shows that reopening appends rather than truncates.
    if (moved) all = frame_sequences(file + ".old");
    const auto after = frame_sequences(file);
    EXPECT_FALSE(after.empty());
    all.insert(all.end(), after.begin(), after.end());
    // Joining the old file and then the new one must give 0 to 999 exactly, so no frame may be
    // lost, repeated or split at the switch.
    expect_contiguous(all, 0, 1000);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
  }
}

}  // namespace
