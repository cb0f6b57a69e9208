// The web server over real loopback connections: port search, redirects, routes, limits.
#include "web/server/web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "support/http_loopback.h"
#include "support/listening_socket.h"
#include "support/recording_sink.h"
#include "web/files/serve_http.h"

namespace tervano::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

using testing::fetch;
using testing::HttpConn;
using testing::requestText;

// Takes a port on 127.0.0.1, so that the server must look further.
using Occupier = testing::ListeningSocket;

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

TEST(PortSearch, SkipsATakenPortAndLogsEveryTry) {
  testing::RecordingSink logs(log::Level::Debug);
  Occupier taken(0);
  ASSERT_NE(taken.port(), 0);
  Server srv;
  srv.FirstPort = taken.port();
  srv.LastPort = std::min(taken.port() + 50, 65535);
  Chan<bool> listenResult(0);
  std::thread t([&] { serve(srv, listenResult); });
  const auto ok = listenResult.recvFor(std::chrono::seconds(10));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  const int port = portOf(srv.Addr);
  EXPECT_GT(port, taken.port());
  EXPECT_EQ(srv.Addr, "localhost:" + std::to_string(port));
  // The address it reported is where it serves.
  const auto r = fetch(port, "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);  // no files route in this server
  srv.stop();
  t.join();
  for (int p = taken.port(); p <= port; ++p)
    EXPECT_EQ(logs.countExact("try localhost:" + std::to_string(p), log::Level::Debug), 1) << p << "\n"
                                                                                           << logs.text();
  EXPECT_EQ(logs.count("try localhost:" + std::to_string(port + 1)), 0);
}

TEST(PortSearch, GivesFalseWhenEveryPortIsTaken) {
  Occupier first(0);
  ASSERT_NE(first.port(), 0);
  // The next port is taken by us, or by someone else already: either way it is not free.
  Occupier second(first.port() + 1);
  Server srv;
  srv.FirstPort = first.port();
  srv.LastPort = first.port() + 1;
  Chan<bool> listenResult(0);
  std::thread t([&] { serve(srv, listenResult); });
  const auto ok = listenResult.recvFor(std::chrono::seconds(10));
  t.join();
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
  EXPECT_EQ(srv.Addr, "localhost:" + std::to_string(first.port() + 1));
}

// A socket on [::1] alone; ok() is false where the system has no IPv6 loopback address.
class Ipv6Occupier {
 public:
  explicit Ipv6Occupier(int port) : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Ipv6Occupier() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Both loopback addresses are the page's: a port where [::1] is taken is no free port, and while the
// server runs nobody else can take [::1] under its port.
TEST(PortSearch, APortCountsAsFreeOnlyWhenBothLoopbackAddressesAre) {
  Occupier probe(0);
  ASSERT_NE(probe.port(), 0);
  const int first = probe.port() + 1;  // probably free on both; the server checks anyway
  Ipv6Occupier taken(first);
  if (!taken.ok()) GTEST_SKIP() << "no IPv6 loopback address here";
  Server srv;
  srv.FirstPort = first;
  srv.LastPort = std::min(first + 50, 65535);
  Chan<bool> listenResult(0);
  std::thread t([&] { serve(srv, listenResult); });
  const auto ok = listenResult.recvFor(std::chrono::seconds(10));
  ASSERT_TRUE(ok && *ok);
  const int port = portOf(srv.Addr);
  EXPECT_GT(port, first);
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "[::1]" : "127.0.0.1");
    HttpConn c(port, ipv6);
    ASSERT_TRUE(c.send(requestText("GET", "/")));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  EXPECT_FALSE(Ipv6Occupier(port).ok());
  EXPECT_FALSE(Occupier(port).ok());
  srv.stop();
  t.join();
}

// Routes whose handlers say who answered.
class Routing : public ::testing::Test {
 public:
  static Routes makeRoutes(std::chrono::milliseconds wsDelay = {}) {
    Routes routes;
    routes.devices = [](Response& w, const Request& r) {
      w.set(http::field::content_type, "application/json");
      w.body().assign("{\"hook\":\"devices\",\"query\":\"" + r.rawQuery + "\"}");
    };
    routes.files = [](Response& w, const Request& r) {
      {
        std::lock_guard lk(mu_);
        filesPaths_.push_back(r.path);
      }
      files::ServeHTTP(w, r);
    };
    routes.ws = [wsDelay](beast::tcp_stream&& s, http::request<http::string_body>&& req) {
      auto stream = std::make_shared<beast::tcp_stream>(std::move(s));
      auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
      res->set(http::field::content_type, "text/plain");
      res->body() = "ws hook: " + std::string(req.method_string()) + " " + std::string(req.target());
      res->keep_alive(false);
      res->prepare_payload();
      auto timer = std::make_shared<net::steady_timer>(stream->get_executor(), wsDelay);
      timer->async_wait([stream, res, timer](beast::error_code) {
        http::async_write(*stream, *res, [stream, res](beast::error_code, std::size_t) {
          beast::error_code ignored;
          stream->socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
        });
      });
    };
    return routes;
  }

 protected:
  static void SetUpTestSuite() { server_ = new testing::TestServer(makeRoutes()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port(); }
  static std::string lastFilesPath() {
    std::lock_guard lk(mu_);
    return filesPaths_.empty() ? "" : filesPaths_.back();
  }
  static std::size_t filesCalls() {
    std::lock_guard lk(mu_);
    return filesPaths_.size();
  }

  static testing::TestServer* server_;
  static std::mutex mu_;
  static std::vector<std::string> filesPaths_;
};
testing::TestServer* Routing::server_ = nullptr;
std::mutex Routing::mu_;
std::vector<std::string> Routing::filesPaths_;

TEST_F(Routing, UncleanPathsAreRedirectedToTheirCleanForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"/static/../index.html", "/index.html"},
      {"//a//b/", "/a/b/"},
      {"/a/./b?x=1&y=%20", "/a/b?x=1&y=%20"},
      {"/a//b?", "/a/b"},
      {"/x/%2e%2e/devices", "/devices"},
      {"/a/../b%3Fc", "/b%3Fc"},
      {"/a/../b%20c/", "/b%20c/"},
      {"/..", "/"},
      {"http://localhost", "/"},
      {"http://localhost/ws/../live?v=2", "/live?v=2"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    const auto r = fetch(port(), "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->header("Location"), location);
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    std::string href = location;
    for (std::size_t at = href.find('&'); at != std::string::npos; at = href.find('&', at + 1))
      href.replace(at, 1, "&amp;");
    EXPECT_EQ(r->body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
  }
  // The body is for GET only; HEAD keeps the type.
  const auto head = fetch(port(), "HEAD", "//x");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 301);
  EXPECT_EQ(head->header("Location"), "/x");
  EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");
  // Escapes in a query are passed on untouched; the HTML body escapes what it must.
  const auto amp = fetch(port(), "GET", "/./a?x=<&y='");
  ASSERT_TRUE(amp);
  EXPECT_EQ(amp->header("Location"), "/a?x=<&y='");
  EXPECT_EQ(amp->body, "<a href=\"/a?x=&lt;&amp;y=&#39;\">Moved Permanently</a>.\n\n");
}

TEST_F(Routing, LiveIsTheApplicationPage) {
  const auto root = fetch(port(), "GET", "/", {"Accept-Encoding: gzip"});
  ASSERT_TRUE(root);
  ASSERT_EQ(root->status, 200);
  for (const char* target : {"/live", "/live?tab=2"}) {
    SCOPED_TRACE(target);
    const auto live = fetch(port(), "GET", target, {"Accept-Encoding: gzip"});
    ASSERT_TRUE(live);
    EXPECT_EQ(live->status, 200);
    EXPECT_EQ(live->body, root->body);
    EXPECT_EQ(live->header("Etag"), root->header("Etag"));
    EXPECT_EQ(lastFilesPath(), "/");
  }
  for (const char* target : {"/live/", "/LIVE", "/live/x", "/lives"}) {
    SCOPED_TRACE(target);
    const auto r = fetch(port(), "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(lastFilesPath(), target);
  }
}

TEST_F(Routing, DevicesAndWsExactlyGoToTheirHandlers) {
  const auto get = fetch(port(), "GET", "/devices?x=1");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->header("Content-Type"), "application/json");
  EXPECT_EQ(get->body, "{\"hook\":\"devices\",\"query\":\"x=1\"}");
  const auto head = fetch(port(), "HEAD", "/devices");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"),
            std::to_string(std::string("{\"hook\":\"devices\",\"query\":\"\"}").size()));

  for (const char* target : {"/ws", "/ws?token=1"}) {
    SCOPED_TRACE(target);
    const auto r = fetch(port(), "GET", target, {"Upgrade: websocket", "Connection: Upgrade"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::string("ws hook: GET ") + target);
  }
  // Anything after them belongs to the files.
  for (const char* target : {"/devices/", "/ws/", "/devices/1", "/wss"}) {
    SCOPED_TRACE(target);
    const auto r = fetch(port(), "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(lastFilesPath(), target);
  }
}

// A request as a client sends it that names the host itself; no Host line when host is empty.
std::string requestFor(const std::string& host, std::string_view method, std::string_view target,
                       const std::vector<std::string>& headers = {}, std::string_view version = "HTTP/1.1") {
  std::string s = std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\n";
  if (!host.empty()) s += "Host: " + host + "\r\n";
  for (const auto& h : headers) s += h + "\r\n";
  return s + "\r\n";
}

std::optional<testing::HttpReply> exchange(int port, const std::string& request) {
  HttpConn c(port);
  if (!c.send(request)) return std::nullopt;
  return c.read();
}

const std::vector<std::string> kUpgrade = {"Upgrade: websocket", "Connection: Upgrade",
                                           "Sec-WebSocket-Version: 13",
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};

// What a web site gets once its own name resolves to 127.0.0.1: the browser sends that name as the
// Host, and for "/ws" an Origin that matches it.
TEST_F(Routing, RequestsForAnotherHostAreRefusedOnEveryRoute) {
  const std::string host = "rebound.example:" + std::to_string(port());
  std::vector<std::string> upgrade = kUpgrade;
  upgrade.push_back("Origin: http://" + host);
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"GET", "/", {}},
      {"GET", "/live", {}},
      {"GET", "/robots.txt", {"Accept-Encoding: gzip"}},
      {"GET", "/devices", {}},
      {"POST", "/devices", {"Content-Length: 0"}},
      {"GET", "/ws", upgrade},
      {"GET", "/static/../index.html", {}},  // refused before the redirect
  };
  const std::size_t filesBefore = filesCalls();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto r = exchange(port(), requestFor(host, c.method, c.target, c.headers));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 421);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, "421 Misdirected Request: this server answers requests for localhost only\n");
    EXPECT_FALSE(r->header("Location"));
  }
  EXPECT_EQ(filesCalls(), filesBefore);

  // An absolute target names a host too: every name a request carries must be ours, "/ws" included,
  // so that the Origin rule cannot be led by a Host header nobody checked.
  const std::string p = std::to_string(port());
  struct AbsoluteCase {
    std::string host;
    std::string target;
    std::vector<std::string> headers;
    int status;
  };
  std::vector<std::string> foreignUpgrade = kUpgrade;
  foreignUpgrade.push_back("Origin: http://" + host);
  const AbsoluteCase absolute[] = {
      {"localhost:" + p, "http://rebound.example/robots.txt", {}, 421},
      {host, "http://localhost:" + p + "/robots.txt", {}, 421},
      {host, "http://localhost:" + p + "/devices", {}, 421},
      {host, "http://localhost:" + p + "/ws", foreignUpgrade, 421},
      {"localhost:" + p, "http://localhost:" + p + "/robots.txt", {}, 200},
      {"127.0.0.1:" + p, "http://[::1]:" + p + "/robots.txt", {}, 200},
      {"localhost:" + p, "http://localhost:0/robots.txt", {}, 421},
  };
  for (const auto& c : absolute) {
    SCOPED_TRACE(c.host + " " + c.target);
    const auto r = exchange(port(), requestFor(c.host, "GET", c.target, c.headers));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
}

