// SPDX-License-Identifier: Apache-2.0
// Creation time and resident memory of a client, before and after start, for the default ring
// and for the largest one. Each configuration runs in a fresh child process so that one's heap
// does not colour the next. The started client is connected to servers that send nothing, so
// its rings stay untouched: they should cost neither time nor resident pages.
//
//   z2_bench_footprint [--quick]
#include <sys/wait.h>

#include <memory>

#include "bench_common.hpp"

namespace z2bench {
namespace {

struct Memory {
  double virtual_mib;
  double resident_mib;
};

Memory memory_now() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) die_errno("/proc/self/statm");
  unsigned long size = 0;
  unsigned long resident = 0;
  if (std::fscanf(file, "%lu %lu", &size, &resident) != 2) die("unreadable /proc/self/statm");
  std::fclose(file);
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  return {static_cast<double>(size) * page / 1048576.0,
          static_cast<double>(resident) * page / 1048576.0};
}

// Servers that accept, take the token and then send nothing until told to go.
class SilentServers {
 public:
  explicit SilentServers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t port = 0;
      listeners_.push_back(listen_loopback(port));
      ports.push_back(port);
    }
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        Fd fd = accept_receiver(listeners_[i].get());
        while (!stop_.load()) sleep_ms(2);
      });
    }
  }
  ~SilentServers() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }
  SilentServers(const SilentServers&) = delete;
  SilentServers& operator=(const SilentServers&) = delete;

  std::vector<std::uint16_t> ports;

 private:
  std::vector<Fd> listeners_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void ignore_message(void*, std::uint32_t, const std::uint8_t*, std::uint32_t) {}

// One configuration, in the calling (child) process; prints its table row.
void measure(const char* title, std::uint32_t capacity, std::size_t endpoints, int repeats) {
  SilentServers servers(endpoints);
  const Memory before = memory_now();

  std::int64_t t0 = now_ns();
  auto client = std::make_unique<LibraryClient>(servers.ports, ignore_message, nullptr, capacity);
  const double create_us = static_cast<double>(now_ns() - t0) / 1e3;
  const Memory created = memory_now();

  t0 = now_ns();
  client->start();
  const std::int64_t deadline = now_ns() + 5000000000;
  while (!all_connected(client->handle, endpoints)) {
    if (now_ns() > deadline) die("client did not connect within 5 s");
    std::this_thread::yield();
  }
  const double start_us = static_cast<double>(now_ns() - t0) / 1e3;
  sleep_ms(200);  // idle receive loops and delivery threads, rings untouched
  const Memory started = memory_now();
  client.reset();
  const Memory destroyed = memory_now();

  // Creation again, now and then, for a time less at the mercy of first-touch effects.
  std::vector<double> creates;
  for (int i = 0; i < repeats; ++i) {
    const std::int64_t t = now_ns();
    LibraryClient again(servers.ports, ignore_message, nullptr, capacity);
    creates.push_back(static_cast<double>(now_ns() - t) / 1e3);
  }

  std::printf("| %s | %u | %zu | %.0f | %.0f | %.0f | %.1f | %.2f | %.2f | %.2f |\n", title,
              capacity, endpoints, create_us, median(creates), start_us,
              created.virtual_mib - before.virtual_mib, created.resident_mib - before.resident_mib,
              started.resident_mib - before.resident_mib,
              destroyed.resident_mib - before.resident_mib);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  const bool quick = has_flag(argc, argv, "--quick");
  const int repeats = quick ? 3 : 9;
  struct Config {
    const char* title;
    std::uint32_t capacity;
    std::size_t endpoints;
  };
  const Config configs[] = {
      {"default ring", 16384, 1}, {"default ring", 16384, 3}, {"largest ring", 1048576, 3}};
  std::printf(
      "Footprint of one client (callback mode), each configuration in a fresh process. "
      "Times in µs; memory deltas in MiB against the process before create. \"started\" "
      "is connected to servers that send nothing.\n\n");
  std::printf(
      "| ring | queue_capacity_messages | endpoints | create | create (median of %d "
      "more) | start to connected | virtual after create | resident after create | "
      "resident after start | resident after destroy |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
      repeats);
  std::fflush(stdout);
  for (const Config& config : configs) {
    const pid_t child = ::fork();
    if (child < 0) die_errno("fork");
    if (child == 0) {
      measure(config.title, config.capacity, config.endpoints, repeats);
      std::fflush(stdout);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("footprint child failed");
  }
  std::printf("\n");
  return 0;
}

}  // namespace
}  // namespace z2bench

int main(int argc, char** argv) {
  return z2bench::run(argc, argv);
}
