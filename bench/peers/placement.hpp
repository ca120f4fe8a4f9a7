// SPDX-License-Identifier: Apache-2.0
// Where the measured threads run: a cache-line ping-pong probe over every pair of the allowed
// cores, the placement classes chosen from it (near, far, contended), pinning a thread by its
// kernel id, and the busy threads of the contended class. A row left to the scheduler measures
// where the threads happened to land, not the code.
#pragma once

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"

namespace z2bench {

inline std::vector<int> allowed_core_list() {
  std::vector<int> cores;
  const cpu_set_t& allowed = allowed_cpus();
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<std::size_t>(cpu), &allowed)) cores.push_back(cpu);
  }
  return cores;
}

// The calling thread (and the threads it starts from now on) may run on `cores`.
inline void allow_self(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int core : cores) {
    if (core >= 0) CPU_SET(static_cast<std::size_t>(core), &set);
  }
  if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
}

// ---- the probe -------------------------------------------------------------------------------

// Round trip of one cache line between a thread on `a` and one on `b`, in nanoseconds: the
// shortest of a few rounds, since a round that another process interrupted only ever reads
// longer. Every wait is bounded, so a core taken by other work gives a large figure, not a hang.
inline double probe_round_trip_ns(int a, int b) {
  constexpr std::uint64_t kTrips = 2000;
  constexpr int kRounds = 5;
  constexpr std::int64_t kRoundLimitNs = 20000000;
  alignas(64) std::atomic<std::uint64_t> line{0};
  std::atomic<bool> give_up{false};
  double best = 1e12;
  for (int round = 0; round < kRounds; ++round) {
    line.store(0);
    give_up.store(false);
    std::thread echo([&] {
      pin_self(b);
      for (std::uint64_t i = 0; i < kTrips && !give_up.load(std::memory_order_relaxed); ++i) {
        while (line.load(std::memory_order_acquire) != 2 * i + 1) {
          if (give_up.load(std::memory_order_relaxed)) return;
          cpu_pause();
        }
        line.store(2 * i + 2, std::memory_order_release);
      }
    });
    pin_self(a);
    // The echo thread has to be running first, or the first trip measures its start-up.
    const std::int64_t start_limit = now_ns() + kRoundLimitNs;
    line.store(1, std::memory_order_release);
    while (line.load(std::memory_order_acquire) != 2 && now_ns() < start_limit) cpu_pause();
    const std::int64_t t0 = now_ns();
    const std::int64_t limit = t0 + kRoundLimitNs;
    std::uint64_t done = 1;
    bool late = false;
    for (; done < kTrips; ++done) {
      line.store(2 * done + 1, std::memory_order_release);
      while (line.load(std::memory_order_acquire) != 2 * done + 2) {
        if (now_ns() > limit) {
          late = true;
          break;
        }
        cpu_pause();
      }
      if (late) break;
    }
    const std::int64_t t1 = now_ns();
    give_up.store(true);
    echo.join();
    const double trip =
        static_cast<double>(t1 - t0) / static_cast<double>(std::max<std::uint64_t>(done - 1, 1));
    best = std::min(best, late ? static_cast<double>(kRoundLimitNs) : trip);
  }
  allow_self(allowed_core_list());
  return best;
}

struct CorePair {
  int a;
  int b;
  double round_trip_ns;
};

// Every pair of `cores`, probed in order; the caller's affinity is restored afterwards.
inline std::vector<CorePair> probe_pairs(const std::vector<int>& cores) {
  std::vector<CorePair> pairs;
  for (std::size_t i = 0; i < cores.size(); ++i) {
    for (std::size_t j = i + 1; j < cores.size(); ++j) {
      pairs.push_back({cores[i], cores[j], probe_round_trip_ns(cores[i], cores[j])});
    }
  }
  return pairs;
}

// ---- placement classes -------------------------------------------------------------------------

// Where one run puts its threads: the network thread (or the plain receiver's one thread) on
// `network`, its consumer (the delivery thread or a polling reader) on `consumer`, the sender
// on `sender`, and `spinners_per_core` busy threads on each of the two receiving cores. A core
// of -1 pins nothing.
struct PlacementClass {
  std::string name;
  int network = -1;
  int consumer = -1;
  int sender = -1;
  int spinners_per_core = 0;
  double round_trip_ns = 0;
};

struct ClassChoice {
  std::vector<PlacementClass> classes;
  std::vector<CorePair> probed;
  std::string skipped;  // why the placed classes were not run, when they were not
};

inline double round_trip_of(const std::vector<CorePair>& pairs, int a, int b) {
  for (const CorePair& p : pairs) {
    if ((p.a == a && p.b == b) || (p.a == b && p.b == a)) return p.round_trip_ns;
  }
  return 1e12;
}

// The sender goes on the core nearest the network thread that the pair does not use, so that
// only the pair's distance differs between the classes.
inline int sender_for(const std::vector<int>& cores, const std::vector<CorePair>& pairs,
                      const CorePair& pair) {
  int best = -1;
  double best_trip = 0;
  for (const int core : cores) {
    if (core == pair.a || core == pair.b) continue;
    const double trip = round_trip_of(pairs, core, pair.a);
    if (best < 0 || trip < best_trip) {
      best = core;
      best_trip = trip;
    }
  }
  return best;
}

// Probes the allowed cores and picks the pairs of the wanted classes. Fewer than four allowed
// cores leave no room for a sender beside a pair and the others' work: the classes are skipped
// and one unplaced class runs instead.
inline ClassChoice choose_classes(const std::vector<std::string>& wanted, int spinners) {
  ClassChoice choice;
  const std::vector<int> cores = allowed_core_list();
  if (cores.size() < 4) {
    choice.skipped = "only " + std::to_string(cores.size()) +
                     " allowed core(s); the placement classes need four (a pair, a sender, room)";
    choice.classes.push_back({"unplaced", -1, -1, -1, 0, 0});
    return choice;
  }
  choice.probed = probe_pairs(cores);
  const auto by_trip = [](const CorePair& x, const CorePair& y) {
    return x.round_trip_ns < y.round_trip_ns;
  };
  const CorePair nearest = *std::min_element(choice.probed.begin(), choice.probed.end(), by_trip);
  const CorePair farthest = *std::max_element(choice.probed.begin(), choice.probed.end(), by_trip);
  for (const std::string& name : wanted) {
    const CorePair& pair = name == "far" ? farthest : nearest;
    if (name != "near" && name != "far" && name != "contended") die("unknown class " + name);
    choice.classes.push_back({name, pair.a, pair.b, sender_for(cores, choice.probed, pair),
                              name == "contended" ? spinners : 0, pair.round_trip_ns});
  }
  return choice;
}

// ---- the contended class's busy threads ------------------------------------------------------

// Threads that spin on `cores` and give way now and then, as an application's own busy threads
// on a loaded host do: the receiving threads are preempted and the ring holds a backlog.
class Spinners {
 public:
  Spinners(const std::vector<int>& cores, int per_core) {
    for (const int core : cores) {
      for (int i = 0; i < per_core; ++i) {
        threads_.emplace_back([this, core] {
          pin_self(core);
          std::uint64_t spins = 0;
          while (!stop_.load(std::memory_order_relaxed)) {
            cpu_pause();
            if (++spins % 20000 == 0) ::sched_yield();
          }
        });
      }
    }
  }
  ~Spinners() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace z2bench
