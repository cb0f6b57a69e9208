// The device-list route over real loopback connections: who may read it from a script.
#include "web/server/devices_route.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/http_loopback.h"

namespace tervano::web {
namespace {

using testing::fetch;

// Each test sets only the devices route, starts a server on it and requests /devices with chosen
// Origin headers. The handler takes its JSON from a callback, so a test fixes the body and can
// look at the headers around it. A loopback origin comes back in Access-Control-Allow-Origin.
// Other askers still get status 200, and the absence of that header is what makes a browser
// withhold the reply from a script.
TEST(DevicesRoute, SharedWithPagesOnThisComputerOnly) {
  Routes routes;
  routes.devices = devicesHandler([] { return std::optional<std::string>("{\"1\":{}}"); });
  testing::TestServer server(routes);
  const std::string p = std::to_string(server.port());
  struct Case {
    std::string origin;  // empty: no Origin header
    bool shared;
  };
  // Port 5173 need not be the server's own, so the host of the origin decides and not its port.
  // Browsers send "null" for opaque origins such as sandboxed frames.
  const Case cases[] = {
      {"", false},
      {"http://rebound.example:" + p, false},
      {"http://localhost.rebound.example:" + p, false},
      {"null", false},
      {"http://localhost:" + p, true},
      {"http://127.0.0.1:" + p, true},
      {"http://[::1]:" + p, true},
      {"http://localhost:5173", true},  // the development server of the page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    std::vector<std::string> headers;
    if (!c.origin.empty()) headers.push_back("Origin: " + c.origin);
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      const auto r = fetch(server.port(), method, "/devices", headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("Content-Type"), "application/json");
      // Expected for unshared replies too: without it a cache could hand a reply made for one
      // origin to another.
      EXPECT_EQ(r->header("Vary"), "Origin");
      EXPECT_EQ(r->body, std::string_view(method) == "HEAD" ? "" : "{\"1\":{}}");
      if (c.shared)
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), c.origin);
      else
        EXPECT_FALSE(r->header("Access-Control-Allow-Origin"));
    }
  }
}

// Two Origin headers come from no page a browser made: neither is answered as the asker.
TEST(DevicesRoute, NotSharedWithARequestNamingTwoOrigins) {
  Routes routes;
  routes.devices = devicesHandler([] { return std::optional<std::string>("{}"); });
  testing::TestServer server(routes);
  const std::string local = "http://localhost:" + std::to_string(server.port());
  // The first round repeats the same local origin, so even two headers that agree are not shared.
  for (const auto& second : {local, std::string("http://rebound.example")}) {
    SCOPED_TRACE(second);
    const auto r = fetch(server.port(), "GET", "/devices", {"Origin: " + local, "Origin: " + second});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->header("Access-Control-Allow-Origin"));
  }
}

TEST(DevicesRoute, AListThatCannotBeEncodedGivesTheHeadersAndNoBody) {
  std::atomic<int> calls{0};
  Routes routes;
  routes.devices = devicesHandler([&calls]() -> std::optional<std::string> {
    ++calls;
    return std::nullopt;
  });
  testing::TestServer server(routes);
  const auto r = fetch(server.port(), "GET", "/devices", {"Origin: http://localhost:5173"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "http://localhost:5173");
  // The status stays 200, so the empty body is what tells the client that there is no list.
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_TRUE(r->body.empty());
  // One request runs the callback once; nullopt is not retried.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace tervano::web
