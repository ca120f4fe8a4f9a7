// SPDX-License-Identifier: Apache-2.0
// TLS against plain TCP, one endpoint, by paired runs (plain, TLS, TLS, plain, ...) with the
// threads placed in the near class: throughput at 100 and 1000 bytes in callback and polling
// mode, CPU per message at 100k msgs/s, and the time from start to CONNECTED. The figure of each
// row is the median of the pairs' ratios TLS ÷ plain with its bootstrap interval.
//
// The TLS functions are looked up at run time, so that the program still loads a library
// without them (a 1.0 library, a baseline): its TLS rows are then skipped with the reason.
//
//   z2_bench_tls [--quick] [--rows throughput,cpu,connect] [--payloads 100,1000]
#include <dlfcn.h>
#include <signal.h>

#include <memory>

#include "bench_common.hpp"
#include "library_threads.hpp"
#include "paired.hpp"
#include "placement.hpp"
#include "tls_sender.hpp"

namespace {

using namespace z2bench;

using CreateTls = z2_ezovev_result (*)(const z2_ezovev_config*, const z2_ezovev_tls_config* const*,
                                       z2_ezovev**, char*, std::uint32_t);
using TlsConfigInit = void (*)(z2_ezovev_tls_config*);

// Both pointers stay null when the loaded library lacks the symbol. Client calls them without a
// check, so main tests both before any TLS run.
struct TlsFunctions {
  CreateTls create = nullptr;
  TlsConfigInit init = nullptr;
};

// RTLD_DEFAULT searches the objects already loaded into the process, so a missing symbol shows up
// here as a null pointer instead of as an unresolved reference when the program loads.
TlsFunctions find_tls_functions() {
  TlsFunctions f;
  f.create = reinterpret_cast<CreateTls>(::dlsym(RTLD_DEFAULT, "z2_ezovev_create_tls"));
  f.init = reinterpret_cast<TlsConfigInit>(::dlsym(RTLD_DEFAULT, "z2_ezovev_tls_config_init"));
  return f;
}

// Everything a run needs besides its arm.
struct Bench {
  TlsFunctions tls;
  // Declared before server, so destroyed after it. The folder with the PEM files lives as long as
  // this object.
  std::unique_ptr<RunCertificates> certificates;
  std::unique_ptr<ServerContext> server;
  PlacementClass where;
  int warmup_ms = 100;
  // The measured span of a throughput run. run_cpu stretches it to at least 500 ms.
  int window_ms = 200;
  SessionInfo session;  // of the latest TLS run
};

// One run's receiving side, written by the delivery thread or the reader and watched by the main
// thread through the counter. The alignment starts the copy on a fresh cache line, so writing
// messages does not touch the counter's line. It must outlive the Client that holds a reference to
// it.
struct Receiving {
  Counter counter;
  alignas(64) unsigned char copy[kSlotBytes];
};

// Does the same copy, keep and bump as the polling reader in Client, so that both modes carry
// equal work per message. The copy fits because main refuses payloads above kSlotBytes.
void on_message(void* user_data, std::uint32_t, const std::uint8_t* data, std::uint32_t length) {
  auto* r = static_cast<Receiving*>(user_data);
  std::memcpy(r->copy, data, length);
  keep(r->copy);
  r->counter.bump();
}

// A one-endpoint client, TLS or plain, its library threads pinned as the class says; in polling
// mode a reader thread on the consumer core reads every message.
class Client {
 public:
  // The order matters: create the handle, narrow this thread's cores, list the existing threads,
  // start, find the new threads, pin them. Only then does the polling reader start, as it uses the
  // finished handle.
  Client(const Bench& bench, bool tls, bool callback, std::uint16_t port, Receiving& receiving)
      : receiving_(receiving) {
    z2_ezovev_endpoint_config_init(&endpoint_);
    endpoint_.host = "127.0.0.1";
    endpoint_.port = port;
    endpoint_.token = reinterpret_cast<const std::uint8_t*>(kToken.data());
    endpoint_.token_length = static_cast<std::uint32_t>(kToken.size());
    z2_ezovev_config config;
    z2_ezovev_config_init(&config);
    config.endpoints = &endpoint_;
    config.endpoint_count = 1;
    config.queue_full_policy = Z2_EZOVEV_QUEUE_FULL_BLOCK;  // the steady state, as in every row
    // Without a callback the config stays in polling mode, and the reader thread below fetches the
    // messages.
    if (callback) {
      config.message_callback = on_message;
      config.user_data = &receiving;
    }
    z2_ezovev_result result;
    if (tls) {
      z2_ezovev_tls_config record;
      bench.tls.init(&record);
      record.ca_pem = reinterpret_cast<const std::uint8_t*>(bench.certificates->ca_pem().data());
      record.ca_pem_length = static_cast<std::uint32_t>(bench.certificates->ca_pem().size());
      // One TLS record for the one endpoint, matching endpoint_count.
      const z2_ezovev_tls_config* records[1] = {&record};
      // Starts empty so that the message passed to die is a valid string even if nothing was
      // written into it.
      char error[256] = "";
      result = bench.tls.create(&config, records, &handle_, error, sizeof error);
      if (result != Z2_EZOVEV_OK) die(std::string("z2_ezovev_create_tls: ") + error);
    } else {
      result = z2_ezovev_create(&config, &handle_);
      if (result != Z2_EZOVEV_OK) {
        die(std::string("z2_ezovev_create: ") + z2_ezovev_result_string(result));
      }
    }
    // On Linux a new thread inherits the affinity of the thread that creates it, so this must come
    // before z2_ezovev_start.
    allow_self({bench.where.network, bench.where.consumer});  // until found, they stay near
    // Taken just before the start, so that the threads the library adds can be told from those
    // already there, such as the running sender.
    const std::vector<pid_t> before = task_ids();
    // Read before the start call, so that connect_ms counts the call itself too.
    started_ns_ = now_ns();
    if (z2_ezovev_start(handle_) != Z2_EZOVEV_OK) die("z2_ezovev_start failed");
    // Expects one network thread, and one delivery thread in callback mode only. threads_.delivery
    // must therefore not be indexed in polling mode.
    threads_ = find_library_threads(before, 1, callback ? 1 : 0, false);
    // Gives this thread its full set of cores back, or it would go on sharing the two cores under
    // measurement.
    allow_self(allowed_core_list());
    bool pinned = pin_thread(threads_.network[0], bench.where.network);
    // pin_thread stands on the left of && so that it runs even when the first pin failed.
    if (callback) pinned = pin_thread(threads_.delivery[0], bench.where.consumer) && pinned;
    if (!pinned) die_errno("sched_setaffinity of a library thread");
    if (!callback) {
      // The core is captured by value because the thread outlives this constructor call. The
      // members it reaches through this stay valid, since the destructor joins it first.
      reader_ = std::thread([this, core = bench.where.consumer] {
        pin_self(core);
        alignas(64) std::uint8_t buffer[kSlotBytes];
        std::uint32_t length = 0;
        // Relaxed order is enough, as the flag only ends the loop and publishes no other data. The
        // bounded wait in z2_ezovev_read brings the loop back here even when no message comes.
        while (!quit_.load(std::memory_order_relaxed)) {
          const z2_ezovev_result r =
              z2_ezovev_read(handle_, 0, buffer, sizeof buffer, &length, 100);
          if (r == Z2_EZOVEV_OK) {
            std::memcpy(receiving_.copy, buffer, length);
            keep(receiving_.copy);
            receiving_.counter.bump();
          } else if (r == Z2_EZOVEV_STOPPED) {
            break;
          } else if (r != Z2_EZOVEV_TIMEOUT) {
            die(std::string("z2_ezovev_read: ") + z2_ezovev_result_string(r));
          }
        }
      });
    }
  }
  // The reader uses handle_, so it has to be joined before the handle is destroyed. Setting the
  // flag and stopping the library first lets it leave its loop.
  ~Client() {
    quit_.store(true);
    z2_ezovev_stop(handle_);
    if (reader_.joinable()) reader_.join();
    z2_ezovev_destroy(handle_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Milliseconds from start until the endpoint reported connected (polled every 20 µs or so).
  double connect_ms() const {
    const std::int64_t deadline = now_ns() + 5000000000;
    while (!all_connected(handle_, 1)) {
      if (now_ns() > deadline) die("not connected within 5 s");
      // Spins for 20,000 ns between polls instead of sleeping, because a sleep's wake-up delay
      // would be added to the figure.
      const std::int64_t until = now_ns() + 20000;
      while (now_ns() < until) cpu_pause();
    }
    // Nanoseconds to milliseconds: 3,250,000 ns gives 3.25.
    return static_cast<double>(now_ns() - started_ns_) / 1e6;
  }
  const LibraryThreads& threads() const noexcept { return threads_; }

 private:
  Receiving& receiving_;
  z2_ezovev_endpoint_config endpoint_{};
  z2_ezovev* handle_ = nullptr;
  LibraryThreads threads_;
  std::int64_t started_ns_ = 0;
  std::atomic<bool> quit_{false};
  std::thread reader_;
};

// Keeps connection set-up and handshake out of the measured window. It ends the program after 5 s
// without a message, so a broken run cannot hang the benchmark.
void wait_first(const Counter& counter) {
  const std::int64_t deadline = now_ns() + 5000000000;
  while (counter.get() == 0) {
    if (now_ns() > deadline) die("no message within 5 s");
    sleep_ms(1);
  }
}

std::unique_ptr<TransportSender> start_sender(Bench& bench, bool tls, std::uint32_t payload,
                                              double rate) {
  auto sender =
      std::make_unique<TransportSender>(payload, rate, tls ? bench.server.get() : nullptr);
  // The sender's thread inherits this one-core mask when start creates it. The next allow_self
  // frees the calling thread again.
  allow_self({bench.where.sender});
  sender->start();
  allow_self(allowed_core_list());
  return sender;
}

// The session may be read only after stop, when the sending thread no longer writes it. Plain runs
// leave bench.session alone, so the last TLS run's values survive for the closing line.
void finish(Bench& bench, bool tls, TransportSender& sender) {
  sender.stop();
  if (tls) bench.session = sender.session();
}

// msgs/s over the window, after the first message and the warm-up; and the share of the window
// that the network thread and the sender spent on a core, which says which side sets the pace.
std::vector<double> run_throughput(Bench& bench, bool tls, bool callback, std::uint32_t payload) {
  // Rate 0 means unpaced: the sender writes whole batches as fast as the connection takes them.
  auto sender = start_sender(bench, tls, payload, 0);
  auto receiving = std::make_unique<Receiving>();
  std::vector<double> figures;
  {
    // The inner block destroys the client before finish stops the sender, and receiving outlives
    // both the callback and the reader.
    Client client(bench, tls, callback, sender->port(), *receiving);
    wait_first(receiving->counter);
    sleep_ms(bench.warmup_ms);
    const pid_t net = client.threads().network[0];
    // Valid by now, since the sending thread stores its id before it accepts the connection and a
    // message has already arrived.
    const pid_t sending = sender->tid();
    const std::uint64_t c0 = receiving->counter.get();
    const std::uint64_t net0 = task_cpu_ns(net);
    const std::uint64_t send0 = task_cpu_ns(sending);
    const std::int64_t t0 = now_ns();
    sleep_ms(bench.window_ms);
    const std::uint64_t c1 = receiving->counter.get();
    const std::uint64_t net1 = task_cpu_ns(net);
    const std::uint64_t send1 = task_cpu_ns(sending);
    // Divides by the time that really passed, as a sleep can overrun window_ms.
    const double ns = static_cast<double>(now_ns() - t0);
    // For example, 400,000 messages in 200,000,000 ns give 2,000,000 msgs/s, and 150,000,000 ns of
    // CPU in that window give a share of 0.75, shown as 75 %.
    figures = {static_cast<double>(c1 - c0) * 1e9 / ns, static_cast<double>(net1 - net0) / ns,
               static_cast<double>(send1 - send0) / ns};
  }
  finish(bench, tls, *sender);
  return figures;
}

// Callback mode at `rate` msgs/s of 100 bytes: CPU ns per message of the network thread, of the
// delivery thread, and of both, and the rate received.
std::vector<double> run_cpu(Bench& bench, bool tls, double rate) {
  auto sender = start_sender(bench, tls, 100, rate);
  auto receiving = std::make_unique<Receiving>();
  std::vector<double> figures;
  {
    Client client(bench, tls, true, sender->port(), *receiving);
    wait_first(receiving->counter);
    sleep_ms(bench.warmup_ms);
    const pid_t net = client.threads().network[0];
    const pid_t cb = client.threads().delivery[0];
    const std::uint64_t m0 = receiving->counter.get();
    const std::uint64_t net0 = task_cpu_ns(net);
    const std::uint64_t cb0 = task_cpu_ns(cb);
    const std::int64_t t0 = now_ns();
    // At 100k msgs/s, 500 ms covers about 50,000 messages, which spreads the CPU clock readings
    // over many of them.
    sleep_ms(std::max(bench.window_ms, 500));
    const std::uint64_t m1 = receiving->counter.get();
    const double seconds = static_cast<double>(now_ns() - t0) / 1e9;
    // At least 1, so that a window without messages does not divide by zero.
    const double messages = static_cast<double>(std::max<std::uint64_t>(m1 - m0, 1));
    // For example, 60,000,000 ns of CPU over 50,000 messages is 1200 ns per message.
    const double net_ns = static_cast<double>(task_cpu_ns(net) - net0) / messages;
    const double cb_ns = static_cast<double>(task_cpu_ns(cb) - cb0) / messages;
    figures = {net_ns, cb_ns, net_ns + cb_ns, messages / seconds};
  }
  finish(bench, tls, *sender);
  return figures;
}

// Milliseconds from z2_ezovev_start to CONNECTED (the handshake and the checks included over TLS).
std::vector<double> run_connect(Bench& bench, bool tls) {
  // The pace of one frame per millisecond keeps the load light, since only the time to connect is
  // measured here.
  auto sender = start_sender(bench, tls, 100, 1000);
  auto receiving = std::make_unique<Receiving>();
  double ms = 0;
  {
    Client client(bench, tls, true, sender->port(), *receiving);
    ms = client.connect_ms();
  }
  finish(bench, tls, *sender);
  return {ms};
}

// 1,234,567 becomes 1.235M, 98,760 becomes 98.8k and 640 stays 640.
std::string fmt_rate(double v) {
  if (v >= 1e6) return fmt("%.3fM", v / 1e6);
  if (v >= 1e3) return fmt("%.1fk", v / 1e3);
  return fmt("%.0f", v);
}

std::string fmt_interval(const Interval& i) {
  return fmt("%.3f", i.median) + " [" + fmt("%.3f", i.low) + ", " + fmt("%.3f", i.high) + "]";
}

// The vector from run, figures and show are matched by index, so all three need the same length
// and order.
struct Row {
  std::string name;
  std::vector<std::string> figures;  // names of the figures a run gives
  std::function<std::vector<double>(bool tls)> run;
  std::vector<std::function<std::string(double)>> show;  // one per figure
};

// The two medians are taken over each arm alone, while the last figure is the median of the ratios
// within pairs. It need not equal the TLS median divided by the plain one.
void print_row(const Row& row, const PairedFigures& result) {
  for (std::size_t f = 0; f < row.figures.size(); ++f) {
    const PairedResult& r = result.per_figure[f];
    std::printf("| %s | %s | %s | %s | %s | %zu |\n", row.name.c_str(), row.figures[f].c_str(),
                row.show[f](median(r.a)).c_str(), row.show[f](median(r.b)).c_str(),
                fmt_interval(r.interval).c_str(), r.pairs());
  }
}

// The first three fields are the averages over 1, 5 and 15 minutes. If the file cannot be read,
// the strings stay empty.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenSSL writes with write(), not send(MSG_NOSIGNAL): a receiver that went away at the end of
  // a run must end the sender's loop with EPIPE rather than end the program.
  ::signal(SIGPIPE, SIG_IGN);
  const bool quick = has_flag(argc, argv, "--quick");
  const std::vector<std::string> rows = option_list(argc, argv, "--rows", "throughput,cpu,connect");
  const std::vector<std::string> payloads = option_list(argc, argv, "--payloads", "100,1000");
  const auto wanted = [&rows](const char* name) {
    return std::find(rows.begin(), rows.end(), name) != rows.end();
  };

  Bench bench;
  bench.tls = find_tls_functions();
  // A quick run takes 6 to 10 pairs, a full one 20 to 60.
  PairedRule rule;
  rule.min_pairs = quick ? 6 : 20;
  rule.block = quick ? 4 : 10;
  rule.max_pairs = quick ? 10 : 60;
  rule.half_width = 0.03;

  std::printf(
      "TLS against plain TCP: one endpoint, every run a fresh client and sender; paired "
      "runs in ABBA order (plain, TLS, TLS, plain, ...), the figure the median of the "
      "pairs' ratios TLS ÷ plain with its 95 %% bootstrap interval (%zu to %zu pairs, "
      "until the interval's half-width is within %.0f %% of the median).\n\n",
      rule.min_pairs, rule.max_pairs, rule.half_width * 100);

  std::string skipped;
  // Checked before the certificates are made, so a library without TLS costs no openssl run.
  if (bench.tls.create == nullptr || bench.tls.init == nullptr) {
    skipped = "the library has no z2_ezovev_create_tls (a library before 1.1)";
  } else {
    bench.certificates = std::make_unique<RunCertificates>();
    if (!bench.certificates->error().empty()) skipped = bench.certificates->error();
  }
  if (!skipped.empty()) {
    std::printf("TLS rows skipped: %s.\n", skipped.c_str());
    // A skipped comparison is not a failure, so the exit status stays 0.
    return 0;
  }
  // Comes after the skip check because ServerContext ends the program when a file does not load.
  // One context serves all TLS runs.
  bench.server = std::make_unique<ServerContext>(bench.certificates->file("server.pem"),
                                                 bench.certificates->file("server.key"));

  const ClassChoice choice = choose_classes({"near"}, 0);
  bench.where = choice.classes.front();
  if (!choice.skipped.empty())
    std::printf("Placement: %s.\n\n", choice.skipped.c_str());
  else
    std::printf(
        "Placement (near class): network thread on core %d, delivery thread or reader on "
        "core %d (cache-line round trip %.0f ns), sender on core %d.\n\n",
        bench.where.network, bench.where.consumer, bench.where.round_trip_ns, bench.where.sender);
  std::printf("Load average at the start: %s on %u cores.\n\n", load_average().c_str(),
              std::thread::hardware_concurrency());

  const auto show_rate = [](double v) { return fmt_rate(v); };
  const auto show_ns = [](double v) { return fmt("%.0f", v); };
  const auto show_ms = [](double v) { return fmt("%.2f", v); };
  const auto show_share = [](double v) { return fmt("%.0f %%", v * 100); };
  std::vector<Row> table;
  if (wanted("throughput")) {
    for (const char* mode : {"callback", "polling"}) {
      for (const std::string& p : payloads) {
        const auto payload = static_cast<std::uint32_t>(std::stoul(p));
        // The receiving buffers hold kSlotBytes, and on_message copies without a check of its own,
        // so this limit must hold before any run starts.
        if (payload > kSlotBytes) die("payloads above " + std::to_string(kSlotBytes) + " bytes");
        const bool callback = std::string(mode) == "callback";
        // The lambda takes mode and payload by value, as both are loop variables gone by the time
        // the row runs. bench is taken by reference because finish writes the session into it.
        table.push_back({std::string("throughput, ") + mode + ", " + p + " B",
                         {"msgs/s", "network thread busy", "sender busy"},
                         [&bench, callback, payload](bool tls) {
                           return run_throughput(bench, tls, callback, payload);
                         },
                         {show_rate, show_share, show_share}});
      }
    }
  }
  const double cpu_rate = 100000;
  if (wanted("cpu")) {
    table.push_back({"CPU at 100k msgs/s, callback, 100 B",
                     {"network ns/msg", "delivery ns/msg", "both ns/msg", "msgs/s received"},
                     [&bench, cpu_rate](bool tls) { return run_cpu(bench, tls, cpu_rate); },
                     {show_ns, show_ns, show_ns, show_rate}});
  }
  if (wanted("connect")) {
    table.push_back({"start to CONNECTED",
                     {"ms"},
                     [&bench](bool tls) { return run_connect(bench, tls); },
                     {show_ms}});
  }

  std::printf(
      "| row | figure | plain (median) | TLS (median) | TLS ÷ plain [95 %% interval] | "
      "pairs |\n|---|---|---:|---:|---|---:|\n");
  // Flushed here and after each row, so that finished rows are visible during a long run even when
  // the output goes to a file. Progress goes to stderr and stays out of the table.
  std::fflush(stdout);
  const std::int64_t started = now_ns();
  for (const Row& row : table) {
    std::fprintf(stderr, "tls bench: %s\n", row.name.c_str());
    // Arm b is TLS and arm a is plain, which gives the ratio its direction: above 1 means the TLS
    // figure is the larger.
    const PairedFigures result =
        run_paired_figures([&row](bool arm_b) { return row.run(arm_b); }, row.figures.size(), rule);
    print_row(row, result);
    std::fflush(stdout);
  }
  std::printf(
      "\nSession: %s, %s, EC P-256 server certificate signed by a run-made CA, verified "
      "by the client (chain and IP address), no session resumption.\n",
      bench.session.protocol.c_str(), bench.session.cipher.c_str());
  std::printf("Load average at the end: %s; %.0f s in all.\n", load_average().c_str(),
              static_cast<double>(now_ns() - started) / 1e9);
  return 0;
}
