// SPDX-License-Identifier: Apache-2.0
// What receiving costs in CPU at the rates real feeds run at, not only at peak speed. For each
// rate (per endpoint) and endpoint count, a receiver runs in a child process of its own while
// this process sends 100-byte frames to it at a steady pace; the child measures itself with
// getrusage over a window: CPU seconds of all its threads, context switches, and the one-way
// latency of every message (the sender stamps CLOCK_MONOTONIC into each payload). Receivers:
//  - plain: one thread, poll + non-blocking recv of receive_chunk_bytes, cut frames, copy each
//    payload into one slot; the floor for one receiving process;
//  - the library in callback mode (the callback copies the payload) and in polling mode (one
//    reader thread per endpoint in an untimed z2_ezovev_read).
// Plus an idle table: wake-ups per second of a started, connected client that receives nothing.
//
//   z2_bench_cpu [--quick] [--runs N] [--seconds S] [--rates 1000,10000,100000,1000000,0]
//                [--endpoints 1,3] [--receivers plain,callback,polling] [--idle-seconds S]
//                [--csv FILE]
// A rate of 0 is the saturated rate: the sender writes as fast as the socket takes it.
#include <sys/resource.h>
#include <sys/wait.h>

#include <memory>

#include "bench_common.hpp"
#include "library_threads.hpp"
#include "paced_sender.hpp"

