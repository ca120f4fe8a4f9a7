// SPDX-License-Identifier: Apache-2.0
// The rows measured with every thread placed: one run of one row, in the child process that
// placed_bench.cpp starts, with the threads pinned as the placement class says. Each row gives
// one or more figures:
//  - throughput: callback mode, 100-byte payloads from a sender as fast as the socket takes
//    them; msgs/s;
//  - plain: the one-thread limit receiver (recv, cut, copy) on the network thread's core; msgs/s;
//  - slow: callback mode with a callback that spends 50 µs per message; msgs/s;
//  - cpu: callback mode at 1k msgs/s paced; CPU ns per message of the network thread and of the
//    delivery thread, from /proc/self/task/TID/schedstat;
//  - busy: two spinning counter threads of the application, one on each receiving core, while
//    the library takes 10k msgs/s paced; their count against a window without the library.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "library_threads.hpp"
#include "placement.hpp"

namespace z2bench {

constexpr std::uint32_t kPlacedPayload = 100;

struct RowFigure {
  std::string name;
  double value;
};

struct RunSettings {
  PlacementClass where;
  int warmup_ms = 100;
  int window_ms = 200;
};

// Sends one 100-byte frame every 1/rate seconds after the receiver connected.
class PacedSender {
 public:
  explicit PacedSender(double rate) : gap_ns_(static_cast<std::int64_t>(1e9 / rate)) {
    listener_ = listen_loopback(port_);
  }
  ~PacedSender() { stop(); }
  PacedSender(const PacedSender&) = delete;
  PacedSender& operator=(const PacedSender&) = delete;
  std::uint16_t port() const noexcept { return port_; }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    tight_timer_slack();
    Fd fd = accept_receiver(listener_.get());
    const std::vector<unsigned char> frame = build_batch(kPlacedPayload);
    const std::size_t size = 4 + kPlacedPayload;
    std::int64_t next = now_ns();
    while (!stop_.load(std::memory_order_relaxed)) {
      if (!write_all(fd.get(), frame.data(), size)) break;
      next += gap_ns_;
      wait_until_ns(next);
    }
    ::shutdown(fd.get(), SHUT_WR);
  }
  std::int64_t gap_ns_;
  std::uint16_t port_ = 0;
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits for the first message, then the warm-up; returns messages per second over the window.
inline double count_placed_window(const Counter& counter, const RunSettings& s) {
  const std::int64_t deadline = now_ns() + 5000000000;
  while (counter.get() == 0) {
    if (now_ns() > deadline) die("no message within 5 s");
    sleep_ms(1);
  }
  sleep_ms(s.warmup_ms);
  const std::uint64_t c0 = counter.get();
  const std::int64_t t0 = now_ns();
  sleep_ms(s.window_ms);
  const std::uint64_t c1 = counter.get();
  const std::int64_t t1 = now_ns();
  return static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0);
}

struct PlacedCallback {
  Counter counter;
  std::int64_t spend_ns = 0;
  alignas(64) unsigned char copy[kSlotBytes];
};

inline void placed_on_message(void* user_data, std::uint32_t, const std::uint8_t* data,
                              std::uint32_t length) {
  auto* context = static_cast<PlacedCallback*>(user_data);
  std::memcpy(context->copy, data, length);
  keep(context->copy);
  if (context->spend_ns > 0) {
    const std::int64_t until = now_ns() + context->spend_ns;
    while (now_ns() < until) cpu_pause();
  }
  context->counter.bump();
}

// A started one-endpoint client in callback mode with its two threads pinned.
struct PlacedClient {
  PlacedClient(std::uint16_t port, PlacedCallback& context, const PlacementClass& where)
      : client({port}, placed_on_message, &context) {
    allow_self({where.network, where.consumer});  // until they are found, they stay near
    const std::vector<pid_t> before = task_ids();
    client.start();
    threads = find_library_threads(before, 1, 1, false);
    allow_self(allowed_core_list());
    if (!pin_thread(threads.network[0], where.network) ||
        !pin_thread(threads.delivery[0], where.consumer)) {
      die_errno("sched_setaffinity of a library thread");
    }
  }
  ~PlacedClient() { client.stop(); }
  PlacedClient(const PlacedClient&) = delete;
  PlacedClient& operator=(const PlacedClient&) = delete;

  LibraryClient client;
  LibraryThreads threads;
};

// Starts `sender`'s thread on the sender's core.
template <class Sender>
void start_placed_sender(Sender& sender, const PlacementClass& where) {
  allow_self({where.sender});
  sender.start();
  allow_self(allowed_core_list());
}

inline std::vector<RowFigure> run_throughput(const RunSettings& s, std::int64_t spend_ns) {
  StreamSender sender(kPlacedPayload);
  start_placed_sender(sender, s.where);
  auto context = std::make_unique<PlacedCallback>();
  context->spend_ns = spend_ns;
  PlacedClient placed(sender.port(), *context, s.where);
  const double rate = count_placed_window(context->counter, s);
  placed.client.stop();
  sender.stop();
  return {{"msgs_per_s", rate}, {"named", placed.threads.named ? 1.0 : 0.0}};
}

