// SPDX-License-Identifier: Apache-2.0
#pragma once

// The HTTP side of --metrics: one thread, one epoll set, the listening sockets and every
// connection they accepted, all owned here. Each connection waits for its request head
// (bounded in bytes and time), gets one answer and is closed; beyond a limit, the oldest
// connections still waiting are closed first, so that idle or trickling clients cannot take
// every descriptor; whatever the limit, at most half the process's descriptor limit are open
// at once, so that the library's sockets and a scrape's reads of /proc always find one. Idle
// connections cost no thread and no CPU, and every step costs the same however many
// connections are open, so none can hold off a scrape.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace z2tools {

struct HttpLimits {
  // Connections that may wait for their request at once; beyond them the oldest are closed once
  // they have waited a quarter of a second (at once, beyond 1024 more).
  std::uint32_t waiting_connections = 32;
  // Connections being answered at once (the answer sent, then the client's close awaited).
  std::uint32_t answering_connections = 256;
  // A whole request head must arrive within this time of the connect, however it trickles in;
  // otherwise 408.
  std::chrono::milliseconds request_time{2000};
  // The largest request head; a larger one gets 431.
  std::size_t request_bytes = 8192;
  // From the request to the close: the answer written and the client's end of the connection.
  std::chrono::milliseconds answer_time{10000};
};

class HttpServer {
 public:
  // The body of a 200 answer, made on the server's thread for each GET or HEAD of /metrics; an
  // exception gives 500.
  using Body = std::function<std::string()>;

  // Takes the listening sockets (bound, listening) and serves them on a thread of its own until
  // destroyed. Throws std::system_error when the thread or the epoll set cannot be made.
  HttpServer(std::vector<int> listeners, HttpLimits limits, const char* content_type, Body body);
  // Stops the thread (an answer in progress finishes first) and closes every socket.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace z2tools
