/*
 * Runs ProbePage against four local ports and checks both the outcome and the wording of a
 * failure. One server answers for two paths, one socket accepts connections and stays silent, and
 * one port has just been given up. A single table drives all four, so every failure must also name
 * the port it concerns.
 */
#include "service/page_probe.h"

#include <gtest/gtest.h>

#include "support/http_loopback.h"
#include "support/listening_socket.h"

namespace tervano::service {
namespace {

using namespace std::chrono_literals;

// The program's own web server with a page at "/" and nothing else.
web::Routes pageRoutes() {
  web::Routes r;
  // Inside the lambda r is the request and hides the routes being built outside.
  r.files = [](files::Response& w, const files::Request& r) {
    if (r.path != "/") return files::NotFound(w, r);
    w.body().assign(std::string(20000, 'p'));
  };
  r.devices = r.files;
  return r;
}

TEST(PageProbe, SucceedsOnlyForAPageThatIsServed) {
  testing::TestServer server(pageRoutes());
  testing::ListeningSocket silent;  // takes connections and never answers
  ASSERT_TRUE(silent.ok());
  // The socket closes when the lambda returns; only its number is kept, so nothing listens there.
  const int closed = [] {
    testing::ListeningSocket s;
    return s.port();
  }();
  struct Case {
    const char* what;
    int port;
    std::string path;
    const char* failure;  // nullptr: success
  };
  const Case cases[] = {
      {"the page", server.port(), "/", nullptr},
      {"a missing page", server.port(), "/nothing", "answered \"HTTP/1.1 404 Not Found\""},
      {"a silent server", silent.port(), "/", "in time"},
      {"no server", closed, "/", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto err = ProbePage(c.port, "localhost:" + std::to_string(c.port), c.path, 500ms);
    if (!c.failure) {
      EXPECT_FALSE(err) << err->msg;
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err->msg.find(c.failure), std::string::npos) << err->msg;
      EXPECT_NE(err->msg.find(std::to_string(c.port)), std::string::npos) << err->msg;
    }
  }
}

}  // namespace
}  // namespace tervano::service