// Nothing here is meant to change anything, so nothing answers a method but GET and HEAD, on every
// route; the refusal leaves the connection in order.
TEST_F(Routing, MethodsOtherThanGetAndHeadAreNotAllowed) {
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "FOO"}) {
    for (const char* target : {"/", "/devices", "/ws", "/robots.txt", "//x"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      HttpConn c(port());
      ASSERT_TRUE(c.send(requestText(method, target, {"Content-Length: 2"}) + "ab"));
      const auto r = c.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 405);
      EXPECT_EQ(r->header("Allow"), "GET, HEAD");
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r->body, "405 Method Not Allowed\n");
      ASSERT_TRUE(c.send(requestText("HEAD", "/robots.txt")));
      const auto next = c.read(true);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    }
  }
}

// Whatever answers, the reply is not to be sniffed for another type.
TEST_F(Routing, EveryReplyForbidsTypeSniffing) {
  for (const char* target : {"/", "/robots.txt", "/devices", "/nothing", "//x", "/%zz"}) {
    SCOPED_TRACE(target);
    const auto r = fetch(port(), "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r->header("Server"));
  }
  const auto foreign = exchange(port(), requestFor("rebound.example", "GET", "/"));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->header("X-Content-Type-Options"), "nosniff");
}

TEST_F(Routing, LoopbackHostsAreServed) {
  const std::string p = std::to_string(port());
  for (const std::string& host : {"localhost:" + p, "127.0.0.1:" + p, "[::1]:" + p, std::string("localhost"),
                                  "LOCALHOST:" + p, std::string("127.0.0.2:1234")}) {
    SCOPED_TRACE(host);
    const auto page = exchange(port(), requestFor(host, "GET", "/robots.txt"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const auto ws = exchange(port(), requestFor(host, "GET", "/ws", kUpgrade));
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->body, "ws hook: GET /ws");
  }
}

TEST_F(Routing, Http11NeedsExactlyOneHost) {
  const auto none = exchange(port(), requestFor("", "GET", "/robots.txt"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400);
  const auto two = exchange(port(), requestFor("localhost", "GET", "/robots.txt", {"Host: localhost"}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 400);
  // HTTP/1.0 may leave it out, but a name it gives is checked all the same.
  const auto old = exchange(port(), requestFor("", "GET", "/robots.txt", {}, "HTTP/1.0"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 200);
  const auto oldForeign =
      exchange(port(), requestFor("rebound.example", "GET", "/robots.txt", {}, "HTTP/1.0"));
  ASSERT_TRUE(oldForeign);
  EXPECT_EQ(oldForeign->status, 421);
}

TEST_F(Routing, TargetsThatAreNoUrlPathAreBadRequests) {
  for (const char* target : {"*", "abc", "/%zz", "/a%2"}) {
    SCOPED_TRACE(target);
    HttpConn c(port());
    ASSERT_TRUE(c.send(requestText("GET", target)));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(Routing, ConnectionsAreKeptAliveUnlessAskedOtherwise) {
  HttpConn c(port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(requestText("GET", "/robots.txt")));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->header("Connection"));
  }
  ASSERT_TRUE(c.send(requestText("GET", "/robots.txt", {"Connection: close"})));
  const auto last = c.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());

  HttpConn old(port());
  ASSERT_TRUE(old.send("GET /robots.txt HTTP/1.0\r\n\r\n"));
  const auto r10 = old.read();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->status, 200);
  EXPECT_TRUE(old.closedByPeer());
}

TEST(Limits, OversizedHeadersAreRefused) {
  Limits limits;
  limits.headerLimit = 4096;
  testing::TestServer server(Routing::makeRoutes(), limits);

  HttpConn c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(6000, 'a') + "\r\n\r\n"));
  const auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());

  // A header that never ends: the server stops reading it long before the client stops sending.
  HttpConn endless(server.port());
  const std::string chunk(64 * 1024, 'b');
  ASSERT_TRUE(endless.send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Endless: "));
  std::size_t sent = 0;
  while (sent < 256u * 1024 * 1024 && endless.send(chunk)) sent += chunk.size();
  EXPECT_LT(sent, 256u * 1024 * 1024);

  // The server itself carries on.
  const auto after = fetch(server.port(), "GET", "/robots.txt");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(Limits, OversizedBodiesAreRefused) {
  Limits limits;
  limits.bodyLimit = 1000;
  testing::TestServer server(Routing::makeRoutes(), limits);
  HttpConn c(server.port());
  ASSERT_TRUE(c.send("GET /devices HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000\r\n\r\n" +
                     std::string(2000, 'x')));
  const auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(c.closedByPeer());
  const auto fine = fetch(server.port(), "GET", "/devices", {"Content-Length: 0"});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
}

// A full table turns no newcomer away: the connection idle longest makes room, the others stay.
TEST(Limits, AFullTableMakesRoomByClosingTheConnectionIdleLongest) {
  testing::RecordingSink logs(log::Level::Debug);
  Limits limits;
  limits.maxConnections = 3;
  testing::TestServer server(Routing::makeRoutes(), limits);
  std::vector<std::unique_ptr<HttpConn>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<HttpConn>(server.port()));
    // A full exchange makes sure the server has taken this one before the next arrives.
    ASSERT_TRUE(open.back()->send(requestText("GET", "/robots.txt")));
    ASSERT_TRUE(open.back()->read());
  }
  // The first one was used again last: the second is idle longest now.
  ASSERT_TRUE(open[0]->send(requestText("GET", "/robots.txt")));
  ASSERT_TRUE(open[0]->read());

  HttpConn newcomer(server.port());
  ASSERT_TRUE(newcomer.send(requestText("GET", "/robots.txt")));
  const auto served = newcomer.read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(open[1]->closedByPeer());
  for (const int kept : {0, 2}) {
    SCOPED_TRACE(kept);
    ASSERT_TRUE(open[kept]->send(requestText("GET", "/robots.txt")));
    const auto r = open[kept]->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(logs.count("connections full: closed the one idle longest", log::Level::Debug), 1) << logs.text();
}

