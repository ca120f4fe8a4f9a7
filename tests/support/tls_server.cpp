// SPDX-License-Identifier: Apache-2.0
#include "tls_server.hpp"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace zeva2::test {

namespace {

// Reports the oldest entry of this thread's OpenSSL error queue and drops the rest, so that stale
// entries cannot colour a later SSL_get_error. With an empty queue, as after a plain socket
// time-out, the text describes code 0.
std::string openssl_error(const char* what) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

}  // namespace

// Throws when the client closes or a read times out before `n` bytes came; the bytes already read
// are then lost. `n` = 0 returns at once without touching the connection.
std::vector<std::uint8_t> TlsPeer::read_exact(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    std::size_t m = 0;
    if (SSL_read_ex(ssl_, out.data() + got, n - got, &m) != 1) {
      throw std::runtime_error(openssl_error("read"));
    }
    // One call yields at most one record's data (16384 bytes), so 20000 bytes take at least two
    // rounds.
    got += m;
  }
  return out;
}

void TlsPeer::send(std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    std::size_t m = 0;
    if (SSL_write_ex(ssl_, bytes.data() + sent, bytes.size() - sent, &m) != 1) {
      throw std::runtime_error(openssl_error("write"));
    }
    sent += m;
  }
}

void TlsPeer::request_key_update() {
  // Fails, and so throws, on a TLS 1.2 connection.
  if (SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) != 1) {
    throw std::runtime_error(openssl_error("key update"));
  }
}

bool TlsPeer::request_renegotiation() {
  if (SSL_renegotiate(ssl_) != 1) return false;
  // Sends the HelloRequest; the client's answer (a refusal) arrives with later reads.
  return SSL_do_handshake(ssl_) == 1 || SSL_get_error(ssl_, 0) != SSL_ERROR_SSL;
}

bool TlsPeer::wait_closed_by_client(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  unsigned char sink[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd_, POLLIN, 0};
    // Bytes that OpenSSL has already decrypted are invisible to poll, hence SSL_pending first. The
    // 50 ms slices bring the loop back to its deadline check on a quiet socket.
    if (SSL_pending(ssl_) == 0 && ::poll(&entry, 1, 50) <= 0) continue;
    std::size_t m = 0;
    // A failed read counts as the close, whether by close_notify, a bare end of stream or a reset.
    if (SSL_read_ex(ssl_, sink, sizeof sink, &m) != 1) {
      ERR_clear_error();
      return true;
    }
  }
  return false;
}

void TlsPeer::close_notify() {
  // Called once, so it sends our close_notify without waiting for the client's. Only the write
  // side is shut afterwards; the handler can still read.
  SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
}

void TlsPeer::cut() {
  ::shutdown(fd_, SHUT_RDWR);
}

TlsServer::TlsServer(TlsServerOptions options, Handler handler) : handler_(std::move(handler)) {
  // OpenSSL's socket BIO writes with write(): a client that went away would end the test
  // program with SIGPIPE. The library's own BIO sends with MSG_NOSIGNAL and needs none of this.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) throw std::runtime_error(openssl_error("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // With TLS1_2_VERSION the minimum and maximum coincide, which pins the server to 1.2.
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, options.max_version);
  if (SSL_CTX_use_certificate_chain_file(ctx_, options.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error(openssl_error("server certificate"));
  }
  if (!options.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, options.client_ca_file.c_str(), nullptr) != 1) {
      throw std::runtime_error(openssl_error("client CA"));
    }
    // SSL_VERIFY_PEER alone would only ask for a certificate and still accept a client that sends
    // none.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname then writes it back into
  // `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("listen failed");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the context and the listening socket at once.
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  // Set before the sockets are shut down, so that a handler failing because of the shutdown is not
  // recorded as a failure.
  stopping_.store(true);
  {
    const std::lock_guard lock(mutex_);
    if (active_fd_ >= 0) ::shutdown(active_fd_, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The thread uses the listening socket and the context until it ends, so both are released only
  // after the join.
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

std::vector<std::string> TlsServer::handler_failures() const {
  const std::lock_guard lock(mutex_);
  return failures_;
}

std::vector<std::chrono::steady_clock::time_point> TlsServer::accept_times() const {
  const std::lock_guard lock(mutex_);
  return accept_times_;
}

std::string TlsServer::last_server_name() const {
  const std::lock_guard lock(mutex_);
  return server_name_;
}

void TlsServer::serve() {
  while (!stopping_.load()) {
    pollfd entry{listen_fd_, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Runs on this same thread: the next client waits in the listen backlog until the handler
    // returns.
    serve_one(fd);
  }
  ERR_clear_error();
}

void TlsServer::serve_one(int fd) {
  {
    const std::lock_guard lock(mutex_);
    active_fd_ = fd;
    accept_times_.push_back(std::chrono::steady_clock::now());
  }
  // Every blocking step of a handler ends within this, whatever the client does.
  timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  SSL* ssl = SSL_new(ctx_);
  // The SSL object does not take ownership of `fd`; it is closed by hand at the end.
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      const std::lock_guard lock(mutex_);
      server_name_ = name == nullptr ? "" : name;
    }
    // Counted after the name is stored and before the handler runs, so a test that sees the count
    // rise can already read the name.
    ++handshakes_done_;
    TlsPeer peer(ssl, fd);
    try {
      handler_(peer);
    } catch (const std::exception& failure) {
      if (!stopping_.load()) {
        const std::lock_guard lock(mutex_);
        failures_.emplace_back(failure.what());
      }
    }
  } else {
    ++handshakes_failed_;
    // Closing over the client's unread bytes would send a reset that can overtake the alert
    // just sent: read until the client gives up, as a patient server does.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (!stopping_.load() && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  // Clearing and closing share one lock; otherwise the destructor could shut down a descriptor
  // number that had been reused elsewhere.
  const std::lock_guard lock(mutex_);
  active_fd_ = -1;
  ::close(fd);
}

// Reads the first certificate in the text. The digest covers the key and its algorithm identifier
// only, so a renewed certificate with the same key gives the same 32 bytes.
std::vector<std::uint8_t> spki_sha256(const std::string& cert_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) throw std::runtime_error(openssl_error("certificate"));
  unsigned char* der = nullptr;
  // A null `der` makes OpenSSL allocate the buffer, which is why OPENSSL_free releases it.
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::vector<std::uint8_t> digest(32);
  unsigned int size = 0;
  EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  return digest;
}

}  // namespace zeva2::test
