// SPDX-License-Identifier: Apache-2.0
#include "connection/connector.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "connection/socket_wait.hpp"
#include "runtime/endpoint_state.hpp"

namespace zeva2 {

StepResult resolve_addresses(const std::string& host, std::uint16_t port, AddressList& addresses) {
  addresses.clear();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) {
    addresses.push_back(address);
    return StepResult::done();
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (code != 0) return StepResult::failed(code);

  try {
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
          entry->ai_addrlen < sizeof(sockaddr_in)) {
        continue;
      }
      std::memcpy(&address, entry->ai_addr, sizeof address);
      address.sin_port = htons(port);
      addresses.push_back(address);
    }
  } catch (...) {
    ::freeaddrinfo(results);
    throw;
  }
  ::freeaddrinfo(results);
  return addresses.empty() ? StepResult::failed(EAI_NONAME) : StepResult::done();
}

namespace {

bool set_non_blocking(int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  return flags != -1 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != -1;
}

// The error number of a connect that was under way, or 0 when it succeeded.
int finish_connect(EndpointState& endpoint, int socket) {
  const SocketWait wait =
      wait_socket_event(socket, SocketEvent::Writable, endpoint.tuning.connect_timeout_ms,
                        endpoint.owner.run().running);
  switch (wait.result) {
    case SocketWaitResult::Ready: {
      int pending = 0;
      socklen_t length = sizeof pending;
      if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return errno;
      return pending;
    }
    case SocketWaitResult::TimedOut:
      return ETIMEDOUT;
    case SocketWaitResult::Stopped:
      // Never reported: the next test of the run flag returns Stopped.
      return -1;
    case SocketWaitResult::Failed:
      break;
  }
  return wait.error;
}

}  // namespace

bool is_connected_to_itself(int socket) noexcept {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return false;
  }
  return local.sin_family == peer.sin_family && local.sin_port == peer.sin_port &&
         local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

ConnectResult connect_addresses(EndpointState& endpoint, const AddressList& addresses) {
  const std::atomic<bool>& running = endpoint.owner.run().running;
  ConnectionState& connection = endpoint.connection;
  int error = 0;
  for (const sockaddr_in& address : addresses) {
    if (!running.load()) return {StepResult::stopped(), -1};
    // Close-on-exec, so that a child the application execs never holds a session open.
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0) {
      error = errno;
      continue;
    }
    try {
      // Registered before anything can block on it, so that a stop can shut it down.
      connection.register_socket(socket);
    } catch (...) {
      ::close(socket);
      throw;
    }
    endpoint.configure_socket(socket);
    if (!set_non_blocking(socket)) {
      error = errno;
      connection.release_socket(socket);
      continue;
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      error = 0;
    } else {
      error = errno;
      if (error == EINPROGRESS || error == EALREADY || error == EAGAIN || error == EINTR) {
        error = finish_connect(endpoint, socket);
      }
    }
    // A server that is down on a port of the ephemeral range can be "reached" by a socket that
    // the kernel gave that very port: it would read its own token back. No server is there.
    if (error == 0 && is_connected_to_itself(socket)) error = ECONNREFUSED;
    if (error == 0) return {StepResult::done(), socket};
    connection.release_socket(socket);
  }
  if (!running.load()) return {StepResult::stopped(), -1};
  return {StepResult::failed(error), -1};
}

}  // namespace zeva2
