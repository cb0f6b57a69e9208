/*
 * Opens a TLS connection of its own to the broker, apart from the MQTT library's, to put into
 * words why a certificate is refused. dial makes the socket, the handshake runs without enforcing
 * verification, and then the chain's verdict and the host name are checked in turn. No result
 * means either that nothing is wrong or that the probe could not tell, so a caller must not read
 * it as approval.
 */
#include "exports/mqtt/tls_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/openssl_ptr.h"
#include "base/strfmt.h"

namespace tervano::mqtt {

namespace {

// Owns one descriptor and closes it at scope end; a negative value, as dial returns on failure, is
// held but never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A connected TCP socket with send and receive time limits, or -1.
int dial(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    // The non-blocking connect lets poll bound the wait, for each address anew. A failed attempt
    // also makes the socket writable, so only SO_ERROR tells success from refusal.
    if (!connected && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!connected) {
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  }
  return -1;
}

}  // namespace

std::optional<std::string> CertificateProblem(const std::string& hostOrLiteral, const std::string& port,
                                              const std::string& caFile, std::chrono::milliseconds limit) {
  std::string host = hostOrLiteral;
  // Resolver and certificate checks take an IPv6 literal without its URI brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  openssl::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::nullopt;
  const bool trusted = caFile.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                           : SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) == 1;
  if (!trusted) return std::nullopt;
  // The handshake goes on whatever the chain; the verdict is read afterwards.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  // Declared before the SSL object, so that object is freed before the socket closes.
  Fd fd(dial(host, port, limit));
  if (fd.get() < 0) return std::nullopt;
  openssl::SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return std::nullopt;
  // Only digits and dots, or any colon, counts as an IP literal; server name indication is for DNS
  // names only.
  const bool literal =
      host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos;
  if (!literal) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  if (SSL_connect(ssl.get()) != 1) return std::nullopt;

  if (const long verdict = SSL_get_verify_result(ssl.get()); verdict != X509_V_OK) {
    return std::string(X509_verify_cert_error_string(verdict));
  }
  // OpenSSL also reports X509_V_OK when the peer sent no certificate, so this needs its own check.
  openssl::X509Ptr cert(SSL_get1_peer_certificate(ssl.get()));
  if (!cert) return std::string("the broker sent no certificate");
  // The verdict above covers the chain alone, since the context was never given the host name.
  const bool named = literal ? X509_check_ip_asc(cert.get(), host.c_str(), 0) == 1
                             : X509_check_host(cert.get(), host.c_str(), host.size(), 0, nullptr) == 1;
  if (!named) return strprintf("it does not name the host %s", quote(host).c_str());
  SSL_shutdown(ssl.get());
  return std::nullopt;
}

}  // namespace tervano::mqtt
