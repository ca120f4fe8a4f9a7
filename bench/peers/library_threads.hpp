// SPDX-License-Identifier: Apache-2.0
// Finds the threads a started client runs, so that a benchmark can pin them: by the names the
// library gives them (z2-net/N, z2-cb/N, z2-events; N is the endpoint's position from 1), or,
// for a library that names none, by the thread ids that appeared after start, in the order the
// library starts them: the event thread, the delivery threads, then the network threads.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.hpp"

namespace z2bench {

inline std::vector<pid_t> task_ids() {
  std::vector<pid_t> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) die_errno("/proc/self/task");
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
      ids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    }
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

inline std::string task_file(pid_t tid, const char* name) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + name);
  std::string text;
  std::getline(in, text);
  return text;
}

// The thread's start time in clock ticks (field 22 of its stat line), to order ids that wrapped.
inline unsigned long long task_start_ticks(pid_t tid) {
  const std::string stat = task_file(tid, "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long long ticks = 0;
  std::size_t field = 2;  // the state letter after ") " is field 3
  std::size_t pos = close + 2;
  while (pos < stat.size() && field < 21) {
    pos = stat.find(' ', pos);
    if (pos == std::string::npos) return 0;
    ++pos;
    ++field;
  }
  std::sscanf(stat.c_str() + pos, "%llu", &ticks);
  return ticks;
}

// CPU time the thread has run, in nanoseconds (the first field of schedstat).
inline std::uint64_t task_cpu_ns(pid_t tid) {
  return std::strtoull(task_file(tid, "schedstat").c_str(), nullptr, 10);
}

struct LibraryThreads {
  pid_t event = -1;
  std::vector<pid_t> delivery;  // by endpoint position
  std::vector<pid_t> network;
  bool named = false;  // found by name rather than by start order
};

// Waits (bounded) for the threads a client started after `before` was taken: `delivery` is
// the number of delivery threads (the endpoints in callback mode, else 0), `with_event` whether
// an event thread runs.
inline LibraryThreads find_library_threads(const std::vector<pid_t>& before, std::size_t endpoints,
                                           std::size_t delivery, bool with_event) {
  const std::size_t expected = endpoints + delivery + (with_event ? 1 : 0);
  std::vector<pid_t> fresh;
  const std::int64_t deadline = now_ns() + 5000000000;
  for (;;) {
    fresh.clear();
    for (const pid_t tid : task_ids()) {
      if (!std::binary_search(before.begin(), before.end(), tid)) fresh.push_back(tid);
    }
    if (fresh.size() >= expected) break;
    if (now_ns() > deadline) die("the library's threads did not all appear within 5 s");
    sleep_ms(1);
  }
  LibraryThreads found;
  found.delivery.assign(delivery, -1);
  found.network.assign(endpoints, -1);
  // A thread names itself as it begins to run: give every new thread a moment to do so.
  const std::int64_t name_deadline = now_ns() + 300000000;
  for (;;) {
    std::size_t named = 0;
    for (const pid_t tid : fresh) {
      const std::string comm = task_file(tid, "comm");
      unsigned position = 0;
      if (comm == "z2-events") {
        found.event = tid;
        ++named;
      } else if (std::sscanf(comm.c_str(), "z2-net/%u", &position) == 1 && position >= 1 &&
                 position <= endpoints) {
        found.network[position - 1] = tid;
        ++named;
      } else if (std::sscanf(comm.c_str(), "z2-cb/%u", &position) == 1 && position >= 1 &&
                 position <= delivery) {
        found.delivery[position - 1] = tid;
        ++named;
      }
    }
    if (named == expected) {
      found.named = true;
      return found;
    }
    if (now_ns() > name_deadline) break;
    sleep_ms(1);
  }
  // No names: the start order, which ids (and, across a wrap of the id counter, start times)
  // keep.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](pid_t x, pid_t y) { return task_start_ticks(x) < task_start_ticks(y); });
  std::size_t next = 0;
  found.event = with_event ? fresh[next++] : -1;
  for (std::size_t i = 0; i < delivery; ++i) found.delivery[i] = fresh[next++];
  for (std::size_t i = 0; i < endpoints; ++i) found.network[i] = fresh[next++];
  return found;
}

// Starts `client` (threads inherit the caller's cores until found) and pins each endpoint's
// network thread to its network core and its delivery thread to its consumer core.
inline LibraryThreads start_pinned(LibraryClient& client, bool callback_mode) {
  const std::size_t endpoints = client.endpoints.size();
  const std::vector<pid_t> before = task_ids();
  client.start();
  LibraryThreads threads =
      find_library_threads(before, endpoints, callback_mode ? endpoints : 0, false);
  for (std::size_t i = 0; i < endpoints; ++i) {
    bool pinned = pin_thread(threads.network[i], network_core(i));
    if (callback_mode) pinned = pin_thread(threads.delivery[i], consumer_core(i)) && pinned;
    if (!pinned) die_errno("sched_setaffinity of a library thread");
  }
  return threads;
}

}  // namespace z2bench
