// SPDX-License-Identifier: Apache-2.0
// The tools' log lines: the one formatter in its three forms, the digest of an outage, and both
// tools through a real outage of a z2-serve, in text, JSON and journal form.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_line.hpp"
#include "recv/failure_digest.hpp"
#include "tool_process.hpp"
#include "zeva2_roz_ovudid.h"

namespace {

using z2tools::FailureDigest;
using z2tools::LogFormat;
using z2tools::LogLevel;
using z2tools::LogRecord;
using zeva2::test::Launch;
using zeva2::test::ToolProcess;

// 2027-01-04T06:15:39.123Z
constexpr std::int64_t kInstantNs = 1'799'043'339'123'456'789;

// ---- the formatter --------------------------------------------------------------------------

struct FormatCase {
  // Shown through SCOPED_TRACE when a case fails; the other members are the arguments of one
  // format_log_line call and the exact line it must return.
  const char* name;
  LogRecord record;
  LogFormat format;
  const char* tz;  // for local time; nullptr: UTC
  std::string expected;
};

// A record about one endpoint. The text and journal forms show its id and address as [7
// db1.example:9000]. The code appears only as a JSON field, so the text cases that pass 111 expect
// no trace of it.
LogRecord endpoint_record(LogLevel level, std::string_view event, std::string_view text,
                          std::optional<std::int32_t> code = std::nullopt) {
  LogRecord r;
  r.level = level;
  r.event = event;
  r.text = text;
  r.endpoint = "db1.example:9000";
  r.client_id = 7;
  r.code = code;
  return r;
}

// Leaves endpoint, client_id and code unset: the text and journal forms then have no bracket at
// all, while JSON still carries the three keys with null.
LogRecord tool_record(LogLevel level, std::string_view event, std::string_view text) {
  LogRecord r;
  r.level = level;
  r.event = event;
  r.text = text;
  return r;
}

LogRecord connection_record() {
  LogRecord r;
  r.event = "token_accepted";
  r.text = "token accepted (9 bytes)";
  r.endpoint = "127.0.0.1:51234";
  r.port = 9000;
  r.connection = 3;
  return r;
}

// Switches the time zone of the whole process for one scope. The C library caches the zone, so
// each change of TZ is followed by tzset; without it localtime conversions could go on using the
// old zone.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable is changed.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    if (tz != nullptr) ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    // A variable that was unset before is removed again rather than set to an empty string, so the
    // next case starts from the environment the test program was given.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is a different state from TZ set to an empty value.
  std::optional<std::string> saved_;
};

