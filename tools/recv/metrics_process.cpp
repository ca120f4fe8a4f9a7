// SPDX-License-Identifier: Apache-2.0
#include "recv/metrics_process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace z2tools {

namespace {

namespace metrics = zeva2_roz_ovudid::metrics;

// A file that cannot be opened gives an empty string, which the callers turn into missing values:
// stat_fields() finds no parenthesis and boot_time() no matching line.
std::string read_all(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields of /proc/self/stat after the command name, which may hold spaces and parentheses;
// fields()[0] is field 3 (the state).
std::vector<std::string> stat_fields() {
  const std::string text = read_all("/proc/self/stat");
  // The last parenthesis ends the name even if the name holds one: "12 (a) b) S 1" gives the
  // fields "S" and "1".
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream words(text.substr(close + 1));
  for (std::string word; words >> word;) fields.push_back(word);
  return fields;
}

// `number` counts as /proc/self/stat does, from 1, while the vector starts at field 3, so field 14
// is at index 11. A field past the end gives no value, which also covers an empty vector.
std::optional<double> field(const std::vector<std::string>& fields, std::size_t number) {
  const std::size_t at = number - 3;
  if (at >= fields.size()) return std::nullopt;
  return std::stod(fields[at]);
}

// Seconds since the epoch at which the system booted, from /proc/stat's btime.
std::optional<double> boot_time() {
  std::istringstream lines(read_all("/proc/stat"));
  for (std::string line; std::getline(lines, line);) {
    // Searching backwards from position 0 can match only at the start of the line; the 6
    // characters skipped are "btime " itself.
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Leaves out the "." and ".." entries. With descriptors 0, 1 and 2 open, the loop counts 4, as
    // opendir added one, and 3 is returned.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

std::vector<metrics::Family> process_families() {
  // The kernel gives CPU and start times in clock ticks and resident memory in pages; these two
  // factors turn them into seconds and bytes. Virtual memory is in bytes already.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const std::vector<std::string> stat = stat_fields();
  const auto utime = field(stat, 14), stime = field(stat, 15), start = field(stat, 22);
  const auto vsize = field(stat, 23), rss = field(stat, 24);
  const auto boot = boot_time();
  rlimit files{};
  const bool have_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0;

  std::vector<metrics::Family> families;
  const auto add = [&](const char* name, const char* help, metrics::Type type,
                       std::optional<double> value) {
    // Without a value the whole family is left out, so a reader never takes a failed read for a
    // real 0.
    if (value) families.push_back({name, help, type, {{{}, *value}}});
  };
  // Both times are needed for a sum. At 100 ticks a second, 250 user and 50 system ticks give 3
  // seconds.
  add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      metrics::Type::counter,
      utime && stime ? std::optional<double>((*utime + *stime) / ticks) : std::nullopt);
  add("process_resident_memory_bytes", "Resident memory size in bytes.", metrics::Type::gauge,
      rss ? std::optional<double>(*rss * page) : std::nullopt);
  add("process_virtual_memory_bytes", "Virtual memory size in bytes.", metrics::Type::gauge, vsize);
  // The start is counted in ticks since boot, so it needs the boot time to become a time since the
  // epoch.
  add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      metrics::Type::gauge,
      start && boot ? std::optional<double>(*boot + *start / ticks) : std::nullopt);
  add("process_open_fds", "Number of open file descriptors.", metrics::Type::gauge, open_fds());
  // An unlimited setting has no number to show and is left out, like a limit that could not be
  // read.
  add("process_max_fds", "Maximum number of open file descriptors.", metrics::Type::gauge,
      have_limit && files.rlim_cur != RLIM_INFINITY
          ? std::optional<double>(static_cast<double>(files.rlim_cur))
          : std::nullopt);
  return families;
}

}  // namespace z2tools
