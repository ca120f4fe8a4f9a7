// SPDX-License-Identifier: Apache-2.0
#include "common/log_line.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/cli.hpp"

namespace z2tools {

namespace {

const char* level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warning:
      return "WARNING";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

const char* level_json(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "info";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
  }
  return "info";
}

// syslog priorities, which journald reads from a "<N>" at the start of a line.
char syslog_priority(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return '6';
    case LogLevel::Warning:
      return '4';
    case LogLevel::Error:
      return '3';
  }
  return '6';
}

// "[9000 #3 1 db1:9000] " with whatever of the four the record has; empty when none.
std::string subject(const LogRecord& r) {
  std::string out;
  const auto add = [&out](const std::string& piece) {
    out += out.empty() ? "[" : " ";
    out += piece;
  };
  if (r.port) add(std::to_string(*r.port));
  // Appended, not "#" + text: GCC 12 at -O3 warns falsely (-Wrestrict) about the sum.
  if (r.connection) {
    std::string number = "#";
    number += std::to_string(*r.connection);
    add(number);
  }
  if (r.client_id) add(std::to_string(*r.client_id));
  if (!r.endpoint.empty()) add(std::string(r.endpoint));
  if (!out.empty()) out += "] ";
  return out;
}

template <typename T>
std::string json_number(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "null";
}

}  // namespace

LogFormat parse_log_format(std::string_view text) {
  if (text == "auto") return LogFormat::Auto;
  if (text == "text") return LogFormat::Text;
  if (text == "json") return LogFormat::Json;
  if (text == "journal") return LogFormat::Journal;
  throw UsageError("--log-format: '" + std::string(text) +
                   "' is not one of auto, text, json, journal");
}

bool stderr_is_journal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(value, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

std::string rfc3339_text(std::int64_t unix_ns, bool local_time) {
  const auto seconds = static_cast<time_t>(unix_ns / 1'000'000'000);
  const auto millis = static_cast<int>((unix_ns / 1'000'000) % 1000);
  tm parts{};
  if (local_time) {
    ::localtime_r(&seconds, &parts);
  } else {
    ::gmtime_r(&seconds, &parts);
  }
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d",
                              parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                              parts.tm_min, parts.tm_sec, millis);
  std::string out(text, static_cast<std::size_t>(n));
  if (!local_time) return out + "Z";
  const long offset = parts.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                magnitude / 60 % 60);
  return out + text;
}

std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string format_log_line(const LogRecord& r, LogFormat format, bool local_time,
                            std::int64_t unix_ns) {
  std::string line;
  switch (format) {
    case LogFormat::Journal:
      line = "<";
      line += syslog_priority(r.level);
      line += '>';
      line += subject(r);
      line += r.text;
      return line;
    case LogFormat::Json:
      line = "{\"time\":" + json_quoted(rfc3339_text(unix_ns, local_time));
      line += ",\"level\":\"";
      line += level_json(r.level);
      line += "\",\"endpoint\":";
      line += r.endpoint.empty() ? "null" : json_quoted(r.endpoint);
      line += ",\"client_id\":" + json_number(r.client_id);
      if (r.port) line += ",\"port\":" + json_number(r.port);
      if (r.connection) line += ",\"connection\":" + json_number(r.connection);
      line += ",\"event\":" + json_quoted(r.event);
      line += ",\"code\":" + json_number(r.code);
      line += ",\"text\":" + json_quoted(r.text) + "}";
      return line;
    case LogFormat::Auto:
    case LogFormat::Text:
      break;
  }
  line = rfc3339_text(unix_ns, local_time);
  line += ' ';
  line += level_word(r.level);
  line += ' ';
  line += subject(r);
  line += r.text;
  return line;
}

Logger::Logger(const LogOptions& options, Sink sink)
    : format_(options.format), local_time_(options.local_time), sink_(std::move(sink)) {
  if (format_ == LogFormat::Auto)
    format_ = stderr_is_journal() ? LogFormat::Journal : LogFormat::Text;
}

void Logger::write(const LogRecord& record) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t unix_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  const std::string line = format_log_line(record, format_, local_time_, unix_ns);
  if (sink_) {
    sink_(line);
    return;
  }
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void Logger::write(LogLevel level, std::string_view event, std::string_view text) {
  LogRecord record;
  record.level = level;
  record.event = event;
  record.text = text;
  write(record);
}

}  // namespace z2tools