TEST(LogLineFormat, EachFormShowsTheRecordAsDocumented) {
  // All cases format the same instant, whose 123456789 ns are cut to .123. Tokyo is nine hours
  // ahead, so 06:15 becomes 15:15+09:00. In a POSIX zone string a plus sign means west of UTC, so
  // XYZ+3:30 turns 06:15 into 02:45-03:30.
  const FormatCase cases[] = {
      {"text, endpoint", endpoint_record(LogLevel::Warning, "disconnected", "state: down", 111),
       LogFormat::Text, nullptr,
       "2027-01-04T06:15:39.123Z WARNING [7 db1.example:9000] state: down"},
      {"text, whole tool", tool_record(LogLevel::Info, "stopping", "stopping: ran for 1 s"),
       LogFormat::Text, nullptr, "2027-01-04T06:15:39.123Z INFO stopping: ran for 1 s"},
      {"text, a server's connection", connection_record(), LogFormat::Text, nullptr,
       "2027-01-04T06:15:39.123Z INFO [9000 #3 127.0.0.1:51234] token accepted (9 bytes)"},
      {"text, local time east", tool_record(LogLevel::Error, "start", "x"), LogFormat::Text,
       "Asia/Tokyo", "2027-01-04T15:15:39.123+09:00 ERROR x"},
      {"text, local time west of UTC with minutes", tool_record(LogLevel::Error, "start", "x"),
       LogFormat::Text, "XYZ+3:30", "2027-01-04T02:45:39.123-03:30 ERROR x"},
      {"journal, warning", endpoint_record(LogLevel::Warning, "disconnected", "state: down", 111),
       LogFormat::Journal, nullptr, "<4>[7 db1.example:9000] state: down"},
      {"journal, error", tool_record(LogLevel::Error, "start", "cannot"), LogFormat::Journal,
       nullptr, "<3>cannot"},
      {"journal, info", tool_record(LogLevel::Info, "stopping", "stopping"), LogFormat::Journal,
       nullptr, "<6>stopping"},
      {"json, endpoint",
       endpoint_record(LogLevel::Warning, "disconnected", "state: down, code 111", 111),
       LogFormat::Json, nullptr,
       R"({"time":"2027-01-04T06:15:39.123Z","level":"warning","endpoint":"db1.example:9000",)"
       R"("client_id":7,"event":"disconnected","code":111,"text":"state: down, code 111"})"},
      {"json, whole tool, escapes",
       tool_record(LogLevel::Info, "token_file", "file '\"a\\b\"\n\x01' ends"), LogFormat::Json,
       nullptr,
       R"({"time":"2027-01-04T06:15:39.123Z","level":"info","endpoint":null,"client_id":null,)"
       R"("event":"token_file","code":null,"text":"file '\"a\\b\"\n\u0001' ends"})"},
      {"json, a server's connection", connection_record(), LogFormat::Json, nullptr,
       R"({"time":"2027-01-04T06:15:39.123Z","level":"info","endpoint":"127.0.0.1:51234",)"
       R"("client_id":null,"port":9000,"connection":3,"event":"token_accepted","code":null,)"
       R"x("text":"token accepted (9 bytes)"})x"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stay in scope while the line is formatted below. The same tz pointer also decides the
    // local-time argument, so a null tz asks for UTC whatever zone the machine has.
    const LocalZone zone(c.tz);
    EXPECT_EQ(z2tools::format_log_line(c.record, c.format, c.tz != nullptr, kInstantNs),
              c.expected);
  }
}

// JOURNAL_STREAM holds "device:inode" of the stream that systemd connected to the journal. The
// test writes the numbers of its own standard error, then an inode one higher, then a value with
// no numbers, and expects only the first to be recognised.
TEST(LogLineFormat, TheJournalIsRecognisedOnlyByTheInodeOfStandardError) {
  struct stat status {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &status), 0);
  const std::string mine = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  const std::string other = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
  const char* saved = std::getenv("JOURNAL_STREAM");
  // A copy, since the setenv calls in the loop may invalidate the pointer. It is put back at the
  // end so that later tests see the environment unchanged.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& [value, expected] :
       {std::pair<std::string, bool>{mine, true}, {other, false}, {"garbage", false}}) {
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    EXPECT_EQ(z2tools::stderr_is_journal(), expected) << value;
  }
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(z2tools::stderr_is_journal());
  if (old) ::setenv("JOURNAL_STREAM", old->c_str(), 1);
}

// ---- the digest of an outage ----------------------------------------------------------------

constexpr std::uint64_t kSecond = 1'000'000'000;

// Drives a digest with a clock that moves only when the script adds to it, so the intervals and
// counts in the expected texts are exact and no test has to sleep.
struct DigestScript {
  FailureDigest digest;
  std::uint64_t now = 0;

  // The settings are three failures shown in full, the length of a summary interval, and the 5 s a
  // connection must last before it ends a run of failures.
  explicit DigestScript(std::uint64_t interval_s = 60)
      : digest(FailureDigest::Settings{3, interval_s * kSecond, 5 * kSecond}) {}

