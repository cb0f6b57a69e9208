// The history route over real loopback connections: its parameters, its answers as the page reads
// them, and the rules of the local server (the Host check, sharing with this computer's pages
// only).
#include "history/history_route.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/http_loopback.h"
#include "support/temp_dir.h"

namespace tervano::history {
namespace {

using testing::fetch;

// 2026-12-16T09:00:00+01:00
constexpr Millis kNine = 1797408000000;

// The fixture gives every test here the same small recording: one module, 4711, with two channels
// and four rows, read back through a History that the server's routes share. The expected answers
// below are worked out from these rows, so changing a row or the module's description changes
// them.
class HistoryRouteTest : public ::testing::Test {
 protected:
  // The order matters: the folder must exist before the recording is written, and the recording
  // must be there before History::Create is pointed at the folder.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The rows are picked for their edge cases: a NaN on channel 1 only, a time between two whole
    // seconds, and values such as 21.5 and -0.125 that a binary float holds exactly, so their text
    // in the answer is exact too.
    std::ofstream(tmp_.str() + "/4711_2026-12-16.csv", std::ios::binary)
        << "time,counter,Temperature [°C],Humidity [%]\r\n"
           "2026-12-16T09:00:00.000+01:00,1,21.5,45\r\n"
           "2026-12-16T09:00:01.000+01:00,2,NaN,46\r\n"
           "2026-12-16T09:00:02.500+01:00,3,-0.125,47\r\n"
           "2026-12-16T09:00:03.000+01:00,4,20,48\r\n";
    history_ = History::Create({tmp_.str(), false});
    // The CSV header gives channel names and units, but neither the module's name nor the number
    // formats; those come from this record. Names and units match the header, because a format is
    // not applied to a channel that was recorded differently.
    history_->DeviceAppeared([] {
      auto d = std::make_shared<readings::DeviceRecord>();
      d->serial = 4711;
      d->name = "SIM Thermo-Hygro";
      d->channels = {{1, "Temperature", "°C", "%0.2f"}, {2, "Humidity", "%", "%0.1f"}};
      return d;
    }());
  }

  // A null history is allowed and stands for a program started without a recording folder. With
  // files::NotFound behind it, whatever the history route does not take ends in a 404 with a known
  // body.
  web::Routes routes(std::shared_ptr<History> h) const {
    web::Routes r;
    r.history = RouteHandler(std::move(h));
    r.files = files::NotFound;
    return r;
  }

  // The range includes from and excludes to: kNine to kNine + 3000 leaves out the reading at
  // exactly 3000 ms.
  std::string ask(Millis from, Millis to, int buckets, int channel = 1) const {
    return "/history?serial=4711&channel=" + std::to_string(channel) + "&from=" + std::to_string(from) +
           "&to=" + std::to_string(to) + "&buckets=" + std::to_string(buckets);
  }

  // Declared before history_, so it is destroyed after it, and the fixture's share of the history
  // is gone before the folder object is.
  testing::TempDir tmp_{"tervano-history-route"};
  std::shared_ptr<History> history_;
};

// Bodies are compared as whole strings, which pins field order and number formatting as well as
// values. The same range gives plain readings when they fit the bucket count (three readings,
// three buckets) and buckets when they do not (two). A bucket is start, min, max, mean and count;
// its start is rounded down, so a width of 5000 / 3 ms starts the second at 1666. An unknown
// module or channel is no error but an empty list.
TEST_F(HistoryRouteTest, AnswersAsThePageReadsThem) {
  testing::TestServer server(routes(history_));
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/history/modules",
       R"({"modules":[{"serial":4711,"name":"SIM Thermo-Hygro","channels":[{"nb":1,"name":"Temperature","unit":"°C","fmt":"%0.2f"},)"
       R"({"nb":2,"name":"Humidity","unit":"%","fmt":"%0.1f"}],"first":1797408000000,"last":1797408003000}]})"},
      {ask(kNine, kNine + 3000, 3),
       R"({"serial":4711,"channel":1,"from":1797408000000,"to":1797408003000,"kind":"readings","points":)"
       R"([[1797408000000,21.5],[1797408001000,null],[1797408002500,-0.125]]})"},
      // Two buckets of 1500 ms: the reading without a value counts for nothing.
      {ask(kNine, kNine + 3000, 2),
       R"({"serial":4711,"channel":1,"from":1797408000000,"to":1797408003000,"kind":"buckets","width":1500,"points":)"
       R"([[1797408000000,21.5,21.5,21.5,1],[1797408001500,-0.125,-0.125,-0.125,1]]})"},
      // A width that is no whole number of milliseconds, and a bucket without a reading.
      {ask(kNine, kNine + 5000, 3, 2),
       R"({"serial":4711,"channel":2,"from":1797408000000,"to":1797408005000,"kind":"buckets","width":1666.6666666666667,"points":)"
       R"([[1797408000000,45,46,45.5,2],[1797408001666,47,48,47.5,2],[1797408003333,null,null,null,0]]})"},
      {ask(kNine, kNine + 3000, 3, 9),
       R"({"serial":4711,"channel":9,"from":1797408000000,"to":1797408003000,"kind":"readings","points":[]})"},
      {"/history?serial=1&channel=1&from=-5&to=5&buckets=1",
       R"({"serial":1,"channel":1,"from":-5,"to":5,"kind":"readings","points":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = fetch(server.port(), "GET", c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, c.body);
  }
}

