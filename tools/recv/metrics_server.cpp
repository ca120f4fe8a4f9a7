// SPDX-License-Identifier: Apache-2.0
// The HTTP side of --metrics: civetweb with a /metrics handler of its own (GET and HEAD) over
// prometheus-cpp's registry, types and text serializer, held to hard limits so that no client
// can stall the receiver, grow its memory or hold off a scrape.

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cli.hpp"
#include "recv/metrics.hpp"
#include "recv/metrics_collector.hpp"
#include "recv/metrics_connections.hpp"

namespace z2tools {

namespace {

// Workers beyond the idle connections allowed: a scrape always finds one free.
constexpr std::uint32_t kScrapeWorkers = 8;
// A whole request (a scrape's is a few hundred bytes) must arrive within this time, however
// it trickles in, or the connection gets 400 and is closed.
constexpr const char* kRequestTimeoutMs = "2000";
// The largest request head; a larger one gets 400 at once.
constexpr const char* kMaxRequestBytes = "8192";

// civetweb tells why it could not listen only through its log callback, on the thread that
// starts it; lines from the worker threads later (a client that hung up, say) are dropped
// rather than written to standard error.
thread_local std::string* start_log = nullptr;

int log_message(const mg_connection*, const char* message) {
  if (start_log != nullptr && start_log->empty() && message != nullptr) *start_log = message;
  return 1;
}

// "cannot bind to 127.0.0.1:80: 13 (Permission denied)" -> "Permission denied"
std::string system_reason(const std::string& line) {
  const auto open = line.rfind('(');
  if (open == std::string::npos || line.back() != ')') return line;
  return line.substr(open + 1, line.size() - open - 2);
}

// A connection opened and closed at once, without waiting for it to be accepted.
void knock(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
}

}  // namespace

struct MetricsServer::Impl {
  explicit Impl(MetricsSource source, std::uint32_t idle_connections)
      : collector(std::move(source)), connections(idle_connections) {}

  std::string body() const {
    std::vector<prometheus::MetricFamily> families = registry.Collect();
    for (prometheus::MetricFamily& f : collector.Collect()) families.push_back(std::move(f));
    return prometheus::TextSerializer().Serialize(families);
  }

  static Impl& of(const mg_connection* conn) {
    return *static_cast<Impl*>(mg_get_user_data(mg_get_context(conn)));
  }
  static int init_connection(const mg_connection* conn, void**) {
    of(conn).connections.opened();
    return 0;
  }
  static void connection_close(const mg_connection* conn) {
    if (const mg_request_info* request = mg_get_request_info(conn)) {
      of(conn).connections.closed(request->remote_addr, request->remote_port);
    }
  }
  static int metrics(mg_connection* conn, void*) {
    const mg_request_info* request = mg_get_request_info(conn);
    Impl& self = of(conn);
    self.connections.serving(request->remote_addr, request->remote_port);
    const bool head = std::strcmp(request->request_method, "HEAD") == 0;
    if (!head && std::strcmp(request->request_method, "GET") != 0) {
      mg_printf(conn,
                "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n");
      return 405;
    }
    std::string body;
    try {
      body = self.body();
    } catch (const std::exception&) {
      mg_printf(conn,
                "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n");
      return 500;
    }
    // HEAD: the same head, the length of the body it leaves out.
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
              zeva2_roz_ovudid::metrics::kContentType, body.size());
    if (!head) mg_write(conn, body.data(), body.size());
    return 200;
  }

  prometheus::Registry registry;
  StatsCollector collector;
  ConnectionLimit connections;
  sockaddr_in bound{};
  mg_context* context = nullptr;
};

MetricsServer::MetricsServer(const MetricsAddress& address, MetricsSource source)
    : impl_(std::make_unique<Impl>(std::move(source), address.idle_connections)) {
  prometheus::BuildGauge()
      .Name("z2_recv_build_info")
      .Help("Always 1; the labels name the z2-recv version and the library's ABI version.")
      .Register(impl_->registry)
      .Add({{"version", Z2_VERSION}, {"abi_version", std::to_string(z2_ezovev_get_abi_version())}})
      .Set(1);

  const std::string listen = address.host + ":" + std::to_string(address.port);
  const std::string workers = std::to_string(address.idle_connections + kScrapeWorkers);
  const char* options[] = {
      "listening_ports",
      listen.c_str(),  //
      "num_threads",
      workers.c_str(),  //
      "listen_backlog",
      "128",  //
      "request_timeout_ms",
      kRequestTimeoutMs,  //
      "max_request_size",
      kMaxRequestBytes,  //
      "enable_keep_alive",
      "no",  //
      nullptr,
  };
  mg_callbacks callbacks{};
  callbacks.log_message = log_message;
  callbacks.init_connection = &Impl::init_connection;
  callbacks.connection_close = &Impl::connection_close;
  std::string why;
  start_log = &why;
  impl_->context = mg_start(&callbacks, impl_.get(), options);
  start_log = nullptr;
  if (impl_->context == nullptr) {
    throw UsageError(
        "--metrics: cannot listen on " + listen + ": " +
        (why.empty() ? std::string("the HTTP server did not start") : system_reason(why)));
  }
  mg_set_request_handler(impl_->context, "/metrics$", &Impl::metrics, nullptr);

  mg_server_port port{};
  mg_get_server_ports(impl_->context, 1, &port);
  impl_->bound.sin_family = AF_INET;
  impl_->bound.sin_port = htons(static_cast<std::uint16_t>(port.port));
  ::inet_pton(AF_INET, address.host.c_str(), &impl_->bound.sin_addr);
  impl_->connections.listen(impl_->bound);
}

MetricsServer::~MetricsServer() {
  // civetweb's accepting thread sees a stop only between waits on its listener, or when a
  // connection arrives; knocking until it has stopped ends that wait at once instead of holding
  // up the receiver's exit.
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  std::thread knocker([&] {
    std::unique_lock lock(mutex);
    while (!stopped) {
      knock(impl_->bound);
      changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return stopped; });
    }
  });
  impl_->connections.shut_idle();
  mg_stop(impl_->context);
  {
    const std::lock_guard lock(mutex);
    stopped = true;
  }
  changed.notify_all();
  knocker.join();
}

std::string MetricsServer::url() const {
  char host[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &impl_->bound.sin_addr, host, sizeof host);
  return "http://" + std::string(host) + ":" + std::to_string(ntohs(impl_->bound.sin_port)) +
         "/metrics";
}

}  // namespace z2tools
