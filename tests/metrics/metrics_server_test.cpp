/*
 * Runs the metrics server on real sockets and checks what a scraper sees: status, headers, body,
 * closing, the connection limit and the errors when listening fails. Served starts a server on a
 * port the system picks, with a render callback that numbers its expositions, so a body tells
 * which render produced it. The tests take the port from the server's own address and talk to it
 * over raw HTTP connections. The last test only listens and never starts serving.
 */
#include "exports/metrics/metrics_server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "exports/metrics/exposition_text.h"
#include "support/http_loopback.h"
#include "support/listening_socket.h"

namespace tervano::metrics {
namespace {

// Takes what follows the last colon, so an IPv6 address such as [::1]:9100 also gives 9100.
int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

struct Served {
  std::atomic<int> renders{0};
  // Declared after renders, so it is destroyed first, while the counter its callback uses still
  // exists.
  std::unique_ptr<MetricsServer> server;
  explicit Served(const std::string& host = "127.0.0.1", MetricsServer::Limits limits = {}) {
    // The callback captures this, so a Served must stay where it was built for as long as the
    // server runs.
    auto s = MetricsServer::Listen(
        host, "0", [this] { return "tervano_x " + std::to_string(++renders) + "\n"; }, limits);
    EXPECT_TRUE(s) << s.error().msg;
    if (s) server = std::move(*s);
    if (server) server->Start();
  }
  int port() const { return portOf(server->LocalAddress()); }
};

TEST(MetricsServer, AnswersMetricsAndOnlyMetricsOnAConnectionKeptAlive) {
  Served s;
  ASSERT_TRUE(s.server);
  EXPECT_TRUE(s.server->Loopback());
  ::tervano::testing::HttpConn c(s.port());
  struct Case {
    const char* request;
    int status;
    const char* body;  // nullptr: not checked
    bool head;
  };
  // The rows share one connection and one render counter, so their order matters: HEAD takes
  // number 3, and the last GET therefore expects 4.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, "tervano_x 1\n", false},
      {"GET /metrics?name[]=x HTTP/1.1\r\nHost: x\r\n\r\n", 200, "tervano_x 2\n", false},
      {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", true},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr, false},
      {"GET /metrics/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr, false},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", 405, nullptr, false},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, "tervano_x 4\n", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    ASSERT_TRUE(c.send(k.request));
    // A HEAD reply announces a length but carries no body, so the reader is told not to expect
    // one.
    const auto reply = c.read(k.head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, k.status);
    if (k.body) {
      EXPECT_EQ(reply->body, k.body);
    }
    if (k.status == 200) {
      EXPECT_EQ(reply->header("Content-Type"), std::string(kContentType));
    }
    if (k.status == 405) {
      EXPECT_EQ(reply->header("Allow"), "GET, HEAD");
    }
  }
  // HEAD made an exposition too (its length is in the headers); the refused ones made none.
  EXPECT_EQ(s.renders.load(), 4);
}

TEST(MetricsServer, ClosesWhenTheScraperAsksAndRefusesConnectionsBeyondTheLimit) {
  MetricsServer::Limits limits;
  limits.maxConnections = 2;
  Served s("127.0.0.1", limits);
  ASSERT_TRUE(s.server);
  {
    ::tervano::testing::HttpConn c(s.port());
    ASSERT_TRUE(c.send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(c.read());
    EXPECT_TRUE(c.closedByPeer());
  }
  ::tervano::testing::HttpConn a(s.port()), b(s.port());
  // Both connections get a full reply before the third is opened, so the server has surely
  // accepted both and the limit of 2 is reached.
  ASSERT_TRUE(a.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(a.read());
  ASSERT_TRUE(b.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.read());
  ::tervano::testing::HttpConn third(s.port());
  EXPECT_TRUE(third.closedByPeer());
}

TEST(MetricsServer, SaysWhyItCannotListenAndWhetherOthersCanReachIt) {
  ::tervano::testing::ListeningSocket taken;
  ASSERT_TRUE(taken.ok());
  struct Case {
    std::string host, port;
    const char* failure;  // nullptr: listens
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", std::to_string(taken.port()), "Address already in use", false},
      {"no-such-host.invalid", "0", "cannot serve metrics on no-such-host.invalid:0", false},
      {"localhost", "0", nullptr, true},
      {"::1", "0", nullptr, true},
      {"0.0.0.0", "0", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + c.port);
    // Listening alone is enough here, since the address is bound and known before Start.
    auto s = MetricsServer::Listen(c.host, c.port, [] { return std::string(); });
    if (c.failure) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().msg.find(c.failure), std::string::npos) << s.error().msg;
      EXPECT_NE(s.error().msg.find(c.host), std::string::npos) << s.error().msg;
    } else {
      ASSERT_TRUE(s) << s.error().msg;
      EXPECT_EQ((*s)->Loopback(), c.loopback) << (*s)->LocalAddress();
    }
  }
}

}  // namespace
}  // namespace tervano::metrics