// One reason is given per refusal, the first in the order serial, channel, from, to, buckets: an
// empty query lacks all five but names serial. A repeated parameter is refused even with the same
// value. Values are checked after unescaping, so %34711 is 4711 and accepted, while %2B1 is +1 and
// refused.
TEST_F(HistoryRouteTest, BadParametersAreRefusedWithTheReason) {
  testing::TestServer server(routes(history_));
  // The range of one millisecond in 1970 holds no reading, so an accepted query is answered with
  // an empty list.
  const std::string ok = "serial=4711&channel=1&from=1&to=2&buckets=10";
  const struct {
    std::string query;
    std::string reason;  // empty: accepted
  } cases[] = {
      {ok, ""},
      {ok + "&_=1765872000000&serial_x=1", ""},  // others are ignored
      {"buckets=10&to=2&from=1&channel=1&serial=4711", ""},
      {"serial=%34711&channel=1&from=1&to=2&buckets=10", ""},
      {"serial=4294967295&channel=255&from=-9223372036854775807&to=9223372036854775807&buckets=20000", ""},
      {"", "serial is missing"},
      {"channel=1&from=1&to=2&buckets=10", "serial is missing"},
      {"serial=4711&from=1&to=2&buckets=10", "channel is missing"},
      {"serial=4711&channel=1&to=2&buckets=10", "from is missing"},
      {"serial=4711&channel=1&from=1&buckets=10", "to is missing"},
      {"serial=4711&channel=1&from=1&to=2", "buckets is missing"},
      {ok + "&serial=4712", "serial is given more than once"},
      {ok + "&from=1", "from is given more than once"},
      {"serial=4294967296&channel=1&from=1&to=2&buckets=10",
       "serial must be a decimal number from 0 to 4294967295"},
      {"serial=-1&channel=1&from=1&to=2&buckets=10", "serial must be a decimal number from 0 to 4294967295"},
      {"serial=0x12&channel=1&from=1&to=2&buckets=10",
       "serial must be a decimal number from 0 to 4294967295"},
      {"serial=&channel=1&from=1&to=2&buckets=10", "serial must be a decimal number from 0 to 4294967295"},
      {"serial=4711&channel=0&from=1&to=2&buckets=10", "channel must be a number from 1 to 255"},
      {"serial=4711&channel=256&from=1&to=2&buckets=10", "channel must be a number from 1 to 255"},
      {"serial=4711&channel=1&from=1.5&to=2&buckets=10",
       "from must be a time in milliseconds since 1970, a whole number"},
      {"serial=4711&channel=1&from=%2B1&to=2&buckets=10",
       "from must be a time in milliseconds since 1970, a whole number"},
      {"serial=4711&channel=1&from=1&to=9223372036854775808&buckets=10",
       "to must be a time in milliseconds since 1970, a whole number"},
      {"serial=4711&channel=1&from=1&to=2&buckets=0", "buckets must be a number from 1 to 20000"},
      {"serial=4711&channel=1&from=1&to=2&buckets=20001", "buckets must be a number from 1 to 20000"},
      {"serial=4711&channel=1&from=2&to=2&buckets=10", "from must be before to"},
      {"serial=4711&channel=1&from=3&to=2&buckets=10", "from must be before to"},
      {"serial=4711&channel=1&from=1&to=2&buckets=1%", "the query has a broken %-escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The origin is a page on another port of this computer, so the sharing header can be checked
    // on refusals too.
    const auto r = fetch(server.port(), "GET", "/history?" + c.query, {"Origin: http://localhost:5173"});
    ASSERT_TRUE(r);
    if (c.reason.empty()) {
      EXPECT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(r->header("Content-Type"), "application/json");
      continue;
    }
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    // Keeps a browser from guessing another content type for the plain text.
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->body, c.reason);
    // The page may read why.
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "http://localhost:5173");
  }
}