  // One failed attempt: whether its connecting line, its disconnected line and a library line
  // showed, and the note before its connecting line.
  struct Attempt {
    bool connecting;
    bool disconnected;
    bool library;
    std::optional<std::string> note;
  };
  // Moves the clock first, then reports connecting and disconnected at the same instant, and last
  // asks whether a library line would show at that moment. The order matters: the note comes with
  // the connecting state, and the answer for the library line reflects the failure just reported.
  Attempt fail(std::uint64_t after_ns = kSecond) {
    now += after_ns;
    const auto c = digest.state(Z2_EZOVEV_STATE_CONNECTING, "", now);
    const auto d = digest.state(Z2_EZOVEV_STATE_DISCONNECTED, "Connection refused", now);
    return {c.show, d.show, digest.log(now), c.note};
  }
  bool connect(std::uint64_t after_ns = kSecond) {
    now += after_ns;
    const bool shown = digest.state(Z2_EZOVEV_STATE_CONNECTING, "", now).show;
    // The connected state stands to the left of the && so that it reaches the digest even when the
    // connecting line was held back. The result is true only if both lines would show.
    return digest.state(Z2_EZOVEV_STATE_CONNECTED, "", now).show && shown;
  }
};

TEST(FailureDigest, TheFirstThreeFailuresShowThenOneLinePerIntervalCountsTheRest) {
  DigestScript s;
  for (int i = 0; i < 3; ++i) {
    const auto a = s.fail();
    EXPECT_TRUE(a.connecting && a.disconnected && a.library) << i;
    EXPECT_FALSE(a.note);
  }
  // The attempts come one second apart, so this one is at 4 s. It is the first to be held back;
  // its note is what tells the reader why the log goes quiet, and the 60 s interval starts here.
  const auto fourth = s.fail();
  EXPECT_FALSE(fourth.connecting || fourth.disconnected || fourth.library);
  ASSERT_TRUE(fourth.note);
  EXPECT_EQ(*fourth.note, "3 attempts failed in a row; further failures are summarised every 60 s");
  for (int i = 0; i < 36; ++i) EXPECT_FALSE(s.fail().disconnected);
  EXPECT_FALSE(s.digest.due(s.now));  // 36 s into the interval, which began at the 4th attempt
  // The clock goes from 40 s to 64 s, exactly 60 s after the fourth attempt. The summary counts
  // that attempt and the 36 after it, 37 in all.
  s.now += 24 * kSecond;
  EXPECT_EQ(s.digest.due(s.now),
            "still failing: 37 attempts in the last 60 s, last: Connection refused");
  EXPECT_FALSE(s.digest.due(s.now + kSecond)) << "nothing held since";
  // An interval without attempts (a long back-off) is folded into the next line.
  s.now += 90 * kSecond;
  EXPECT_FALSE(s.digest.due(s.now));
  // The last summary was at 64 s. After 90 quiet seconds this attempt falls at 155 s, so the next
  // summary speaks of 1 attempt in 91 s.
  s.fail();
  EXPECT_EQ(s.digest.due(s.now),
            "still failing: 1 attempt in the last 91 s, last: Connection refused");
}

// Five failures are followed by a connection that lasts 2 s, short of the 5 s that count as
// stable. Its loss becomes the sixth failure of the same run; only the second connection, which
// lasts 5 s, ends it.
TEST(FailureDigest, OnlyAStableConnectionEndsTheRunAndThenEveryAttemptShowsAgain) {
  DigestScript s;
  for (int i = 0; i < 5; ++i) s.fail();
  // A server that accepts and soon closes: still the same run of failures, held back.
  EXPECT_FALSE(s.connect());
  s.now += 2 * kSecond;
  EXPECT_FALSE(s.digest.due(s.now));
  EXPECT_FALSE(
      s.digest.state(Z2_EZOVEV_STATE_DISCONNECTED, "Connection reset by peer", s.now).show);
  EXPECT_FALSE(s.connect());
  s.now += 5 * kSecond;
  // Of the six failures three were shown and three held: the fourth, the fifth and the connection
  // that was reset. No summary had been due before, so "since the last summary" covers those
  // three.
  EXPECT_EQ(s.digest.due(s.now),
            "up again for 5 s after 6 failed attempts in a row, 3 of them since the last summary;"
            " every attempt is shown again");
  EXPECT_FALSE(s.digest.holding());
  EXPECT_TRUE(s.digest.log(s.now));
  // The next outage starts a new count from its first failure.
  s.digest.state(Z2_EZOVEV_STATE_DISCONNECTED, "Connection reset by peer", s.now);
  // The reset just reported is the first failure of the new run and these two are the second and
  // third, so the one after them is held back again.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(s.fail().disconnected);
  EXPECT_FALSE(s.fail().connecting);
}

