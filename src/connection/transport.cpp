// SPDX-License-Identifier: Apache-2.0
#include "connection/transport.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace zeva2 {

namespace {

// Moves bytes over the plain socket with at most one successful recv or send per call. EINTR is
// retried at once, a would-block errno becomes a Wait for the matching readiness, and other errnos
// become Failed.
bool would_block(int error) noexcept {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == EALREADY;
}

}  // namespace

IoResult PlainTransport::read(unsigned char* buffer, std::size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::recv(socket(), buffer, size, 0);
    if (n > 0) return IoResult::data(static_cast<std::size_t>(n));
    // TCP has no closing message beyond its FIN, so this end counts as clean, even in mid-frame. A
    // zero `size` would look the same, so the buffer must not be empty.
    if (n == 0) return IoResult::end(true);
    const int error = errno;
    if (error == EINTR) continue;
    return would_block(error) ? IoResult::wait(SocketEvent::Readable) : IoResult::failed(error);
  }
}

IoResult PlainTransport::write(const unsigned char* data, std::size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::send(socket(), data, size, MSG_NOSIGNAL);
    if (n > 0) return IoResult::data(static_cast<std::size_t>(n));
    if (n == 0) return IoResult::failed(0);
    const int error = errno;
    if (error == EINTR) continue;
    return would_block(error) ? IoResult::wait(SocketEvent::Writable) : IoResult::failed(error);
  }
}

}  // namespace zeva2