// A foreign Origin is still answered with 200, but without the sharing header, so the browser
// withholds the answer from that page. A foreign Host is refused outright with 421, and a name
// that merely begins with localhost counts as foreign.
TEST_F(HistoryRouteTest, TheRulesOfTheLocalServer) {
  testing::TestServer server(routes(history_));
  const std::string p = std::to_string(server.port());
  // For a status other than 200, shared is not looked at.
  struct Case {
    std::vector<std::string> headers;
    int status;
    bool shared;
  };
  const Case cases[] = {
      {{}, 200, false},
      {{"Origin: http://localhost:" + p}, 200, true},
      {{"Origin: http://127.0.0.1:" + p}, 200, true},
      {{"Origin: http://[::1]:" + p}, 200, true},
      {{"Origin: http://localhost:5173"}, 200, true},
      {{"Origin: http://rebound.example:" + p}, 200, false},
      {{"Origin: null"}, 200, false},
      // A web site that had its name resolve to 127.0.0.1: refused before any route.
      {{"Host: rebound.example:" + p}, 421, false},
      {{"Host: localhost.rebound.example"}, 421, false},
  };
  for (const std::string& target : {std::string("/history/modules"), ask(kNine, kNine + 3000, 3)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(target + " " + (c.headers.empty() ? "" : c.headers[0]));
      std::string request;
      // A Host case is written out by hand, so that its Host line is the only one in the request.
      if (!c.headers.empty() && c.headers[0].rfind("Host:", 0) == 0) {
        request = "GET " + target + " HTTP/1.1\r\n" + c.headers[0] + "\r\nConnection: close\r\n\r\n";
      } else {
        request = testing::requestText("GET", target, c.headers);
      }
      testing::HttpConn conn(server.port());
      ASSERT_TRUE(conn.send(request));
      const auto r = conn.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      if (c.status != 200) continue;
      // Expected even without an Origin or without sharing; otherwise a cache could hand an answer
      // stored for one origin to another.
      EXPECT_EQ(r->header("Vary"), "Origin");
      // The server must repeat the exact origin; substr(8) cuts off "Origin: ", which is eight
      // characters.
      if (c.shared)
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), c.headers[0].substr(8));
      else
        EXPECT_FALSE(r->header("Access-Control-Allow-Origin"));
    }
  }
  // Only the two paths exactly: anything else belongs to the files.
  for (const char* other : {"/history/", "/history/modules/", "/history/x", "/historyx"}) {
    const auto r = fetch(server.port(), "GET", other);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << other;
    // The body shows that the files handler answered, not the history route, whose own 404 has
    // another text.
    EXPECT_EQ(r->body, "404 page not found\n") << other;
  }
}

TEST_F(HistoryRouteTest, WithoutARecordingFolderBothPathsSayWhatIsMissing) {
  testing::TestServer server(routes(nullptr));
  // The bare /history has no parameters at all, yet gets the same 404 and not a 400: the missing
  // folder is reported before the query is checked.
  for (const std::string& target :
       {std::string("/history/modules"), ask(kNine, kNine + 3000, 3), std::string("/history")}) {
    SCOPED_TRACE(target);
    const auto r = fetch(server.port(), "GET", target, {"Origin: http://localhost:5173"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, "history needs --record DIR");
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "http://localhost:5173");
  }
  // The router without a history handler at all (a program that sets none) says not found.
  web::Routes none;
  none.files = files::NotFound;
  testing::TestServer bare(none);
  const auto r = fetch(bare.port(), "GET", "/history/modules");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

}  // namespace
}  // namespace tervano::history