TEST(FailureDigest, TheEndFlushesWhatWasHeldAndAZeroIntervalShowsEverything) {
  DigestScript s;
  for (int i = 0; i < 7; ++i) s.fail();
  // Seven attempts leave four held. The interval began at the fourth attempt, at 4 s, and the
  // flush comes at 7.5 s; the 3.5 s between them are printed as 4 s.
  EXPECT_EQ(s.digest.flush(s.now + kSecond / 2),
            "still failing: 4 attempts in the last 4 s, last: Connection refused");
  EXPECT_TRUE(s.digest.state(Z2_EZOVEV_STATE_STOPPED, "", s.now).show);
  EXPECT_FALSE(s.digest.flush(s.now)) << "nothing held since";

  // With an interval of zero the digest holds nothing back: twenty failures in a row show in full
  // without a note, and no summary is due even an hour later.
  DigestScript every(0);
  for (int i = 0; i < 20; ++i) {
    const auto a = every.fail();
    EXPECT_TRUE(a.connecting && a.disconnected && a.library && !a.note) << i;
  }
  EXPECT_FALSE(every.digest.due(every.now + 3600 * kSecond));
}

// ---- both tools through an outage -----------------------------------------------------------

// One log line, whatever its form: level, the bracket's contents, the JSON event, the text.
struct Line {
  std::string level;  // info, warning, error
  std::string subject;
  std::string event;  // JSON only
  std::string code;   // JSON only: a number or "null"
  std::string text;
};

struct Format {
  const char* name;
  std::vector<std::string> args;  // given to both tools
  bool journal_stream;            // JOURNAL_STREAM names standard error
};

