// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/bio.h>

namespace zeva2 {

// What a TLS session's BIO knows of its socket. Owned by the session; the BIO only points at it.
struct SocketBioState {
  int socket = -1;
  bool eof = false;  // a recv returned 0: OpenSSL asks, to tell a cut stream from a clean end
  int error = 0;     // errno of the last failed recv or send; reset before each session call
};

// A BIO over a connected non-blocking socket that sends with MSG_NOSIGNAL (OpenSSL's own socket
// BIO writes with write(), so a closed peer would raise SIGPIPE) and never closes the socket,
// which stays the endpoint's to release. Its data is a SocketBioState. Null when OpenSSL could
// not allocate it; freed with BIO_meth_free.
BIO_METHOD* new_socket_bio_method() noexcept;

}  // namespace zeva2
