// SPDX-License-Identifier: Apache-2.0
#include "connection/tls_socket_bio.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace zeva2 {

namespace {

// Gives OpenSSL a source/sink BIO whose data pointer is a SocketBioState, with reads going to recv
// and writes to send. A call that would block returns -1 with a retry flag set and error 0, while
// a hard failure returns -1 without the flag and leaves its errno in the state, so the two can be
// told apart. The end of the stream is kept in eof, which the ctrl callback reports.
SocketBioState& state_of(BIO* bio) noexcept {
  return *static_cast<SocketBioState*>(BIO_get_data(bio));
}

bool would_block(int error) noexcept {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == EALREADY;
}

int socket_write(BIO* bio, const char* data, int size) {
  SocketBioState& state = state_of(bio);
  // A retry flag left by an earlier call would make a hard failure look like a mere wait.
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(state.socket, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    state.error = errno;
    if (would_block(state.error)) {
      // Zeroed so that a wait is not taken for a socket failure later: the retry flag alone
      // carries it.
      state.error = 0;
      BIO_set_retry_write(bio);
    }
    return -1;
  }
}

int socket_read(BIO* bio, char* data, int size) {
  SocketBioState& state = state_of(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(state.socket, data, static_cast<std::size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      state.eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    state.error = errno;
    if (would_block(state.error)) {
      state.error = 0;
      BIO_set_retry_read(bio);
    }
    return -1;
  }
}

long socket_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    // OpenSSL flushes its BIO during the handshake and goes on only after a positive result, so
    // this must not fall to the default 0.
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
      return state_of(bio).eof ? 1 : 0;
    default:
      return 0;
  }
}

int socket_create(BIO* bio) {
  // BIO_read and BIO_write refuse a BIO that is not marked as initialized.
  BIO_set_init(bio, 1);
  return 1;
}

}  // namespace

BIO_METHOD* new_socket_bio_method() noexcept {
  const int index = BIO_get_new_index();
  if (index == -1) return nullptr;
  BIO_METHOD* method = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "z2 socket");
  if (method == nullptr) return nullptr;
  if (BIO_meth_set_write(method, socket_write) != 1 ||
      BIO_meth_set_read(method, socket_read) != 1 || BIO_meth_set_ctrl(method, socket_ctrl) != 1 ||
      BIO_meth_set_create(method, socket_create) != 1) {
    BIO_meth_free(method);
    return nullptr;
  }
  return method;
}

}  // namespace zeva2