TEST(Limits, SilentClientsAreDroppedButHandedOverConnectionsAreNot) {
  Limits limits;
  limits.idleTimeout = std::chrono::milliseconds(200);
  testing::TestServer server(Routing::makeRoutes(std::chrono::milliseconds(800)), limits);

  HttpConn silent(server.port());
  EXPECT_TRUE(silent.closedByPeer());

  // A kept-alive connection gets the same time for its next request.
  HttpConn kept(server.port());
  ASSERT_TRUE(kept.send(requestText("GET", "/robots.txt")));
  ASSERT_TRUE(kept.read());
  EXPECT_TRUE(kept.closedByPeer());

  // The websocket handler answers only after the idle time has long passed.
  const auto r = fetch(server.port(), "GET", "/ws");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ws hook: GET /ws");
}

// A header dribbled line by line, each well within the idle time: the request as a whole has a
// time limit of its own.
TEST(Limits, ARequestMustBeCompleteWithinTheRequestTime) {
  Limits limits;
  limits.idleTimeout = std::chrono::seconds(30);
  limits.requestTimeout = std::chrono::milliseconds(300);
  testing::TestServer server(Routing::makeRoutes(), limits);
  HttpConn slow(server.port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: localhost\r\n"));
  bool cut = false;
  // Far more lines than the request time allows for; the server ends it long before.
  for (int i = 0; i < 400 && !cut; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cut = !slow.send("X-Line-" + std::to_string(i) + ": a\r\n");
  }
  EXPECT_TRUE(cut || slow.closedByPeer());
}

// A client that sends request after request and reads none of the replies: the reply stops moving,
// and the connection is dropped instead of holding its place and its buffers for good.
TEST(Limits, AClientThatDoesNotReadIsDropped) {
  Limits limits;
  limits.writeTimeout = std::chrono::milliseconds(300);
  limits.sendBuffer = 16 * 1024;
  Routes routes = Routing::makeRoutes();
  routes.files = [](Response& w, const Request&) { w.body().assign(std::string(8 << 20, 'x')); };
  testing::TestServer server(routes, limits);

  HttpConn c(server.port());
  const int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string request = requestText("GET", "/big");
  bool reset = false;
  // Requests pile up unread on the server's side, so its close shows here as a reset.
  for (int i = 0; i < 600 && !reset; ++i) {
    const ssize_t n = ::send(c.fd(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) reset = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reset);
}

}  // namespace
}  // namespace tervano::web
