// SPDX-License-Identifier: Apache-2.0
#pragma once

// The connections of the metrics listener, oldest first. The HTTP server gives each connection
// a worker until its request is in (at most the request time-out), so idle or trickling
// clients could hold every worker and starve a scrape: beyond a limit, the oldest connection
// still waiting for its request is shut down, which ends its worker's wait at once.

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace z2tools {

class ConnectionLimit {
 public:
  explicit ConnectionLimit(std::uint32_t idle_limit) : idle_limit_(idle_limit) {}

  // The listener's bound address; before it is known, nothing is tracked.
  void listen(const sockaddr_in& local);

  // On a worker, for a connection it begins: takes in the new connections and shuts down the
  // oldest idle ones beyond the limit.
  void opened();
  // Its request is in: no longer idle.
  void serving(const std::string& peer_address, int peer_port);
  // Called before the socket is closed: from then on the connection is never shut down here,
  // so a descriptor is not touched once it may be reused.
  void closed(const std::string& peer_address, int peer_port);
  // Shuts down every connection still waiting for its request, so that a stop need not wait
  // for their time-outs.
  void shut_idle();

 private:
  struct Peer {
    std::string address;
    int port = 0;
    bool operator==(const Peer& other) const {
      return port == other.port && address == other.address;
    }
  };
  struct Connection {
    int fd;
    Peer peer;
    std::uint64_t inode;   // the socket's, growing with each socket made
    bool serving = false;  // its request is in
    bool shut = false;     // shut down here, its close still to come
  };

  // The listener's socket at `fd`, if it is one: its peer and inode number. A socket already
  // known by its inode costs one system call.
  std::optional<Connection> accepted(int fd) const;
  // Every socket of this process accepted by the listener, in the order they were made.
  std::vector<Connection> accepted() const;
  Connection* find(const Peer& peer);
  // Shuts `c` down if its descriptor still holds the same connection.
  void shut(Connection& c) const;

  const std::uint32_t idle_limit_;
  std::mutex mutex_;
  sockaddr_in local_{};                  // under mutex_
  bool listening_ = false;               // under mutex_
  std::vector<Connection> connections_;  // under mutex_, oldest first
  std::vector<Connection> closing_;      // under mutex_: closed, their sockets maybe still open
};

}  // namespace z2tools