inline std::vector<RowFigure> run_plain(const RunSettings& s) {
  StreamSender sender(kPlacedPayload);
  start_placed_sender(sender, s.where);
  Counter counter;
  std::atomic<bool> quit{false};
  std::thread receiver([&] {
    pin_self(s.where.network);
    auto on_message = [&counter](const unsigned char* slot, std::uint32_t) {
      keep(slot);
      counter.bump();
    };
    run_limit_receiver(sender.port(), on_message, quit);
  });
  const double rate = count_placed_window(counter, s);
  quit.store(true);
  sender.stop();
  receiver.join();
  return {{"msgs_per_s", rate}};
}

inline std::vector<RowFigure> run_cpu(const RunSettings& s) {
  PacedSender sender(1000);
  start_placed_sender(sender, s.where);
  auto context = std::make_unique<PlacedCallback>();
  PlacedClient placed(sender.port(), *context, s.where);
  const std::int64_t deadline = now_ns() + 5000000000;
  while (context->counter.get() == 0) {
    if (now_ns() > deadline) die("no message within 5 s");
    sleep_ms(1);
  }
  sleep_ms(s.warmup_ms);
  const pid_t net = placed.threads.network[0];
  const pid_t cb = placed.threads.delivery[0];
  const std::uint64_t m0 = context->counter.get();
  const std::uint64_t net0 = task_cpu_ns(net);
  const std::uint64_t cb0 = task_cpu_ns(cb);
  sleep_ms(std::max(s.window_ms, 500));  // at 1k msgs/s a short window holds too few messages
  const std::uint64_t m1 = context->counter.get();
  const double messages = static_cast<double>(std::max<std::uint64_t>(m1 - m0, 1));
  const double net_ns = static_cast<double>(task_cpu_ns(net) - net0) / messages;
  const double cb_ns = static_cast<double>(task_cpu_ns(cb) - cb0) / messages;
  placed.client.stop();
  sender.stop();
  return {{"network_ns_per_msg", net_ns},
          {"delivery_ns_per_msg", cb_ns},
          {"named", placed.threads.named ? 1.0 : 0.0}};
}

// Counter threads of the application, one per receiving core; their total over a window.
class BusyCounters {
 public:
  explicit BusyCounters(const std::vector<int>& cores) : counts_(cores.size()) {
    for (std::size_t i = 0; i < cores.size(); ++i) {
      threads_.emplace_back([this, i, core = cores[i]] {
        pin_self(core);
        Counter& count = counts_[i];
        while (!stop_.load(std::memory_order_relaxed)) count.bump();
      });
    }
  }
  ~BusyCounters() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }
  BusyCounters(const BusyCounters&) = delete;
  BusyCounters& operator=(const BusyCounters&) = delete;
  // Counts per second over `ms`.
  double rate_over(int ms) const {
    const auto total = [this] {
      std::uint64_t sum = 0;
      for (const Counter& c : counts_) sum += c.get();
      return sum;
    };
    const std::uint64_t c0 = total();
    const std::int64_t t0 = now_ns();
    sleep_ms(ms);
    const std::uint64_t c1 = total();
    return static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(now_ns() - t0);
  }

 private:
  std::vector<Counter> counts_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

inline std::vector<RowFigure> run_busy(const RunSettings& s) {
  BusyCounters counters({s.where.network, s.where.consumer});
  sleep_ms(s.warmup_ms);
  const double alone = counters.rate_over(s.window_ms);
  PacedSender sender(10000);
  start_placed_sender(sender, s.where);
  auto context = std::make_unique<PlacedCallback>();
  PlacedClient placed(sender.port(), *context, s.where);
  const std::int64_t deadline = now_ns() + 5000000000;
  while (context->counter.get() == 0) {
    if (now_ns() > deadline) die("no message within 5 s");
    sleep_ms(1);
  }
  sleep_ms(s.warmup_ms);
  const double beside = counters.rate_over(s.window_ms);
  placed.client.stop();
  sender.stop();
  return {{"work_kept", alone > 0 ? beside / alone : 0},
          {"named", placed.threads.named ? 1.0 : 0.0}};
}

// One run of `row`, with the contended class's busy threads running throughout.
inline std::vector<RowFigure> run_placed_row(const std::string& row, const RunSettings& s) {
  std::unique_ptr<Spinners> spinners;
  if (s.where.spinners_per_core > 0) {
    spinners = std::make_unique<Spinners>(std::vector<int>{s.where.network, s.where.consumer},
                                          s.where.spinners_per_core);
  }
  if (row == "throughput") return run_throughput(s, 0);
  if (row == "slow") return run_throughput(s, 50000);
  if (row == "plain") return run_plain(s);
  if (row == "cpu") return run_cpu(s);
  if (row == "busy") return run_busy(s);
  die("unknown row " + row);
}

}  // namespace z2bench