std::string lower(std::string text) {
  // The cast to unsigned char is required: tolower is undefined for negative values, which a plain
  // char may hold for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Parses every line; a line that is not of the form is a test failure.
std::vector<Line> parse_lines(const Format& format, const std::string& path,
                              const std::string& dir) {
  // The JSON form is checked and flattened to tab-separated rows by a Python script; the other two
  // are split by the shared line parsers. Both paths fill the same Line, so the test can apply one
  // set of checks to every form.
  std::vector<Line> lines;
  const std::string name = format.name;
  if (name == "json") {
    // A real JSON parser: Python's, one object per line, each checked for its fields.
    const std::string script = dir + "/check.py";
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete on disk before python3 is started.
    std::ofstream(script) << R"py(import json, re, sys
keys = {"time", "level", "endpoint", "client_id", "event", "code", "text"}
for line in open(sys.argv[1], encoding="utf-8"):
    o = json.loads(line)
    assert keys <= set(o) <= keys | {"port", "connection"}, o
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", o["time"]), o
    assert o["level"] in ("info", "warning", "error"), o
    for k in ("client_id", "code", "port", "connection"):
        assert o.get(k) is None or type(o[k]) is int, o
    assert o["endpoint"] is None or type(o["endpoint"]) is str, o
    assert type(o["event"]) is str and o["event"] and type(o["text"]) is str, o
    parts = [str(o["port"]) if "port" in o else None,
             "#%d" % o["connection"] if "connection" in o else None,
             None if o["client_id"] is None else str(o["client_id"]), o["endpoint"]]
    subject = " ".join(p for p in parts if p is not None)
    code = "null" if o["code"] is None else str(o["code"])
    print("\t".join([o["level"], subject, o["event"], code, o["text"]]))
)py";
    const std::string parsed = dir + "/parsed.tsv";
    const int status = std::system(
        ("python3 " + script + " " + path + " > " + parsed + " 2> " + parsed + ".err").c_str());
    // An assertion that fails in the script, or a line that is not JSON, ends python3 with a
    // non-zero status; its error text is then the failure message.
    EXPECT_EQ(status, 0) << zeva2::test::read_whole_file(parsed + ".err");
    std::istringstream in(zeva2::test::read_whole_file(parsed));
    for (std::string row; std::getline(in, row);) {
      Line l;
      std::istringstream fields(row);
      std::getline(fields, l.level, '\t');
      std::getline(fields, l.subject, '\t');
      std::getline(fields, l.event, '\t');
      std::getline(fields, l.code, '\t');
      // Read without a separator, so the message text takes the rest of the row, tabs included.
      std::getline(fields, l.text);
      lines.push_back(l);
    }
    return lines;
  }
  std::istringstream in(zeva2::test::read_whole_file(path));
  for (std::string row; std::getline(in, row);) {
    const bool journal = name == "journal";
    const auto parts =
        journal ? zeva2::test::parse_journal_line(row) : zeva2::test::parse_text_log_line(row);
    if (!parts) {
      // A non-fatal failure, because a fatal gtest assertion cannot be used in a function that
      // returns a value. The bad line is left out and parsing goes on.
      ADD_FAILURE() << "not a " << name << " log line: " << row;
      continue;
    }
    Line l;
    if (journal) {
      // The journal prefix is a syslog priority: 3 is error, 4 is warning, and any other number is
      // taken as info.
      l.level = parts->level == "3" ? "error" : parts->level == "4" ? "warning" : "info";
    } else {
      l.level = lower(parts->level);
    }
    // Event and code stay empty in these two forms; the test looks at them only after checking
    // that the event is not empty.
    l.subject = parts->subject;
    l.text = parts->text;
    lines.push_back(l);
  }
  return lines;
}

// The decimal number right after `before`, or right before `after` when `before` is empty.
std::uint64_t number_near(const std::string& text, const std::string& before,
                          const std::string& after = "") {
  // Searches for the text and converts the digits after it: "still failing: " in "still failing:
  // 37 attempts" gives 37. Both directions return 0 when the text is absent.
  if (!before.empty()) {
    const auto at = text.find(before);
    return at == std::string::npos ? 0
                                   : std::strtoull(text.c_str() + at + before.size(), nullptr, 10);
  }
  // Starts at the match and walks back over the digits before it: with " of them since the last
  // summary", the text "in a row, 3 of them since the last summary" gives 3.
  auto at = text.find(after);
  if (at == std::string::npos) return 0;
  while (at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]))) --at;
  return std::strtoull(text.c_str() + at, nullptr, 10);
}

