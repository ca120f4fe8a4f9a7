// SPDX-License-Identifier: Apache-2.0
// The HTTP side of --metrics: prometheus-cpp's pull exposer, over civetweb, held to hard limits
// so that no client can stall the receiver or grow its memory.

#include <CivetServer.h>
#include <prometheus/exposer.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cli.hpp"
#include "recv/metrics.hpp"
#include "recv/metrics_collector.hpp"

namespace z2tools {

namespace {

// Workers serve one connection each; accepted connections beyond them wait in a queue of
// this size, and the rest in the kernel's backlog, so memory stays bounded whatever arrives.
constexpr const char* kWorkers = "4";
constexpr const char* kQueuedConnections = "4";
constexpr const char* kListenBacklog = "16";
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
void knock(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) {
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  ::close(fd);
}

}  // namespace

struct MetricsServer::Impl {
  std::string host;
  std::shared_ptr<StatsCollector> collector;
  // Declared last, so it stops serving before the collector goes.
  std::unique_ptr<prometheus::Exposer> exposer;
};

MetricsServer::MetricsServer(const MetricsAddress& address, MetricsSource source)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = address.host;
  impl_->collector = std::make_shared<StatsCollector>(std::move(source));
  const std::string listen = address.host + ":" + std::to_string(address.port);
  CivetCallbacks callbacks;
  callbacks.log_message = log_message;
  std::string why;
  start_log = &why;
  try {
    impl_->exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{
            "listening_ports", listen,                //
            "num_threads", kWorkers,                  //
            "connection_queue", kQueuedConnections,   //
            "listen_backlog", kListenBacklog,         //
            "request_timeout_ms", kRequestTimeoutMs,  //
            "max_request_size", kMaxRequestBytes,     //
            "enable_keep_alive", "no",                //
        },
        &callbacks);
  } catch (const std::exception& error) {
    start_log = nullptr;
    throw UsageError("--metrics: cannot listen on " + listen + ": " +
                     (why.empty() ? std::string(error.what()) : system_reason(why)));
  }
  start_log = nullptr;
  impl_->exposer->RegisterCollectable(impl_->collector);
}

MetricsServer::~MetricsServer() {
  // civetweb's accepting thread sees a stop only between waits of up to two seconds on its
  // listener, or when a connection arrives; knocking until it has stopped ends that wait at
  // once instead of holding up the receiver's exit.
  const std::vector<int> ports = impl_->exposer->GetListeningPorts();
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  std::thread knocker([&] {
    std::unique_lock lock(mutex);
    while (!stopped) {
      for (const int port : ports) knock(impl_->host, port);
      changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return stopped; });
    }
  });
  impl_->exposer.reset();
  {
    const std::lock_guard lock(mutex);
    stopped = true;
  }
  changed.notify_all();
  knocker.join();
}

std::string MetricsServer::url() const {
  const std::vector<int> ports = impl_->exposer->GetListeningPorts();
  return "http://" + impl_->host + ":" + (ports.empty() ? "?" : std::to_string(ports[0])) +
         "/metrics";
}

}  // namespace z2tools
