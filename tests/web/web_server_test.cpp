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

// Takes a port, so that the server must look further.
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
  // The body is for GET only; HEAD keeps the type, POST gets neither.
  const auto head = fetch(port(), "HEAD", "//x");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 301);
  EXPECT_EQ(head->header("Location"), "/x");
  EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");
  const auto post = fetch(port(), "POST", "//x", {"Content-Length: 0"});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 301);
  EXPECT_FALSE(post->header("Content-Type"));
  EXPECT_EQ(post->header("Content-Length"), "0");
  EXPECT_TRUE(post->body.empty());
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
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const auto r = fetch(port(), method, "/devices?x=1", {"Content-Length: 0"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, "{\"hook\":\"devices\",\"query\":\"x=1\"}");
  }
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

  // An absolute target names the host itself, and the Host header does not count then.
  const auto absForeign =
      exchange(port(), requestFor("localhost", "GET", "http://rebound.example/robots.txt"));
  ASSERT_TRUE(absForeign);
  EXPECT_EQ(absForeign->status, 421);
  const auto absLocal = exchange(port(), requestFor(host, "GET", "http://localhost/robots.txt"));
  ASSERT_TRUE(absLocal);
  EXPECT_EQ(absLocal->status, 200);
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
    ASSERT_TRUE(c.send(requestText("OPTIONS", target)));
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
  ASSERT_TRUE(c.send("POST /devices HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000\r\n\r\n" +
                     std::string(2000, 'x')));
  const auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(c.closedByPeer());
  const auto small = fetch(server.port(), "POST", "/devices", {"Content-Length: 0"});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
}

TEST(Limits, ConnectionsBeyondTheLimitAreClosed) {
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
  HttpConn extra(server.port());
  EXPECT_TRUE(extra.closedByPeer());

  // A freed slot is used again; the server notices the close on its own schedule, so try a few times.
  open.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    HttpConn c(server.port());
    if (c.send(requestText("GET", "/robots.txt")) && !c.closedByPeer())
      served = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

TEST(Limits, SilentClientsAreDroppedButHandedOverConnectionsAreNot) {
  Limits limits;
  limits.firstRequestTimeout = std::chrono::milliseconds(200);
  testing::TestServer server(Routing::makeRoutes(std::chrono::milliseconds(800)), limits);

  HttpConn silent(server.port());
  EXPECT_TRUE(silent.closedByPeer());

  // The websocket handler answers only after the first-request time-out has long passed.
  const auto r = fetch(server.port(), "GET", "/ws");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ws hook: GET /ws");
}

}  // namespace
}  // namespace tervano::web