// "PORT #N 127.0.0.1:M", as z2-serve names one connection.
bool is_connection_subject(const std::string& subject, const std::string& port) {
  const std::string head = port + " #";
  if (subject.rfind(head, 0) != 0) return false;
  const auto space = subject.find(' ', head.size());
  if (space == std::string::npos || space == head.size()) return false;
  if (!zeva2::test::all_digits(subject, head.size(), space - head.size())) return false;
  const std::string peer = subject.substr(space + 1);
  const std::string host = "127.0.0.1:";
  return peer.rfind(host, 0) == 0 && peer.size() > host.size() &&
         zeva2::test::all_digits(peer, host.size(), peer.size() - host.size());
}
class ToolLogsTest : public testing::TestWithParam<Format> {
 protected:
  // Missing tools or a missing python3 skip the test instead of failing it. Python is asked for
  // only by the JSON form, so the other two run without it.
  void SetUp() override {
    serve_ = zeva2::test::built_tools_dir() + "/z2-serve";
    recv_ = zeva2::test::built_tools_dir() + "/z2-recv";
    if (::access(serve_.c_str(), X_OK) != 0 || ::access(recv_.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "z2-serve and z2-recv are not built";
    }
    if (std::string(GetParam().name) == "json" &&
        std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3 is not installed: it parses the JSON lines";
    }
    std::string pattern = testing::TempDir() + "z2-logs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Set only after mkdtemp has filled in the pattern, so that TearDown removes a directory only
    // when one was made.
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The tool in the format under test; for the journal, JOURNAL_STREAM names its standard
  // error, and elsewhere a stray one that names another file must change nothing.
  std::unique_ptr<ToolProcess> start(const std::string& program, std::vector<std::string> args,
                                     const std::string& name) {
    Launch launch{program, GetParam().args, {}, {}, {}};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    const std::string err = dir_ + "/" + name + ".err";
    // The error file is created before the launch because its inode number has to be in the
    // child's environment from the start.
    std::ofstream{err};
    struct stat status {};
    EXPECT_EQ(::stat(err.c_str(), &status), 0);
    launch.env["JOURNAL_STREAM"] =
        std::to_string(status.st_dev) + ":" +
        std::to_string(status.st_ino + (GetParam().journal_stream ? 0 : 1));
    return std::make_unique<ToolProcess>(launch, dir_ + "/" + name + ".out", err);
  }

  std::string serve_;
  std::string recv_;
  std::string dir_;
};

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST_P(ToolLogsTest, AnOutageIsLoggedInTheFormWithEveryLineLevelledAndItsPeerNamed) {
  auto server = start(serve_, {"--rate", "200"}, "serve1");
  ASSERT_TRUE(server->wait_for_err([&](const std::string&) { return has(server->out(), "\n"); }));
  // z2-serve prints the port the kernel chose as its first line; the second server is later given
  // the same number so that the receiver finds it again.
  const std::string port = server->out().substr(0, server->out().find('\n'));
  const std::string peer = "127.0.0.1:" + port;

  auto receiver =
      start(recv_,
            {"--status-interval", "0", "--reconnect-initial", "10", "--reconnect-max", "20",
             "--stable-connection", "1000", "--failure-summary", "1", "--json", peer},
            "recv");
  ASSERT_TRUE(receiver->wait_for_err([](const std::string& err) {
    return has(err, "state: connected");
  })) << receiver->err();
  // The outage: refused attempts every 10 to 20 ms, until a summary has been written.
  server->signal(SIGTERM);
  ASSERT_EQ(server->wait(), 0) << server->err();
  ASSERT_TRUE(receiver->wait_for_err([](const std::string& err) {
    return has(err, "still failing: ");
  })) << receiver->err();
  auto restarted = start(serve_, {"--rate", "200", "--port", port}, "serve2");
  ASSERT_TRUE(receiver->wait_for_err([](const std::string& err) { return has(err, "up again"); }))
      << receiver->err() << restarted->err();
  // The receiver is stopped before the second server, so the end of the test adds no further
  // disconnection to the lines counted below.
  receiver->signal(SIGTERM);
  ASSERT_EQ(receiver->wait(), 0) << receiver->err();
  restarted->signal(SIGTERM);
  ASSERT_EQ(restarted->wait(), 0) << restarted->err();

  const std::vector<Line> lines = parse_lines(GetParam(), dir_ + "/recv.err", dir_);
  ASSERT_FALSE(lines.empty());
  std::uint64_t connecting_shown = 0;
  std::uint64_t refused_shown = 0;
  std::uint64_t disconnects_shown = 0;
  std::uint64_t held = 0;
  std::uint64_t failures_in_run = 0;
  bool note_seen = false;
  for (const Line& l : lines) {
    SCOPED_TRACE(l.level + " [" + l.subject + "] " + l.text);
    // The endpoint was given without an id, and as the first one it has client id 1.
    const bool about_endpoint = l.subject == "1 " + peer;
    // Only the program-wide lines have no endpoint.
    if (!about_endpoint) {
      EXPECT_EQ(l.subject, "");
      EXPECT_TRUE(l.text.rfind("stopping: ", 0) == 0);
      continue;
    }
    if (l.text == "state: connecting") ++connecting_shown;
    if (l.text.rfind("state: disconnected", 0) == 0) ++disconnects_shown;
    if (has(l.text, "state: disconnected, code 111 (Connection refused)")) {
      ++refused_shown;
      EXPECT_EQ(l.level, "warning");
      if (!l.event.empty()) {
        EXPECT_EQ(l.event + " " + l.code, "disconnected 111");
      }
    }
    if (has(l.text, "state: connected")) {
      EXPECT_EQ(l.level, "info");
    }
    if (has(l.text, "attempts failed in a row; further failures are summarised every 1 s")) {
      note_seen = true;
      EXPECT_EQ(l.level, "warning");
    }
    if (l.text.rfind("still failing: ", 0) == 0) {
      EXPECT_EQ(l.level, "warning");
      EXPECT_TRUE(has(l.text, ", last: Connection refused"));
      if (!l.event.empty()) {
        EXPECT_EQ(l.event, "still_failing");
      }
      // Adds up the attempts each summary reports; the "up again" line further down adds those
      // held since the last summary, which completes the count.
      held += number_near(l.text, "still failing: ");
    }
    if (l.text.rfind("up again for ", 0) == 0) {
      EXPECT_EQ(l.level, "info");
      if (!l.event.empty()) {
        EXPECT_EQ(l.event, "recovered");
      }
      held += number_near(l.text, "", " of them since the last summary");
      failures_in_run = number_near(l.text, " after ");
    }
  }
  EXPECT_TRUE(note_seen);
  EXPECT_GE(held, 1u);
  // The lines held back are counted, not lost: every attempt is either shown or in a count
  // (the one that connected again was held, and counts as no failure).
  const std::string summary = receiver->out();
  const auto at = summary.find("\"connect_attempts\":");
  ASSERT_NE(at, std::string::npos) << summary;
  // The offset 19 is the length of "connect_attempts" with its two quotes and the colon.
  const std::uint64_t attempts = std::stoull(summary.substr(at + 19));
  // The first connection and two refusals show their connecting line. Each held failure is one
  // more attempt, and the attempt that finally succeeded is the added 1.
  EXPECT_EQ(connecting_shown + held + 1, attempts) << receiver->err();
  // The server's going away is the first failure of the run, two refusals follow in full.
  EXPECT_EQ(disconnects_shown, 3u) << receiver->err();
  EXPECT_EQ(refused_shown, 2u) << receiver->err();
  // The three disconnections shown and all those held must give the number of failures that the
  // "up again" line names for the run.
  EXPECT_EQ(disconnects_shown + held, failures_in_run) << receiver->err();

  // z2-serve's lines take the same form; each line about a connection names the client.
  for (const char* name : {"serve1", "serve2"}) {
    const std::vector<Line> served = parse_lines(GetParam(), dir_ + "/" + name + ".err", dir_);
    bool connection_seen = false;
    for (const Line& l : served) {
      SCOPED_TRACE(l.level + " [" + l.subject + "] " + l.text);
      if (l.subject.empty()) continue;
      connection_seen = true;
      EXPECT_TRUE(is_connection_subject(l.subject, port));
    }
    EXPECT_TRUE(connection_seen) << name;
  }
}

std::string form_name(const testing::TestParamInfo<Format>& form) {
  // Names the test instances after their form, so a failure reads as text, json or journal instead
  // of an index.
  return form.param.name;
}

INSTANTIATE_TEST_SUITE_P(Forms, ToolLogsTest,
                         testing::Values(Format{"text", {}, false},
                                         Format{"json", {"--log-format", "json"}, false},
                                         Format{"journal", {}, true}),
                         form_name);

}  // namespace
