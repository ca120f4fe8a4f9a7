// SPDX-License-Identifier: Apache-2.0
#include "recv/metrics_connections.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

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

std::optional<ConnectionLimit::Connection> ConnectionLimit::accepted(int fd) const {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  for (const auto* known : {&connections_, &closing_}) {
    for (const Connection& c : *known) {
      if (c.inode == status.st_ino) return Connection{fd, c.peer, c.inode};
    }
  }
  sockaddr_in local{}, peer{};
  socklen_t local_size = sizeof local, peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      local.sin_family != AF_INET || !accepted_by(local, local_) ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return std::nullopt;
  }
  char address[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  return Connection{fd, {address, ntohs(peer.sin_port)}, status.st_ino};
}

std::vector<ConnectionLimit::Connection> ConnectionLimit::accepted() const {
  // The HTTP server tells a callback neither a connection's descriptor nor, before its request,
  // its peer; the descriptors of this process do, and the accepted sockets are few.
  std::vector<Connection> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (auto c = accepted(std::atoi(entry->d_name))) found.push_back(std::move(*c));
  }
  ::closedir(dir);
  // Descriptors are reused, lowest first; a socket's inode number grows with each socket made
  // on one CPU (they come in batches per CPU), so it tells the order of those found together
  // nearly always, and a few neighbours the other way round at worst.
  std::sort(found.begin(), found.end(),
            [](const Connection& a, const Connection& b) { return a.inode < b.inode; });
  return found;
}

ConnectionLimit::Connection* ConnectionLimit::find(const Peer& peer) {
  for (Connection& c : connections_) {
    if (c.peer == peer) return &c;
  }
  return nullptr;
}

void ConnectionLimit::shut(Connection& c) const {
  struct stat status {};
  if (::fstat(c.fd, &status) == 0 && status.st_ino == c.inode) ::shutdown(c.fd, SHUT_RDWR);
  c.shut = true;
}

void ConnectionLimit::opened() {
  const std::lock_guard lock(mutex_);
  if (!listening_) return;
  const std::vector<Connection> now = accepted();
  const auto seen = [&](const Peer& peer) {
    return std::any_of(now.begin(), now.end(), [&](const Connection& n) { return n.peer == peer; });
  };
  // Gone without a close (the server never took them up): forgotten.
  std::erase_if(connections_, [&](const Connection& c) { return !seen(c.peer); });
  std::erase_if(closing_, [&](const Connection& c) { return !seen(c.peer); });
  for (const Connection& n : now) {
    const auto closing = [&](const Connection& c) { return c.peer == n.peer; };
    if (find(n.peer) == nullptr && std::none_of(closing_.begin(), closing_.end(), closing)) {
      connections_.push_back(n);
    }
  }
  std::size_t idle = static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(),
                    [](const Connection& c) { return !c.serving && !c.shut; }));
  for (Connection& c : connections_) {
    if (idle <= idle_limit_) break;
    if (c.serving || c.shut) continue;
    shut(c);
    --idle;
  }
}

void ConnectionLimit::shut_idle() {
  const std::lock_guard lock(mutex_);
  for (Connection& c : connections_) {
    if (!c.serving && !c.shut) shut(c);
  }
}

void ConnectionLimit::serving(const std::string& peer_address, int peer_port) {
  const std::lock_guard lock(mutex_);
  if (Connection* c = find({peer_address, peer_port})) c->serving = true;
}

void ConnectionLimit::closed(const std::string& peer_address, int peer_port) {
  const std::lock_guard lock(mutex_);
  const Peer peer{peer_address, peer_port};
  const Connection* c = find(peer);
  closing_.push_back(c != nullptr ? *c : Connection{-1, peer, 0});
  std::erase_if(connections_, [&](const Connection& x) { return x.peer == peer; });
}

}  // namespace z2tools
