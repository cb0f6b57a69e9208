/*
 * Runs a web server on its own thread and talks HTTP/1.1 to it over plain sockets. TestServer
 * picks a port, starts the thread and waits for the listen result before it reads the bound
 * address. HttpConn sends text built by requestText() and cuts replies out of one receive buffer,
 * where bytes beyond the current reply wait for the next read. fetch() joins these steps for a
 * single request.
 */
#include "support/http_loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/free_port.h"

namespace tervano::testing {

TestServer::TestServer(web::Routes routes, web::Limits limits) {
  srv_.routes = std::move(routes);
  srv_.limits = limits;
  srv_.FirstPort = freePort();
  // Leaves room to move on when another program takes the port that freePort() has already
  // released: 40000 gives 40000 to 40200, while 65500 stops at 65535, the highest port there is.
  srv_.LastPort = std::min(srv_.FirstPort + 200, 65535);
  thread_ = std::thread([this] { web::serve(srv_, listenResult_); });
  // Addr is parsed only after this result, because the serving thread works on srv_ until then.
  const auto ok = listenResult_.recvFor(std::chrono::seconds(10));
  if (!ok || !*ok) {
    ADD_FAILURE() << "the test server found no port";
    return;
  }
  port_ = std::stoi(srv_.Addr.substr(srv_.Addr.rfind(':') + 1));
}

TestServer::~TestServer() {
  // The thread holds references to srv_ and listenResult_, so it must be joined before these
  // members are destroyed.
  srv_.stop();
  listenResult_.close();
  thread_.join();
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (boost::beast::iequals(n, name)) return v;
  return std::nullopt;
}

HttpConn::HttpConn(int port, bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  // Set before connect(), so that no later send or receive on the socket can block without limit.
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0)
    ADD_FAILURE() << "connect to port " << port << (ipv6 ? " on [::1]" : "") << ": " << std::strerror(errno);
}

HttpConn::~HttpConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the whole test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends whatever one recv() yields. End of stream, an error and the 10 s timeout all come back
// as false, so callers cannot tell them apart.
bool HttpConn::fill() {
  char tmp[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<HttpReply> HttpConn::read(bool noBody) {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) {
      ADD_FAILURE() << "connection ended before a complete reply head";
      return std::nullopt;
    }
  HttpReply r;
  r.head = buf_.substr(0, end);
  // Drops the head and its four-byte terminator; body bytes received along with the head stay in
  // front.
  buf_.erase(0, end + 4);
  std::istringstream lines(r.head);
  std::string line;
  std::getline(lines, line);
  // The code takes three characters from offset 9, as in "HTTP/1.1 200", hence at least 12.
  if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) {
    ADD_FAILURE() << "bad status line: " << line;
    return std::nullopt;
  }
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    // getline() cuts at the line feed only. The last header line has no carriage return, since the
    // head was cut before it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  const bool bodyless = noBody || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  if (bodyless) return r;
  if (const auto cl = r.header("Content-Length")) {
    const std::size_t want = std::stoull(*cl);
    while (buf_.size() < want)
      if (!fill()) {
        ADD_FAILURE() << "connection ended inside a body of " << want << " bytes";
        return std::nullopt;
      }
    r.body = buf_.substr(0, want);
    buf_.erase(0, want);
  } else {
    // Without a length the body runs until fill() fails, and any transfer coding stays in it
    // undecoded.
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

bool HttpConn::closedByPeer() {
  // Unread bytes already count as data from the server.
  if (!buf_.empty()) return false;
  char c;
  for (;;) {
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    // The probe byte goes back into the buffer, so a following read() still sees the whole reply.
    buf_.push_back(c);
    return false;
  }
}

std::string requestText(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers) {
  std::string s = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& h : headers) s += h + "\r\n";
  return s + "\r\n";
}

std::optional<HttpReply> fetch(int port, std::string_view method, std::string_view target,
                               const std::vector<std::string>& headers) {
  HttpConn c(port);
  if (!c.send(requestText(method, target, headers))) {
    ADD_FAILURE() << "send failed";
    return std::nullopt;
  }
  return c.read(method == "HEAD");
}

std::string gunzip(std::string_view gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Each pass yields at most 16384 bytes: 40000 come out as 16384, 16384 and 7232. Truncated
    // input ends the loop with a code other than Z_STREAM_END.
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) ADD_FAILURE() << "broken gzip stream";
  return out;
}

std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tervano::testing
