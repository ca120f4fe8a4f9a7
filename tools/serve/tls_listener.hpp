// SPDX-License-Identifier: Apache-2.0
#pragma once

// z2-serve's TLS side: one server SSL_CTX for every connection, and the non-blocking calls the
// poll loop makes on a connection's session, in the loop's own terms.

#include <openssl/types.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace z2tools {

class TlsServerContext {
 public:
  // Loads the certificate chain and key, and with `client_ca_file` requires a client
  // certificate signed by one of its CAs. Throws std::runtime_error with OpenSSL's reason.
  TlsServerContext(const std::string& cert_file, const std::string& key_file,
                   const std::optional<std::string>& client_ca_file);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // A session in the accepting state over the non-blocking socket `fd`; null when OpenSSL could
  // not allocate one.
  SSL* new_session(int fd) const;

 private:
  SSL_CTX* ctx_ = nullptr;
};

// What a call on a session came to.
struct TlsIo {
  ssize_t bytes = 0;    // > 0: moved; 0: the client ended the session; -1: see below
  short wants = 0;      // with -1: POLLIN or POLLOUT to wait for, or 0 for a failure
  std::string failure;  // with -1 and no wants: OpenSSL's reason
};

// Runs the handshake on; bytes 1 once it is complete.
TlsIo tls_handshake(SSL* ssl);
TlsIo tls_read(SSL* ssl, void* buffer, std::size_t size);
TlsIo tls_write(SSL* ssl, const void* data, std::size_t size);
// Sends close_notify if the socket takes it now, then frees the session.
void tls_close(SSL* ssl, bool abortive);

}  // namespace z2tools