namespace z2bench {
namespace {

constexpr std::uint32_t kPayload = 100;
constexpr std::size_t kMaxEndpoints = 3;
constexpr int kWarmupMs = 300;
constexpr std::size_t kMaxSamples = 8000000;  // per endpoint and window

// ---- the receiving child ----------------------------------------------------------------------

// Messages and latencies of one endpoint, written by its receiving thread; the samples are read
// once the window has closed.
struct alignas(64) EndpointLog {
  std::vector<std::int64_t> samples;
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> messages{0};
  alignas(64) unsigned char copy[kSlotBytes];
};

struct Receiving {
  Receiving(std::size_t endpoints, std::size_t capacity, bool with_stamps)
      : logs(endpoints), stamped(with_stamps) {
    // Allocated and touched now, so that no page fault lands in the measured window.
    for (EndpointLog& log : logs) log.samples.assign(stamped ? capacity : 0, 0);
  }
  void on_message(std::size_t endpoint, const unsigned char* payload) noexcept {
    EndpointLog& log = logs[endpoint];
    if (stamped && recording.load(std::memory_order_relaxed)) {
      const std::uint64_t index = log.taken.load(std::memory_order_relaxed);
      if (index < log.samples.size()) {
        log.samples[index] = now_ns() - load_stamp(payload);
        log.taken.store(index + 1, std::memory_order_relaxed);
      }
    }
    log.messages.store(log.messages.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::uint64_t total() const noexcept {
    std::uint64_t sum = 0;
    for (const EndpointLog& log : logs) sum += log.messages.load(std::memory_order_relaxed);
    return sum;
  }
  bool all_started() const noexcept {
    for (const EndpointLog& log : logs) {
      if (log.messages.load(std::memory_order_relaxed) == 0) return false;
    }
    return true;
  }

  std::vector<EndpointLog> logs;
  const bool stamped;
  std::atomic<bool> recording{false};
};

// One thread reads every endpoint: the cheapest way one process can receive them all.
void plain_receiver(const std::vector<std::uint16_t>& ports, Receiving& receiving,
                    const std::atomic<bool>& quit) {
  struct Connection {
    Fd fd;
    std::unique_ptr<FrameCutter<std::function<void(const unsigned char*, std::uint32_t)>>> cutter;
    std::function<void(const unsigned char*, std::uint32_t)> handler;
  };
  std::vector<Connection> connections(ports.size());
  std::vector<pollfd> waits;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    Connection& c = connections[i];
    c.fd = connect_like_library(ports[i]);
    set_nonblocking(c.fd.get());
    c.handler = [&receiving, i](const unsigned char* slot, std::uint32_t) {
      keep(slot);
      receiving.on_message(i, slot);
    };
    c.cutter =
        std::make_unique<FrameCutter<std::function<void(const unsigned char*, std::uint32_t)>>>(
            c.handler);
    waits.push_back(pollfd{c.fd.get(), POLLIN, 0});
  }
  std::vector<unsigned char> chunk(chunk_bytes());
  while (!quit.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      for (;;) {
        const ssize_t n = ::recv(connections[i].fd.get(), chunk.data(), chunk.size(), 0);
        if (n <= 0) break;  // drained (EAGAIN), or the sender went away
        if (!connections[i].cutter->consume(chunk.data(), static_cast<std::size_t>(n))) {
          die("bad frame header");
        }
      }
    }
    ::poll(waits.data(), waits.size(), 200);
  }
}

struct Usage {
  double cpu_s;
  double switches;
};

Usage usage_now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return {seconds(u.ru_utime) + seconds(u.ru_stime),
          static_cast<double>(u.ru_nvcsw) + static_cast<double>(u.ru_nivcsw)};
}

// What the child reports through its pipe; plain data.
struct Result {
  double messages = 0;
  double seconds = 0;
  double cpu_s = 0;
  double switches = 0;
  double p50_us = 0, p99_us = 0, p999_us = 0;
  std::uint64_t samples = 0;
};

struct RowSetup {
  std::string receiver;  // plain, callback, polling
  std::size_t endpoints;
  std::uint32_t rate;  // per endpoint; 0 saturated
  bool idle;
};

void callback_message(void* user_data, std::uint32_t client_id, const std::uint8_t* data,
                      std::uint32_t length) {
  auto* receiving = static_cast<Receiving*>(user_data);
  EndpointLog& log = receiving->logs[client_id];
  std::memcpy(log.copy, data, length);
  keep(log.copy);
  receiving->on_message(client_id, log.copy);
}

// Waits for `ready`, then measures this process over `window_ms`.
template <class Ready>
Result measure(Receiving& receiving, int window_ms, Ready ready) {
  const std::int64_t deadline = now_ns() + 10000000000;
  while (!ready()) {
    if (now_ns() > deadline) die("the receiver got nothing within 10 s");
    sleep_ms(1);
  }
  sleep_ms(kWarmupMs);
  receiving.recording.store(true);
  const Usage u0 = usage_now();
  const std::uint64_t m0 = receiving.total();
  const std::int64_t t0 = now_ns();
  sleep_ms(window_ms);
  const Usage u1 = usage_now();
  const std::uint64_t m1 = receiving.total();
  const std::int64_t t1 = now_ns();
  receiving.recording.store(false);

  Result r;
  r.messages = static_cast<double>(m1 - m0);
  r.seconds = static_cast<double>(t1 - t0) / 1e9;
  r.cpu_s = u1.cpu_s - u0.cpu_s;
  r.switches = u1.switches - u0.switches;
  if (receiving.stamped) {
    // The writers may still add a sample or two after the flag fell; the counts say how many.
    sleep_ms(5);
    std::vector<std::int64_t> all;
    for (EndpointLog& log : receiving.logs) {
      const std::uint64_t n = log.taken.load();
      all.insert(all.end(), log.samples.begin(),
                 log.samples.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::sort(all.begin(), all.end());
    r.samples = all.size();
    r.p50_us = static_cast<double>(percentile(all, 0.50)) / 1e3;
    r.p99_us = static_cast<double>(percentile(all, 0.99)) / 1e3;
    r.p999_us = static_cast<double>(percentile(all, 0.999)) / 1e3;
  }
  return r;
}

Result run_child(const RowSetup& setup, const std::vector<std::uint16_t>& ports, int window_ms) {
  const bool stamped = !setup.idle && setup.rate != 0;
  const std::size_t capacity = std::min<std::size_t>(
      kMaxSamples,
      static_cast<std::size_t>(setup.rate) * static_cast<std::size_t>(window_ms) / 1000 * 11 / 10 +
          1000);
  auto receiving = std::make_unique<Receiving>(setup.endpoints, capacity, stamped);
  const auto ready = [&] { return setup.idle || receiving->all_started(); };
  Result result;
  if (setup.receiver == "plain") {
    std::atomic<bool> quit{false};
    std::thread thread([&] {
      run_as_network(0);  // one thread for every endpoint
      plain_receiver(ports, *receiving, quit);
    });
    // Idle: the plain receiver is connected once its thread sits in poll; give it the warm-up.
    result = measure(*receiving, window_ms, ready);
    quit.store(true);
    thread.join();
  } else if (setup.receiver == "callback") {
    LibraryClient client(ports, callback_message, receiving.get());
    start_pinned(client, true);
    result = measure(*receiving, window_ms,
                     [&] { return all_connected(client.handle, setup.endpoints) && ready(); });
    client.stop();
  } else {
    LibraryClient client(ports, nullptr, nullptr);
    std::atomic<bool> quit{false};
    start_pinned(client, false);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < setup.endpoints; ++i) {
      readers.push_back(start_reader(
          client, static_cast<std::uint32_t>(i), quit,
          [&receiving, i](const std::uint8_t* buffer) { receiving->on_message(i, buffer); }));
    }
    result = measure(*receiving, window_ms,
                     [&] { return all_connected(client.handle, setup.endpoints) && ready(); });
    quit.store(true);
    client.stop();
    for (std::thread& reader : readers) reader.join();
  }
  return result;
}

// ---- the sending parent -----------------------------------------------------------------------

// Sends stamped frames to one receiver at `rate` per second (0: as fast as the socket takes
// them, unstamped), or nothing at all when idle, until `stop`.
void send_to(int listener, std::size_t endpoint, std::uint32_t rate, bool idle,
             const std::atomic<bool>& stop) {
  run_as_sender(endpoint);
  Fd fd = accept_receiver(listener);
  if (idle) {
    while (!stop.load()) sleep_ms(5);
    return;
  }
  send_paced(fd.get(), kPayload, rate, stop);
}

bool read_result(int fd, Result& result) {
  auto* bytes = reinterpret_cast<unsigned char*>(&result);
  std::size_t done = 0;
  while (done < sizeof result) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return false;
    const ssize_t n = ::read(fd, bytes + done, sizeof result - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Runs one row: the receiver in a fresh child, the senders here. Called with no other thread
// running, so the fork is safe.
Result run_row(const RowSetup& setup, int window_ms) {
  place_row(setup.endpoints);
  std::vector<Fd> listeners;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < setup.endpoints; ++i) {
    std::uint16_t port = 0;
    listeners.push_back(listen_loopback(port));
    ports.push_back(port);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die_errno("pipe");
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) die_errno("fork");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    for (Fd& listener : listeners) listener.reset();
    run_as_receiver();  // every thread of the receiver inherits it
    const Result result = run_child(setup, ports, window_ms);
    const bool written =
        ::write(pipe_fds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    ::_exit(written ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < setup.endpoints; ++i) {
    senders.emplace_back([&, i] { send_to(listeners[i].get(), i, setup.rate, setup.idle, stop); });
  }
  Result result;
  const bool ok = read_result(pipe_fds[0], result);
  ::close(pipe_fds[0]);
  stop.store(true);
  for (std::thread& sender : senders) sender.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("the " + setup.receiver + " receiver failed (" + std::to_string(setup.endpoints) +
        " endpoints, rate " + std::to_string(setup.rate) + ")");
  }
  return result;
}

// ---- output -----------------------------------------------------------------------------------

std::string title_of(const std::string& receiver) {
  if (receiver == "plain") return "plain (poll + recv + parse + copy, 1 thread)";
  if (receiver == "callback") return "library, callback";
  return "library, polling";
}

std::string rate_text(std::uint32_t rate) {
  if (rate == 0) return "saturated";
  if (rate >= 1000000 && rate % 1000000 == 0) return std::to_string(rate / 1000000) + "M";
  if (rate >= 1000 && rate % 1000 == 0) return std::to_string(rate / 1000) + "k";
  return std::to_string(rate);
}

struct Row {
  RowSetup setup;
  std::vector<Result> runs;
  Result median_result;
  double cpu_per_million = 0;  // CPU seconds per million messages
  double cpu_share = 0;        // of one core
  double switches_per_message = 0;
  double rate_measured = 0;
};

void summarise(Row& row) {
  const auto over = [&](auto field) {
    std::vector<double> values;
    for (const Result& r : row.runs) values.push_back(field(r));
    return median(values);
  };
  row.cpu_per_million =
      over([](const Result& r) { return r.messages > 0 ? r.cpu_s / r.messages * 1e6 : 0; });
  row.cpu_share = over([](const Result& r) { return r.cpu_s / r.seconds; });
  row.switches_per_message =
      over([](const Result& r) { return r.messages > 0 ? r.switches / r.messages : 0; });
  row.rate_measured = over([](const Result& r) { return r.messages / r.seconds; });
  row.median_result.p50_us = over([](const Result& r) { return r.p50_us; });
  row.median_result.p99_us = over([](const Result& r) { return r.p99_us; });
  row.median_result.p999_us = over([](const Result& r) { return r.p999_us; });
  row.median_result.switches = over([](const Result& r) { return r.switches / r.seconds; });
  for (const Result& r : row.runs) row.median_result.samples += r.samples;
}

int run(int argc, char** argv) {
  allowed_cpus();  // before any row narrows this thread's cores
  const bool quick = has_flag(argc, argv, "--quick");
  const long runs = std::max(1L, option_int(argc, argv, "--runs", quick ? 1 : 3));
  const int window_ms = static_cast<int>(1000 * option_int(argc, argv, "--seconds", quick ? 1 : 2));
  const int idle_ms =
      static_cast<int>(1000 * option_int(argc, argv, "--idle-seconds", quick ? 1 : 3));
  const std::string csv_path = option(argc, argv, "--csv", "");
  std::vector<std::uint32_t> rates;
  for (const std::string& r : option_list(argc, argv, "--rates", "1000,10000,100000,1000000,0")) {
    rates.push_back(static_cast<std::uint32_t>(std::stoul(r)));
  }
  std::vector<std::size_t> endpoint_counts;
  for (const std::string& e : option_list(argc, argv, "--endpoints", "1,3")) {
    const unsigned long n = std::stoul(e);
    if (n < 1 || n > kMaxEndpoints) die("--endpoints takes 1 to 3");
    endpoint_counts.push_back(n);
  }
  const std::vector<std::string> receivers =
      option_list(argc, argv, "--receivers", "plain,callback,polling");

  std::vector<Row> rows;
  for (const std::size_t endpoints : endpoint_counts) {
    for (const std::uint32_t rate : rates) {
      for (const std::string& receiver : receivers) {
        rows.push_back({{receiver, endpoints, rate, false}, {}, {}});
      }
    }
  }
  std::vector<Row> idle_rows;
  for (const std::size_t endpoints : endpoint_counts) {
    for (const std::string& receiver : receivers) {
      idle_rows.push_back({{receiver, endpoints, 0, true}, {}, {}});
    }
  }
  // Runs interleave the rows, so that a passing disturbance hits one run of a row, not all.
  for (long r = 0; r < runs; ++r) {
    for (Row& row : rows) row.runs.push_back(run_row(row.setup, window_ms));
    std::fprintf(stderr, "cpu: run %ld of %ld done\n", r + 1, runs);
  }
  for (Row& row : idle_rows) row.runs.push_back(run_row(row.setup, idle_ms));
  for (Row& row : rows) summarise(row);
  for (Row& row : idle_rows) summarise(row);

  const auto plain_of = [&](const Row& row) -> const Row* {
    for (const Row& x : rows) {
      if (x.setup.receiver == "plain" && x.setup.endpoints == row.setup.endpoints &&
          x.setup.rate == row.setup.rate) {
        return &x;
      }
    }
    return nullptr;
  };

  std::printf(
      "CPU of the receiving process (all its threads, getrusage) per message, %u-byte payloads, "
      "each receiver in a fresh child process; the rate is per endpoint; %ld run(s) of %d ms "
      "per row after %d ms of warm-up, interleaved; medians over the runs. Latency is one-way "
      "from the sender's stamp, µs (none at the saturated rate, where it measures the queue). "
      "Placement: %s (with one endpoint; with three, the first three cores send).\n\n",
      kPayload, runs, window_ms, kWarmupMs, describe_placement(1).c_str());
  std::printf(
      "| endpoints | rate | receiver | msgs/s | CPU %% of a core | CPU s per M msgs | × plain | "
      "ctx switches per msg | p50 | p99 | p99.9 |\n"
      "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& row : rows) {
    const Row* plain = plain_of(row);
    const std::string ratio = plain != nullptr && plain->cpu_per_million > 0
                                  ? fmt("%.2f", row.cpu_per_million / plain->cpu_per_million)
                                  : std::string("–");
    const bool stamped = row.setup.rate != 0;
    std::printf("| %zu | %s | %s | %s | %.1f | %.3f | %s | %.3f | %s | %s | %s |\n",
                row.setup.endpoints, rate_text(row.setup.rate).c_str(),
                title_of(row.setup.receiver).c_str(), fmt("%.0f", row.rate_measured).c_str(),
                row.cpu_share * 100, row.cpu_per_million, ratio.c_str(), row.switches_per_message,
                stamped ? fmt("%.1f", row.median_result.p50_us).c_str() : "–",
                stamped ? fmt("%.1f", row.median_result.p99_us).c_str() : "–",
                stamped ? fmt("%.1f", row.median_result.p999_us).c_str() : "–");
  }

  std::printf(
      "\nIdle: a started receiver connected to servers that send nothing, over %d ms; wake-ups "
      "are its context switches.\n\n"
      "| endpoints | receiver | wake-ups per s | per endpoint | CPU %% of a core |\n"
      "|---:|---|---:|---:|---:|\n",
      idle_ms);
  for (const Row& row : idle_rows) {
    const Result& r = row.runs.front();
    const double per_second = r.switches / r.seconds;
    std::printf("| %zu | %s | %.1f | %.1f | %.3f |\n", row.setup.endpoints,
                title_of(row.setup.receiver).c_str(), per_second,
                per_second / static_cast<double>(row.setup.endpoints), r.cpu_s / r.seconds * 100);
  }

  std::printf("\n| goal | measured | goal | met |\n|---|---:|---:|---|\n");
  for (const Row& row : rows) {
    const Row* plain = plain_of(row);
    if (row.setup.receiver == "plain" || row.setup.rate == 0 || plain == nullptr ||
        plain->cpu_per_million <= 0) {
      continue;
    }
    const double ratio = row.cpu_per_million / plain->cpu_per_million;
    std::printf("| %s CPU per msg ÷ plain, %zu endpoint(s), %s msgs/s | %.2f | ≤ 2.00 | %s |\n",
                row.setup.receiver.c_str(), row.setup.endpoints, rate_text(row.setup.rate).c_str(),
                ratio, ratio <= 2.0 ? "yes" : "no");
  }
  for (const Row& row : rows) {
    if (row.setup.receiver != "plain" && row.setup.endpoints == 3 && row.setup.rate == 10000) {
      std::printf("| %s CPU, 3 endpoints at 10k msgs/s each | %.0f %% | < 100 %% | %s |\n",
                  row.setup.receiver.c_str(), row.cpu_share * 100,
                  row.cpu_share < 1.0 ? "yes" : "no");
    }
  }
  std::printf("\n");

  if (!csv_path.empty()) {
    FILE* csv = std::fopen(csv_path.c_str(), "w");
    if (csv == nullptr) die_errno("open " + csv_path);
    std::fprintf(csv,
                 "endpoints,rate,receiver,msgs_per_s,cpu_share,cpu_s_per_M,switches_per_msg,"
                 "p50_us,p99_us,p999_us\n");
    for (const Row& row : rows) {
      std::fprintf(csv, "%zu,%u,%s,%.0f,%.4f,%.4f,%.4f,%.2f,%.2f,%.2f\n", row.setup.endpoints,
                   row.setup.rate, row.setup.receiver.c_str(), row.rate_measured, row.cpu_share,
                   row.cpu_per_million, row.switches_per_message, row.median_result.p50_us,
                   row.median_result.p99_us, row.median_result.p999_us);
    }
    std::fclose(csv);
  }
  return 0;
}

}  // namespace
}  // namespace z2bench

int main(int argc, char** argv) {
  return z2bench::run(argc, argv);
}
