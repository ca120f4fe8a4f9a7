// z2-recv: receives from one to three servers through the library and reports what arrived.

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/cli.hpp"
#include "common/clock.hpp"
#include "common/token_file.hpp"
#include "recv/console.hpp"
#include "recv/message_sink.hpp"
#include "recv/metrics.hpp"
#include "recv/recv_options.hpp"
#include "recv/sequence_check.hpp"
#include "recv/summary.hpp"
#include "zeva2_roz_ovudid.h"

namespace z2tools {
namespace {

struct Endpoint {
  EndpointOption option;
  TokenBytes token;     // cleared when the endpoint goes
  SequenceCheck check;  // touched by the endpoint's delivery or reader thread only
  std::atomic<std::uint32_t> state{0};
};

class Receiver {
 public:
  explicit Receiver(const RecvOptions& options) : options_(options), printer_(options.print) {}

  const RecvOptions& options_;
  Console console{stderr};
  Printer printer_;
  std::unique_ptr<Recorder> recorder;
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  std::atomic<std::uint64_t> handled{0};
  std::atomic<bool> count_reached{false};

  void on_message(std::uint32_t client_id, const std::uint8_t* data, std::uint32_t length) {
    const std::uint64_t now = monotonic_ns();
    const std::uint64_t n = handled.fetch_add(1, std::memory_order_relaxed);
    if (options_.count != 0) {
      // Messages past the limit still arrive until the client has stopped; they are left out.
      if (n >= options_.count) {
        handled.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      if (n + 1 == options_.count) count_reached.store(true);
    }
    const std::size_t index = index_of(client_id);
    printer_.print(client_id, data, length);
    if (recorder) recorder->write(index, data, length);
    if (options_.check) endpoints[index]->check.add(data, length, now);
  }

  void on_log(std::uint32_t client_id, std::uint32_t level, const char* text) {
    if (!options_.events) return;
    const char* name = level == Z2_EZOVEV_LOG_ERROR     ? "error"
                       : level == Z2_EZOVEV_LOG_WARNING ? "warning"
                                                        : "info";
    console.line(wall_clock_text() + " [" + std::to_string(client_id) + "] " + name + ": " + text);
  }

  void on_state(std::uint32_t client_id, std::uint32_t state, std::int32_t code) {
    endpoints[index_of(client_id)]->state.store(state, std::memory_order_relaxed);
    if (!options_.events) return;
    std::string line =
        wall_clock_text() + " [" + std::to_string(client_id) + "] state: " + state_name(state);
    if (code != 0) {
      line += ", code " + std::to_string(code);
      if (code > 0) {
        line += std::string(" (") + std::strerror(code) + ")";
      } else if (code == Z2_EZOVEV_PROTOCOL_ERROR || code == Z2_EZOVEV_QUEUE_FULL ||
                 code == Z2_EZOVEV_SYSTEM_ERROR) {
        line += std::string(" (") + z2_ezovev_result_string(code) + ")";
      }
    }
    console.line(line);
  }

  void note(const std::string& text) { console.line("z2-recv: " + text); }

 private:
  std::size_t index_of(std::uint32_t client_id) const {
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      if (endpoints[i]->option.client_id == client_id) return i;
    }
    return 0;  // the library only reports configured ids
  }
};

void message_callback(void* user, std::uint32_t id, const std::uint8_t* data, std::uint32_t n) {
  static_cast<Receiver*>(user)->on_message(id, data, n);
}
void log_callback(void* user, std::uint32_t id, std::uint32_t level, const char* text) {
  static_cast<Receiver*>(user)->on_log(id, level, text);
}
void state_callback(void* user, std::uint32_t id, std::uint32_t state, std::int32_t code) {
  static_cast<Receiver*>(user)->on_state(id, state, code);
}

// Fails early with a clear line, rather than letting the library retry a name forever.
void check_resolves(const std::string& host) {
  if (is_ipv4_literal(host)) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (code != 0) {
    throw std::runtime_error("cannot resolve host '" + host + "': " + ::gai_strerror(code));
  }
  ::freeaddrinfo(results);
}

std::vector<EndpointReport> collect(z2_ezovev* client, const Receiver& receiver) {
  std::vector<EndpointReport> reports;
  for (const auto& e : receiver.endpoints) {
    EndpointReport r;
    r.client_id = e->option.client_id;
    r.host = e->option.host;
    r.port = e->option.port;
    z2_ezovev_stats_init(&r.stats);
    z2_ezovev_get_stats(client, r.client_id, &r.stats);
    r.state = e->state.load(std::memory_order_relaxed);
    r.check = receiver.options_.check ? &e->check.result() : nullptr;
    reports.push_back(std::move(r));
  }
  return reports;
}

MetricsSource metrics_source(z2_ezovev* client, const Receiver& receiver) {
  MetricsSource source{client, {}, &receiver.handled, receiver.options_.count};
  for (const auto& e : receiver.endpoints) {
    const EndpointOption& o = e->option;
    source.endpoints.push_back(
        {o.client_id, o.host + ":" + std::to_string(o.port) + "/" + std::to_string(o.client_id),
         &e->state});
  }
  return source;
}

// Waits for the count, the duration or a stop signal, drawing the status line meanwhile.
std::string run_until_done(z2_ezovev* client, Receiver& receiver, const sigset_t& stop_signals) {
  const RecvOptions& options = receiver.options_;
  constexpr std::uint64_t kTickNs = 20'000'000;  // how soon a reached count is noticed
  const std::uint64_t start = monotonic_ns();
  const std::uint64_t interval = options.status_interval_ms * 1'000'000u;
  const std::uint64_t deadline =
      options.duration_ms != 0 ? start + options.duration_ms * 1'000'000u : UINT64_MAX;
  std::uint64_t next_status = start + interval;
  StatusLine status(receiver.endpoints.size());
  for (;;) {
    const std::uint64_t now = monotonic_ns();
    if (receiver.count_reached.load()) {
      return "received " + std::to_string(options.count) + " messages";
    }
    if (now >= deadline) {
      char text[64];
      std::snprintf(text, sizeof text, "ran for %.3g s",
                    static_cast<double>(options.duration_ms) / 1000.0);
      return text;
    }
    if (interval != 0 && now >= next_status) {
      receiver.console.status(
          status.render(collect(client, receiver), now, static_cast<double>(now - start) / 1e9));
      next_status = std::max(next_status + interval, now + 1);
    }
    std::uint64_t wait = kTickNs;
    if (interval != 0) wait = std::min(wait, next_status > now ? next_status - now : 0);
    wait = std::min(wait, deadline - now);
    const timespec timeout{static_cast<time_t>(wait / 1'000'000'000u),
                           static_cast<long>(wait % 1'000'000'000u)};
    const int signal_number = ::sigtimedwait(&stop_signals, nullptr, &timeout);
    if (signal_number > 0) return std::string("interrupted by ") + ::strsignal(signal_number);
  }
}

int run(const RecvOptions& options) {
  Receiver receiver(options);
  std::vector<z2_ezovev_endpoint_config> configs;
  std::vector<std::uint32_t> ids;
  try {
    for (const EndpointOption& option : options.endpoints) {
      auto endpoint = std::make_unique<Endpoint>();
      endpoint->option = option;
      if (option.token_file) endpoint->token = read_token_file(*option.token_file);
      check_resolves(option.host);
      ids.push_back(option.client_id);
      receiver.endpoints.push_back(std::move(endpoint));
    }
    if (options.record_file)
      receiver.recorder = std::make_unique<Recorder>(*options.record_file, ids);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "z2-recv: %s\n", error.what());
    return kUsageExit;
  }
  for (const auto& endpoint : receiver.endpoints) {
    z2_ezovev_endpoint_config c;
    z2_ezovev_endpoint_config_init(&c);
    c.client_id = endpoint->option.client_id;
    c.host = endpoint->option.host.c_str();
    c.port = endpoint->option.port;
    c.token = endpoint->token.data();
    c.token_length = static_cast<std::uint32_t>(endpoint->token.size());
    configs.push_back(c);
  }
  z2_ezovev_config config = options.config;
  config.endpoints = configs.data();
  config.endpoint_count = static_cast<std::uint32_t>(configs.size());
  config.message_callback = options.polling ? nullptr : message_callback;
  config.log_callback = log_callback;
  config.state_callback = state_callback;
  config.user_data = &receiver;

  z2_ezovev* client = nullptr;
  const z2_ezovev_result created = z2_ezovev_create(&config, &client);
  if (created != Z2_EZOVEV_OK) {
    std::fprintf(stderr, "z2-recv: the library rejected the configuration: %s\n",
                 z2_ezovev_result_string(created));
    return created == Z2_EZOVEV_INVALID_ARGUMENT ? kUsageExit : 1;
  }

  // Blocked before start, so that the library's threads inherit the mask and the signals
  // reach only the wait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // After the mask, for the same reason; destroyed before the client it reads.
  std::unique_ptr<MetricsServer> metrics;
  if (options.metrics) {
    try {
      metrics = std::make_unique<MetricsServer>(*options.metrics, metrics_source(client, receiver));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "z2-recv: %s\n", error.what());
      z2_ezovev_destroy(client);
      return kUsageExit;
    }
    receiver.note("metrics at " + metrics->url());
  }

  const std::uint64_t start = monotonic_ns();
  const z2_ezovev_result started = z2_ezovev_start(client);
  if (started != Z2_EZOVEV_OK) {
    char text[512];
    z2_ezovev_copy_last_error(client, text, sizeof text);
    std::fprintf(stderr, "z2-recv: start failed: %s%s%s\n", z2_ezovev_result_string(started),
                 text[0] != '\0' ? ": " : "", text);
    metrics.reset();
    z2_ezovev_destroy(client);
    return 1;
  }
  std::vector<std::thread> readers;
  if (options.polling) {
    for (const auto& endpoint : receiver.endpoints) {
      readers.emplace_back([client, &receiver, id = endpoint->option.client_id] {
        std::uint8_t buffer[Z2_EZOVEV_MAX_PAYLOAD];
        for (;;) {
          std::uint32_t length = 0;
          const z2_ezovev_result r =
              z2_ezovev_read(client, id, buffer, sizeof buffer, &length, 200);
          if (r == Z2_EZOVEV_OK) {
            receiver.on_message(id, buffer, length);
          } else if (r == Z2_EZOVEV_STOPPED) {
            return;  // stopped and drained
          } else if (r != Z2_EZOVEV_TIMEOUT) {
            receiver.note("read from " + std::to_string(id) +
                          " failed: " + z2_ezovev_result_string(r));
            return;
          }
        }
      });
    }
  }

  const std::string reason = run_until_done(client, receiver, stop_signals);
  receiver.console.end_status();
  receiver.note("stopping: " + reason);
  z2_ezovev_stop(client);
  for (std::thread& reader : readers) reader.join();
  const double duration = static_cast<double>(monotonic_ns() - start) / 1e9;
  receiver.printer_.flush();
  const std::string record_error = receiver.recorder ? receiver.recorder->close() : "";

  RunReport report;
  report.duration_s = duration;
  report.messages_handled = receiver.handled.load();
  report.endpoints = collect(client, receiver);
  char last_error[1024];
  z2_ezovev_copy_last_error(client, last_error, sizeof last_error);
  report.last_error = last_error;
  if (options.json) {
    print_json(stdout, report);
  } else {
    print_table(stdout, report);
  }
  metrics.reset();
  z2_ezovev_destroy(client);

  int status = 0;
  if (!record_error.empty()) {
    std::fprintf(stderr, "z2-recv: %s\n", record_error.c_str());
    status = 1;
  }
  if (options.check) {
    for (const auto& endpoint : receiver.endpoints) {
      const CheckResult& c = endpoint->check.result();
      if (!c.clean()) {
        std::fprintf(stderr,
                     "z2-recv: check failed for client %u: %llu lost, %llu duplicated, %llu "
                     "reordered, %llu corrupt\n",
                     endpoint->option.client_id, static_cast<unsigned long long>(c.lost),
                     static_cast<unsigned long long>(c.duplicated),
                     static_cast<unsigned long long>(c.reordered),
                     static_cast<unsigned long long>(c.corrupt));
        status = 1;
      }
    }
  }
  return status;
}

}  // namespace
}  // namespace z2tools

int main(int argc, char** argv) {
  using namespace z2tools;
  RecvOptions options;
  try {
    options = parse_recv_options(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "z2-recv: %s\n", error.what());
    return kUsageExit;
  }
  if (options.help) {
    print_recv_help(stdout);
    return 0;
  }
  try {
    return run(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "z2-recv: %s\n", error.what());
    return 1;
  }
}
