// SPDX-License-Identifier: Apache-2.0
#pragma once

// The one line format both tools write to standard error, in three forms:
//   text     2027-01-04T06:15:39.123Z WARNING [1 db1:9000] connect failed, socket_error=111
//   json     {"time":"...","level":"warning","endpoint":"db1:9000","client_id":1,...}
//   journal  <4>[1 db1:9000] connect failed, socket_error=111   (journald adds the time)

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace z2tools {

enum class LogLevel { Info, Warning, Error };
enum class LogFormat { Auto, Text, Json, Journal };

struct LogOptions {
  LogFormat format = LogFormat::Auto;  // Auto: Journal when standard error is the journal
  bool local_time = false;             // text and JSON times in local time with its offset
};

// "auto", "text", "json" or "journal"; throws UsageError.
LogFormat parse_log_format(std::string_view text);

// What one line says. Every field but level, event and text may be absent.
struct LogRecord {
  LogLevel level = LogLevel::Info;
  std::string_view event;  // a short fixed name: "connected", "library", "still_failing"...
  std::string_view text;
  std::string_view endpoint;  // the peer as HOST:PORT; empty for a line about the whole tool
  std::optional<std::uint32_t> client_id;
  std::optional<std::int32_t> code;
  // z2-serve's lines about one connection: the listening port and the connection's number.
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> connection;
};

// True when JOURNAL_STREAM names the very stream standard error is (device and inode), as it
// does for a service whose output systemd sends to the journal; a child that inherited the
// variable but writes elsewhere does not match.
bool stderr_is_journal();

// One line without its newline. `unix_ns` is the wall-clock time of the line.
std::string format_log_line(const LogRecord& record, LogFormat format, bool local_time,
                            std::int64_t unix_ns);

// RFC 3339 to the millisecond: "2027-01-04T06:15:39.123Z", or with the local offset
// ("2027-01-04T15:15:39.123+09:00").
std::string rfc3339_text(std::int64_t unix_ns, bool local_time);

// A JSON string literal of `text`, quotes included.
std::string json_quoted(std::string_view text);

// Formats and writes whole lines; safe from any thread. Writes to standard error unless it is
// given a sink, which then takes each finished line (without the newline).
class Logger {
 public:
  using Sink = std::function<void(const std::string& line)>;
  explicit Logger(const LogOptions& options, Sink sink = {});

  void write(const LogRecord& record);
  // A line about the whole tool.
  void write(LogLevel level, std::string_view event, std::string_view text);

  LogFormat format() const { return format_; }

 private:
  LogFormat format_;
  bool local_time_;
  Sink sink_;
  std::mutex mutex_;  // keeps the lines of several threads whole when there is no sink
};

}  // namespace z2tools
