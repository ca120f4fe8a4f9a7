// SPDX-License-Identifier: Apache-2.0
#include "recv/metrics_connections.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

namespace z2tools {

namespace {

// Whether a socket's local address is the listener's (any address, for 0.0.0.0).
bool accepted_by(const sockaddr_in& local, const sockaddr_in& listener) {
  return local.sin_port == listener.sin_port && (listener.sin_addr.s_addr == htonl(INADDR_ANY) ||
                                                 local.sin_addr.s_addr == listener.sin_addr.s_addr);
}

}  // namespace

void ConnectionLimit::listen(const sockaddr_in& local) {
  const std::lock_guard lock(mutex_);
  local_ = local;
  listening_ = true;
}

std::vector<ConnectionLimit::Connection> ConnectionLimit::accepted() const {
  // The HTTP server tells a callback neither a connection's descriptor nor, before its request,
  // its peer; the descriptors of this process do, and the accepted sockets are few.
  std::vector<Connection> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        local.sin_family != AF_INET || !accepted_by(local, local_) ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;
    }
    char address[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    found.push_back({fd, address, ntohs(peer.sin_port), 0});
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(),
            [](const Connection& a, const Connection& b) { return a.fd < b.fd; });
  return found;
}

ConnectionLimit::Connection* ConnectionLimit::find(const std::string& address, int port) {
  for (Connection& c : connections_) {
    if (c.port == port && c.address == address) return &c;
  }
  return nullptr;
}

void ConnectionLimit::opened() {
  // Held throughout: a connection is closed only after closed() has taken the lock, so every
  // descriptor found here stays this connection's until the lock is released.
  const std::lock_guard lock(mutex_);
  if (!listening_) return;
  const std::vector<Connection> now = accepted();
  // Gone without a close (the server never took them up): forgotten.
  std::erase_if(connections_, [&](const Connection& c) {
    return std::none_of(now.begin(), now.end(), [&](const Connection& n) {
      return n.fd == c.fd && n.port == c.port && n.address == c.address;
    });
  });
  for (const Connection& n : now) {
    if (find(n.address, n.port) == nullptr) {
      connections_.push_back(n);
      connections_.back().order = next_order_++;
    }
  }
  std::size_t idle = static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(),
                    [](const Connection& c) { return !c.serving && !c.shut; }));
  for (Connection& c : connections_) {
    if (idle <= idle_limit_) break;
    if (c.serving || c.shut) continue;
    ::shutdown(c.fd, SHUT_RDWR);
    c.shut = true;
    --idle;
  }
}

void ConnectionLimit::shut_idle() {
  const std::lock_guard lock(mutex_);
  for (Connection& c : connections_) {
    if (c.serving || c.shut) continue;
    ::shutdown(c.fd, SHUT_RDWR);
    c.shut = true;
  }
}

void ConnectionLimit::serving(const std::string& peer_address, int peer_port) {
  const std::lock_guard lock(mutex_);
  if (Connection* c = find(peer_address, peer_port)) c->serving = true;
}

void ConnectionLimit::closed(const std::string& peer_address, int peer_port) {
  const std::lock_guard lock(mutex_);
  std::erase_if(connections_, [&](const Connection& c) {
    return c.port == peer_port && c.address == peer_address;
  });
}

}  // namespace z2tools
