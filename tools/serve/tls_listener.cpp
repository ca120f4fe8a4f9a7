// SPDX-License-Identifier: Apache-2.0
#include "serve/tls_listener.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace z2tools {

namespace {

// Wraps OpenSSL's non-blocking calls so that a poll loop sees one result type. The context is set
// up once and hands out a session per socket; handshake, read and write then each empty the error
// queue and zero errno, make one OpenSSL call, and pass anything but success to a shared
// classifier. That turns it into a poll event to wait for, an end of stream, or a failure text.
std::string last_reason() {
  const unsigned long error = ERR_peek_last_error();
  const char* reason = ERR_reason_error_string(error);
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown TLS failure";
}

TlsIo outcome(SSL* ssl, int returned) {
  TlsIo io;
  io.bytes = -1;
  switch (SSL_get_error(ssl, returned)) {
    case SSL_ERROR_WANT_READ:
      io.wants = POLLIN;
      return io;
    case SSL_ERROR_WANT_WRITE:
      io.wants = POLLOUT;
      return io;
    case SSL_ERROR_ZERO_RETURN:
      io.bytes = 0;
      return io;
    case SSL_ERROR_SYSCALL:
      // An empty error queue means the socket itself ended the call, so errno decides; this relies
      // on the callers having zeroed it beforehand.
      if (ERR_peek_error() == 0) {
        if (errno == 0) {
          io.bytes = 0;  // the client closed without close_notify
        } else {
          io.failure = std::strerror(errno);
        }
        return io;
      }
      break;
    default:
      break;
  }
  // The client closes without close_notify, as it sends nothing after its token.
  if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    io.bytes = 0;
    return io;
  }
  io.failure = last_reason();
  return io;
}

}  // namespace

TlsServerContext::TlsServerContext(const std::string& cert_file, const std::string& key_file,
                                   const std::optional<std::string>& client_ca_file) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) throw std::runtime_error("TLS: " + last_reason());
  // A throwing constructor never runs the destructor, so the context is freed here, after the
  // reason has been taken from the queue.
  const auto fail = [&](const std::string& what) {
    const std::string text = what + ": " + last_reason();
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    return std::runtime_error(text);
  };
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // A write may report fewer bytes than asked, and a retry after a wait may pass the same data
  // from a different address.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1) {
    throw fail("--tls-cert " + cert_file);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    throw fail("--tls-key " + key_file);
  }
  if (client_ca_file) {
    if (SSL_CTX_load_verify_locations(ctx_, client_ca_file->c_str(), nullptr) != 1) {
      throw fail("--tls-client-ca " + *client_ca_file);
    }
    // SSL_VERIFY_PEER alone would still accept a client that presents no certificate.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
}

TlsServerContext::~TlsServerContext() {
  SSL_CTX_free(ctx_);
}

// The caller owns the session and frees it with tls_close; the descriptor stays the caller's to
// close.
SSL* TlsServerContext::new_session(int fd) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  return ssl;
}

TlsIo tls_handshake(SSL* ssl) {
  ERR_clear_error();
  errno = 0;
  const int returned = SSL_do_handshake(ssl);
  if (returned == 1) return TlsIo{1, 0, {}};
  TlsIo io = outcome(ssl, returned);
  // A close counts as an orderly end only for reads; here 0 becomes -1 with wants left at 0, which
  // marks a failure.
  if (io.bytes == 0) {
    io.bytes = -1;
    io.failure = "closed by the client during the handshake";
  }
  return io;
}

TlsIo tls_read(SSL* ssl, void* buffer, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  const int returned = SSL_read_ex(ssl, buffer, size, &n);
  if (returned == 1) return TlsIo{static_cast<ssize_t>(n), 0, {}};
  return outcome(ssl, returned);
}

TlsIo tls_write(SSL* ssl, const void* data, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  const int returned = SSL_write_ex(ssl, data, size, &n);
  if (returned == 1) return TlsIo{static_cast<ssize_t>(n), 0, {}};
  TlsIo io = outcome(ssl, returned);
  if (io.bytes == 0) {
    io.bytes = -1;
    io.failure = "closed by the client";
  }
  return io;
}

void tls_close(SSL* ssl, bool abortive) {
  if (ssl == nullptr) return;
  // Called once, without waiting for the client's own close_notify.
  if (!abortive) SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace z2tools
