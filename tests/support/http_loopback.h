// Test support: a web server on a free loopback port, run on its own thread, and a raw HTTP/1.1
// client over plain sockets that shows the reply exactly as it came off the wire.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "web/server/web_server.h"

namespace tervano::testing {

// serve() with the given routes on the first free port after a free one the kernel picked.
class TestServer {
 public:
  explicit TestServer(web::Routes routes, web::Limits limits = {});
  ~TestServer();
  int port() const { return port_; }
  const std::string& addr() const { return srv_.Addr; }

 private:
  web::Server srv_;
  Chan<bool> listenResult_{0};
  std::thread thread_;
  int port_ = 0;
};

struct HttpReply {
  int status = 0;
  std::string head;  // status line and header lines, as received, without the empty line
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // The first value of the header, names compared without case; nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// One client connection. Every call fails the current test (and returns empty) on a socket error;
// reads give up after 10 s so that a broken server cannot hang the suite.
class HttpConn {
 public:
  // To 127.0.0.1, or to [::1] with ipv6.
  explicit HttpConn(int port, bool ipv6 = false);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // Writes everything; false when the peer closed or reset the connection meanwhile.
  bool send(std::string_view bytes);
  // Reads one reply. noBody: the request was HEAD, so no body follows whatever the headers say.
  std::optional<HttpReply> read(bool noBody = false);
  // True once the server has closed the connection (end of stream or reset), false if it sends data.
  bool closedByPeer();
  int fd() const { return fd_; }

 private:
  bool fill();
  int fd_ = -1;
  std::string buf_;
};

// "<method> <target> HTTP/1.1" with Host and the extra header lines ("Name: value").
std::string requestText(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers = {});

// One request on a fresh connection.
std::optional<HttpReply> fetch(int port, std::string_view method, std::string_view target,
                               const std::vector<std::string>& headers = {});

std::string gunzip(std::string_view gz);
std::string readFileBytes(const std::string& path);

}  // namespace tervano::testing
