// The hub end to end: real websocket clients on loopback against connections handed over the way the
// web server hands "/ws" requests over.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "support/recording_sink.h"
#include "support/wait.h"
#include "support/ws_loopback.h"
#include "web/wshandler/wshandler.h"

namespace tervano::wshandler {
namespace {

using namespace testing;

// The websocket standard's status for a policy violation. Two different closes in these tests
// carry it, one for an unexpected data message and one for a browser that can't keep up, so the
// tests also compare the reason text to tell them apart.
constexpr std::uint16_t kPolicyViolation = 1008;

// Gives each test a fresh hub with a running server in front of it. Tests set the hub's callback
// and limits before the first client connects, because server threads use them from then on. What
// the hub did is then judged from three sides: what the clients read, the subscriber count and the
// recorded log lines.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { server = std::make_unique<HubServer>(hub); }
  // Stops the server while the hub and the log still exist, since its threads work with both.
  void TearDown() override { server.reset(); }

  // Polls, because a client's handshake can finish before the server thread has entered the
  // subscriber, and a closed client is likewise removed a little later. The count must equal n
  // exactly at some poll. Running out of time gives false, so callers wrap it in ASSERT_TRUE or
  // EXPECT_TRUE.
  bool subscribersReach(std::size_t n, std::chrono::seconds limit = 10s) {
    return waitFor([&] { return hub.subscriberCount() == n; }, limit);
  }

  RecordingSink log{log::Level::Warning};  // declared first: outlives the server's threads
  WsHandler hub;
  // Kept behind a pointer so that SetUp and TearDown decide when it starts and stops.
  std::unique_ptr<HubServer> server;
};

TEST_F(HubTest, GreetingComesFirstThenEveryBroadcastInOrder) {
  hub.OnNewSubscriber = [this](std::shared_ptr<Subscriber> s, const WsHandler::JoinFunc& join) {
    // The greeting goes to this one subscriber before it joins, so it is already queued when the
    // first broadcast can reach it.
    hub.PublishTo(s, makeMessage("version"));
    hub.PublishTo(s, makeMessage("devices"));
    // From here on broadcasts reach the subscriber. Joining before the two PublishTo calls would
    // let a concurrent Publish slip in ahead of "version".
    join();
  };
  WsClient a(server->port()), b(server->port());
  std::string m;
  for (WsClient* c : {&a, &b}) {
    ASSERT_FALSE(c->connect());
    ASSERT_FALSE(c->read(m));
    EXPECT_EQ(m, "version");
    ASSERT_FALSE(c->read(m));
    EXPECT_EQ(m, "devices");
  }
  ASSERT_EQ(hub.subscriberCount(), 2u);

  // Five messages stay below the queue capacity of ten, so the burst can't close a client even
  // though neither reads until the loop is over.
  for (int i = 0; i < 5; ++i) hub.Publish(makeMessage("rt-" + std::to_string(i)));
  for (WsClient* c : {&a, &b}) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE(c->read(m));
      EXPECT_EQ(m, "rt-" + std::to_string(i));
    }
  }
  EXPECT_TRUE(log.lines().empty());
}

// The parameter picks the frame type: false sends text, true sends binary. The hub must refuse
// both alike.
class DataMessageTest : public HubTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DataMessageTest, ClosesWithUnexpectedDataMessage) {
  WsClient c(server->port());
  ASSERT_FALSE(c.connect());
  // Without this wait, the later check for zero subscribers could pass simply because the client
  // had not been entered yet.
  ASSERT_TRUE(subscribersReach(1));
  ASSERT_FALSE(c.write("hello", /*binary=*/GetParam()));

  std::string m;
  // The read reports closed once the close frame has arrived, and only then does closeReason()
  // hold the server's code and text.
  EXPECT_EQ(c.read(m), websocket::error::closed);
  EXPECT_EQ(c.closeReason().code, kPolicyViolation);
  EXPECT_EQ(c.closeReason().reason, "unexpected data message");
  EXPECT_TRUE(subscribersReach(0));
  EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(TextAndBinary, DataMessageTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "binary" : "text"; });

// The parameter is the status code the client closes with.
class BrowserCloseTest : public HubTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(BrowserCloseTest, IsEchoedRemovesTheSubscriberAndLogsNothing) {
  WsClient c(server->port());
  ASSERT_FALSE(c.connect());
  ASSERT_TRUE(subscribersReach(1));
  ASSERT_FALSE(c.close(static_cast<websocket::close_code>(GetParam()), "bye"));
  // After the closing handshake this is the code the server sent back, so equality shows the echo.
  EXPECT_EQ(c.closeReason().code, GetParam());
  EXPECT_TRUE(subscribersReach(0));
  EXPECT_TRUE(log.lines().empty());
}

// Normal closure, going away, and one code from the range the standard leaves to applications.
INSTANTIATE_TEST_SUITE_P(Statuses, BrowserCloseTest, ::testing::Values(1000, 1001, 4000));

TEST_F(HubTest, SlowBrowserIsClosedWhileTheOthersGetEveryMessage) {
  // The callback runs on server threads while the test thread reads subs, so both sides take this
  // lock.
  std::mutex mu;
  std::vector<std::shared_ptr<Subscriber>> subs;
  hub.OnNewSubscriber = [&](std::shared_ptr<Subscriber> s, const WsHandler::JoinFunc& join) {
    join();
    std::lock_guard lk(mu);
    subs.push_back(std::move(s));
  };
  // A tiny receive window that nobody drains: the server's writes stall once its send buffer is full.
  WsClientOptions tinyWindow;
  // A small receive buffer makes the client's side fill early, so fewer messages are needed before
  // the server's writes stall.
  tinyWindow.receiveBuffer = 4096;
  WsClient slow(server->port(), tinyWindow);
  ASSERT_FALSE(slow.connect());
  // The callback runs just after the subscriber joined the set: wait for it, not for the count.
  std::shared_ptr<Subscriber> slowSub;
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(mu);
    // The front entry is the slow client's because no other client has connected yet. The fast
    // ones must therefore be created after this wait.
    if (!subs.empty()) slowSub = subs.front();
    return slowSub != nullptr;
  }));

  WsClient fast[2] = {WsClient(server->port()), WsClient(server->port())};
  struct Received {
    std::atomic<int> count{0};
    // Written only by the reader thread and compared after that thread is joined, so it needs no
    // lock. The count is atomic because publishOne polls it while the readers run.
    std::vector<std::string> heads;
  } received[2];
  for (auto& c : fast) ASSERT_FALSE(c.connect());
  ASSERT_TRUE(subscribersReach(3));
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&c = fast[i], &r = received[i]] {
      // Ends on "end" or on a failed read. The time limit keeps a lost message from hanging the
      // join further down.
      for (std::string m; !c.read(m, 30s) && m != "end";) {
        // Keeps the number and discards the padding: "7:xxx..." is stored as "7".
        r.heads.push_back(m.substr(0, m.find(':')));
        ++r.count;
      }
    });
  }

  // 256 KiB a message fills the socket buffers after a modest number of messages.
  const std::string padding(256 * 1024, 'x');
  int published = 0;
  // Paced by the readers, so only the slow browser ever has messages waiting.
  auto publishOne = [&] {
    hub.Publish(makeMessage(std::to_string(published) + ":" + padding));
    ++published;
    // Waits until both fast clients have read the message, which keeps their queues from filling
    // up along with the slow one's.
    return waitFor([&] { return received[0].count == published && received[1].count == published; });
  };
  while (slowSub->msgs.size() < kSubscriberQueueCapacity && published < 400) ASSERT_TRUE(publishOne());
  ASSERT_EQ(slowSub->msgs.size(), kSubscriberQueueCapacity);
  ASSERT_TRUE(publishOne());  // the eleventh waiting message: the slow browser is closed
  // Releases the readers. It is not counted in published, and the readers don't count it either.
  hub.Publish(makeMessage("end"));
  for (auto& t : readers) t.join();

  for (auto& r : received) {
    // Must hold before the loop below, which indexes heads up to published.
    ASSERT_EQ(r.count, published);
    for (int i = 0; i < published; ++i) EXPECT_EQ(r.heads[i], std::to_string(i));
  }
  // Reading again, the slow browser gets what was already on its way, then the close frame.
  int slowGot = 0;
  std::string m;
  beast::error_code ec;
  while (!(ec = slow.read(m))) ++slowGot;
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(slow.closeReason().code, kPolicyViolation);
  EXPECT_EQ(slow.closeReason().reason, "connection too slow to keep up with messages");
  // At least the message that found the queue full never reached the slow client, so it must have
  // fewer than were published.
  EXPECT_LT(slowGot, published);
  EXPECT_TRUE(subscribersReach(2));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(HubTest, StalledReaderIsDroppedAfterTheWriteTimeoutWithOneErrorLine) {
  RawWsClient stalled(server->port(), /*receiveBuffer=*/4096);
  std::string reply = stalled.upgrade(server->host());
  // rfind with position 0 tests for a prefix: it returns 0 only if the reply starts with this
  // text.
  ASSERT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u) << reply;
  ASSERT_TRUE(subscribersReach(1));

  // Never read again: far more than the socket buffers hold, in fewer messages than the queue holds.
  auto big = makeMessage(std::string(8 << 20, 'x'));
  // Taken before publishing, so the measured time covers the whole stalled write.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) hub.Publish(big);
  ASSERT_TRUE(subscribersReach(0, 20s));
  // The lower bound shows that the hub really waited for the write. A connection dropped at once
  // for another reason would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);

  auto lines = log.lines();
  // An ASSERT, because the next line reads lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].msg.find("timeout"), std::string::npos) << lines[0].msg;
}

// One way to spoil a handshake. The edit changes a request that would be accepted as it stands,
// and it receives the host because that text contains the server's port, known only at run time.
struct UpgradeCase {
  const char* name;
  std::function<void(http::request<http::string_body>&, const std::string& host)> edit;
  unsigned status;
  // Expected body for a refusal; nullptr: not checked.
  std::function<std::string(const std::string& host)> body;
};

// Lets the test framework print a failing case by name instead of dumping the struct's bytes.
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.name; }

class RefusedUpgradeTest : public HubTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(RefusedUpgradeTest, IsAnsweredWithAnErrorStatusAndOneErrorLine) {
  const auto& tc = GetParam();
  auto req = upgradeRequest(server->host());
  tc.edit(req, server->host());
  auto res = exchange(server->port(), req);
  EXPECT_EQ(res.result_int(), tc.status);
  // A body built from nullptr is an empty function and tests false, so those cases check the
  // status alone.
  if (tc.body) {
    EXPECT_EQ(res.body(), tc.body(server->host()));
  }
  // The program's name, not the library's version; nothing to sniff.
  EXPECT_EQ(res[http::field::server], "tervano");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  // The reply can reach the client before the server thread has written its log line, hence the
  // wait. The next check then makes sure there is exactly one.
  ASSERT_TRUE(waitFor([&] { return log.lines().size() >= 1; }));
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, log::Level::Error);
  EXPECT_EQ(hub.subscriberCount(), 0u);
}

// For the key cases, Base64 packs three bytes into four characters. Twenty characters without
// padding give 15 bytes, 24 ending in one "=" give 17, and 24 ending in "==" give the required 16,
// so two cases sit directly on either side of the limit. KeyNotBase64 has the right length, but
// "!" is outside the alphabet.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedUpgradeTest,
    ::testing::Values(
        UpgradeCase{
            "ForeignHost", [](auto& r, auto&) { r.set(http::field::origin, "http://example.com"); }, 403,
            [](const std::string& host) {
              return "request Origin \"http://example.com\" is not authorized for Host \"" + host + "\"";
            }},
        UpgradeCase{
            "OtherPort", [](auto& r, auto&) { r.set(http::field::origin, "http://127.0.0.1:1"); }, 403,
            [](const std::string& host) {
              return "request Origin \"http://127.0.0.1:1\" is not authorized for Host \"" + host + "\"";
            }},
        UpgradeCase{
            "OriginNotAUrl", [](auto& r, auto&) { r.set(http::field::origin, "http://[::1"); }, 403,
            [](const std::string&) {
              return std::string(
                  "failed to parse Origin header \"http://[::1\": the bracket around the IPv6 address "
                  "is not closed");
            }},
        // Only the first of two would be checked by some; no browser sends two.
        UpgradeCase{"TwoOrigins",
                    [](auto& r, const std::string& host) {
                      r.set(http::field::origin, "http://" + host);
                      // insert adds a second header field where set would replace the first. The
                      // server's own origin comes first, so a check of the first field alone would
                      // accept this request.
                      r.insert(http::field::origin, "http://example.com");
                    },
                    403, [](const std::string&) { return std::string("more than one Origin header"); }},
        UpgradeCase{"TwoOwnOrigins",
                    [](auto& r, const std::string& host) {
                      r.set(http::field::origin, "http://" + host);
                      // Both values would pass on their own, so this shows that the number of
                      // headers is what gets refused.
                      r.insert(http::field::origin, "http://" + host);
                    },
                    403, [](const std::string&) { return std::string("more than one Origin header"); }},
        UpgradeCase{
            "ShortKey", [](auto& r, auto&) { r.set(http::field::sec_websocket_key, "abc"); }, 400,
            [](const std::string&) { return std::string("Sec-WebSocket-Key must be 16 bytes in Base64"); }},
        UpgradeCase{
            "KeyOf15Bytes",
            [](auto& r, auto&) { r.set(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAA"); }, 400,
            [](const std::string&) { return std::string("Sec-WebSocket-Key must be 16 bytes in Base64"); }},
        UpgradeCase{
            "KeyOf17Bytes",
            [](auto& r, auto&) { r.set(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAAA="); }, 400,
            [](const std::string&) { return std::string("Sec-WebSocket-Key must be 16 bytes in Base64"); }},
        UpgradeCase{
            "KeyNotBase64",
            [](auto& r, auto&) { r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ!!"); }, 400,
            [](const std::string&) { return std::string("Sec-WebSocket-Key must be 16 bytes in Base64"); }},
        UpgradeCase{
            "TwoKeys",
            [](auto& r, auto&) { r.insert(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="); }, 400,
            [](const std::string&) { return std::string("Sec-WebSocket-Key must be 16 bytes in Base64"); }},
        UpgradeCase{"WrongMethod", [](auto& r, auto&) { r.method(http::verb::post); }, 405, nullptr},
        UpgradeCase{"NoUpgrade",
                    [](auto& r, auto&) {
                      // With both headers gone this is an ordinary GET, answered with 426, Upgrade
                      // Required.
                      r.erase(http::field::connection);
                      r.erase(http::field::upgrade);
                    },
                    426, nullptr},
        UpgradeCase{"OldVersion", [](auto& r, auto&) { r.set(http::field::sec_websocket_version, "8"); }, 426,
                    nullptr},
        UpgradeCase{"NoKey", [](auto& r, auto&) { r.erase(http::field::sec_websocket_key); }, 400, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A full hub turns no newcomer away: the websocket heard from least recently is dropped instead.
TEST_F(HubTest, AFullHubDropsTheWebsocketHeardFromLeastRecently) {
  // The drop message is looked for in this second sink, which records from Debug up, while the
  // fixture's log starts at Warning.
  RecordingSink debug{log::Level::Debug};
  hub.MaxSessions = 2;
  // Counts the subscribers entered: the count of those present alone cannot tell the newcomer's
  // entry from the dropped one's leaving, which come in either order.
  std::atomic<int> joined{0};
  hub.OnNewSubscriber = [&](std::shared_ptr<Subscriber>, const WsHandler::JoinFunc& join) {
    join();
    ++joined;
  };
  WsClient a(server->port()), b(server->port());
  ASSERT_FALSE(a.connect());
  // Waiting between the two connects fixes their order: a is entered before b, so without the ping
  // below a would be the older one.
  ASSERT_TRUE(subscribersReach(1));
  ASSERT_FALSE(b.connect());
  ASSERT_TRUE(subscribersReach(2));
  // a speaks up after b connected: b is the one heard from least recently now.
  bool pong = false;
  a.ws().control_callback([&](websocket::frame_type kind, beast::string_view) {
    // Lets just the first pong through. exchange returns the old value and sets the flag, and it
    // is not evaluated for other frame types.
    if (kind != websocket::frame_type::pong || std::exchange(pong, true)) return;
    // A pong alone doesn't end a read, so a data message is sent behind it for the read below to
    // return.
    hub.Publish(makeMessage("after-pong"));
  });
  ASSERT_FALSE(a.ping("here"));
  std::string m;
  ASSERT_FALSE(a.read(m));
  ASSERT_EQ(m, "after-pong");
  // The broadcast went to b as well. It has to be taken out here, or the later read that expects b
  // to be dropped would return this message instead.
  ASSERT_FALSE(b.read(m));

  WsClient c(server->port());
  EXPECT_FALSE(c.connect());
  EXPECT_EQ(c.response().result(), http::status::switching_protocols);
  EXPECT_TRUE(b.read(m));  // dropped
  // Three entries prove that c has joined. Only then does a count of two mean that b has left,
  // since a and b alone also make two.
  EXPECT_TRUE(waitFor([&] { return joined == 3; }));
  EXPECT_TRUE(subscribersReach(2));
  hub.Publish(makeMessage("still here"));
  for (WsClient* kept : {&a, &c}) {
    ASSERT_FALSE(kept->read(m));
    EXPECT_EQ(m, "still here");
  }
  EXPECT_EQ(debug.count("websockets full: dropped the one heard from least recently"), 1) << debug.text();
}

// A page refused for its Origin must not cost anybody a place, or a web site could push the user's
// own page out.
TEST_F(HubTest, ARefusedUpgradeTakesNoPlace) {
  // The kept client fills the only place, so a refused request that claimed one would push it out.
  hub.MaxSessions = 1;
  WsClient kept(server->port());
  ASSERT_FALSE(kept.connect());
  ASSERT_TRUE(subscribersReach(1));
  auto foreign = upgradeRequest(server->host());
  foreign.set(http::field::origin, "http://example.com");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(server->port(), foreign).result(), http::status::forbidden);
  hub.Publish(makeMessage("still here"));
  std::string m;
  // Fails if any of the five refusals cost this client its connection.
  ASSERT_FALSE(kept.read(m));
  EXPECT_EQ(m, "still here");
}

// A web page can refuse itself a handshake as fast as it likes: one line a second, then the count.
TEST_F(HubTest, RefusedHandshakesAreLoggedOnceASecondWithTheCountOfTheRest) {
  auto foreign = upgradeRequest(server->host());
  foreign.set(http::field::origin, "http://example.com");
  constexpr int kRefused = 200;
  for (int i = 0; i < kRefused; ++i)
    ASSERT_EQ(exchange(server->port(), foreign).result(), http::status::forbidden);
  const std::string refusal =
      "request Origin \"http://example.com\" is not authorized for Host \"" + server->host() + "\"";
  // Every refusal is a line or in a count; the count of the last second goes out once it is over,
  // though no refusal follows.
  struct Tally {
    // Sorts the log into refusals shown in full, refusals merely counted, and anything else, which
    // should be empty.
    int shown = 0;
    unsigned long long counted = 0;
    std::vector<std::string> other;
  };
  // Recounts the whole log on each call, so repeated polling doesn't add the same line twice.
  const auto tally = [&] {
    Tally t;
    for (const auto& l : log.lines()) {
      unsigned long long n = 0;
      if (l.msg == refusal)
        ++t.shown;
      else if (std::sscanf(l.msg.c_str(), "%llu more refused websocket handshakes not shown", &n) == 1)
        t.counted += n;
      else
        t.other.push_back(l.msg);
    }
    return t;
  };
  ASSERT_TRUE(waitFor(
      [&] {
        const Tally t = tally();
        // For example, 3 lines shown and 197 counted make 200. A refusal lost or counted twice
        // breaks the equality.
        return t.shown + t.counted == kRefused;
      },
      10s))
      << log.text();
  const Tally t = tally();
  EXPECT_TRUE(t.other.empty()) << log.text();
  ASSERT_FALSE(log.lines().empty());
  // The first refusal is written out in full and not held back for a count.
  EXPECT_EQ(log.lines()[0].msg, refusal);
  // One line a second and one count: a few seconds' worth even on a slow machine.
  EXPECT_LT(log.lines().size(), 20u) << log.text();
}

// A peer that answers no ping loses its place; one that answers keeps it however quiet it is.
TEST_F(HubTest, APeerThatAnswersNoPingIsDropped) {
  RecordingSink debug{log::Level::Debug};
  // Shortened so that unanswered pings show up within the test's time limits.
  hub.PingInterval = 200ms;
  WsClient live(server->port());
  ASSERT_FALSE(live.connect());
  // The raw client answers nothing by itself: it reads frames when asked, and this test never
  // sends a pong.
  RawWsClient silent(server->port());
  ASSERT_EQ(silent.upgrade(server->host()).rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_TRUE(subscribersReach(2));
  // The live client answers pings inside its read, which waits for the message below.
  std::string got;
  beast::error_code liveEnd;
  // Until the join below, the checks are EXPECT and not ASSERT. An early return would destroy a
  // thread that is still joinable, which terminates the program.
  std::thread reader([&] { liveEnd = live.read(got, 60s); });

  // The final-frame bit 0x80 plus opcode 9, ping.
  constexpr std::uint8_t kPing = 0x89;
  std::uint8_t first = 0;
  std::string payload;
  bool pinged = false;
  // Other frames may come first, so up to 20 reads are tried. The flag becomes true only if a
  // frame was read and its first byte is the ping's.
  for (int i = 0; i < 20 && !pinged; ++i) pinged = silent.readFrame(first, payload) && first == kPing;
  EXPECT_TRUE(pinged);
  EXPECT_TRUE(subscribersReach(1, 30s));
  EXPECT_EQ(debug.count("dropped a websocket that answered no ping"), 1) << debug.text();

  // Gives the live client's read something to return. It also proves that this client outlasted
  // the silent one although it had sent no data.
  hub.Publish(makeMessage("for the live one"));
  reader.join();
  EXPECT_FALSE(liveEnd) << liveEnd.message();
  EXPECT_EQ(got, "for the live one");
}

// A handshake that must succeed, with the edit applied to the standard request as in UpgradeCase.
struct AcceptedCase {
  const char* name;
  std::function<void(http::request<http::string_body>&, const std::string& host)> edit;
  bool skipOriginCheck;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class AcceptedUpgradeTest : public HubTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedUpgradeTest, SwitchesProtocols) {
  const auto& tc = GetParam();
  // Replaced before the request goes out, since the origin is judged during the handshake.
  if (tc.skipOriginCheck) hub.AcceptOptions = AcceptOptions{.InsecureSkipVerify = true};
  std::atomic<int> joined{0};
  hub.OnNewSubscriber = [&](std::shared_ptr<Subscriber>, const WsHandler::JoinFunc&) { ++joined; };
  auto req = upgradeRequest(server->host());
  tc.edit(req, server->host());
  auto res = exchange(server->port(), req);
  EXPECT_EQ(res.result(), http::status::switching_protocols);
  // The client hangs up right after the reply: the subscription ends quietly.
  EXPECT_TRUE(waitFor([&] { return joined == 1 && hub.subscriberCount() == 0; }));
  EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedUpgradeTest,
    ::testing::Values(AcceptedCase{"NoOrigin", [](auto&, auto&) {}, false},
                      AcceptedCase{"SameHostOtherCase",
                                   [](auto& r, const std::string& host) {
                                     r.set(http::field::host, "localhost" + host.substr(host.find(':')));
                                     r.set(http::field::origin,
                                           "http://LocalHost" + host.substr(host.find(':')));
                                   },
                                   false},
                      AcceptedCase{
                          "ForeignOriginInDevelopmentMode",
                          [](auto& r, auto&) { r.set(http::field::origin, "http://localhost:3000"); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Without context takeover each message is compressed on its own, so neither side keeps a
// compression window from one message to the next.
TEST_F(HubTest, DeflateIsNegotiatedWithoutContextTakeoverWhenOffered) {
  WsClientOptions deflate;
  deflate.offerDeflate = true;
  WsClient offering(server->port(), deflate), plain(server->port());
  ASSERT_FALSE(offering.connect());
  ASSERT_FALSE(plain.connect());
  std::string ext(offering.response()[http::field::sec_websocket_extensions]);
  EXPECT_NE(ext.find("permessage-deflate"), std::string::npos) << ext;
  EXPECT_NE(ext.find("server_no_context_takeover"), std::string::npos) << ext;
  EXPECT_NE(ext.find("client_no_context_takeover"), std::string::npos) << ext;
  // A client that didn't offer the extension must not be told it is in use.
  EXPECT_EQ(plain.response().count(http::field::sec_websocket_extensions), 0u);

  ASSERT_TRUE(subscribersReach(2));
  std::string large;
  // Builds 5090 bytes, well over the 512 from which messages are compressed, while "small" stays
  // below it. Both clients must read the same text whether or not it was compressed on the way.
  for (int i = 0; i < 400; ++i) large += "{\"value\":" + std::to_string(i) + "}";
  for (const auto& sent : {std::string("small"), large}) {
    hub.Publish(makeMessage(sent));
    for (WsClient* c : {&offering, &plain}) {
      std::string m;
      ASSERT_FALSE(c->read(m));
      EXPECT_EQ(m, sent);
    }
  }
}

TEST_F(HubTest, DeflateLeavesMessagesBelow512BytesUncompressed) {
  // A raw client, because the test needs the frame's first byte, which a full websocket client
  // hides.
  RawWsClient c(server->port());
  std::string reply = c.upgrade(server->host(), "Sec-WebSocket-Extensions: permessage-deflate\r\n");
  ASSERT_NE(reply.find("permessage-deflate"), std::string::npos) << reply;
  ASSERT_TRUE(subscribersReach(1));

  // 0x81 is the final-frame bit plus opcode 1, text. 0x40 is the reserved bit with which
  // permessage-deflate marks a compressed message, so a compressed one starts with 0xC1. The sizes
  // 511 and 512 below pin the threshold from both sides.
  constexpr std::uint8_t kFinText = 0x81, kCompressed = 0x40;
  const struct {
    std::size_t size;
    std::uint8_t first;
  } cases[] = {
      {150, kFinText}, {511, kFinText}, {512, kFinText | kCompressed}, {4096, kFinText | kCompressed}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    std::string sent(tc.size, 'a');
    hub.Publish(makeMessage(sent));
    std::uint8_t first = 0;
    std::string payload;
    ASSERT_TRUE(c.readFrame(first, payload));
    EXPECT_EQ(first, tc.first);
    if (first & kCompressed) {
      // The payload is not inflated here. A run of one letter shrinks a lot, so being shorter is
      // evidence enough.
      EXPECT_LT(payload.size(), sent.size());
    } else {
      EXPECT_EQ(payload, sent);
    }
  }
}

TEST_F(HubTest, PingIsAnsweredWithPongCarryingTheSamePayload) {
  WsClient c(server->port());
  ASSERT_FALSE(c.connect());
  ASSERT_TRUE(subscribersReach(1));
  std::string pong;
  // Publishing from the pong handler puts a message behind the pong, so the read below ends.
  c.ws().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    // The callback runs inside the read below, on the test's own thread, so pong needs no lock and
    // is set before that read returns.
    if (kind != websocket::frame_type::pong) return;
    pong.assign(payload.data(), payload.size());
    hub.Publish(makeMessage("after-pong"));
  });
  ASSERT_FALSE(c.ping("are you there"));
  std::string m;
  ASSERT_FALSE(c.read(m));
  EXPECT_EQ(m, "after-pong");
  EXPECT_EQ(pong, "are you there");
}

TEST_F(HubTest, UnencodableJsonSendsNothing) {
  std::mutex mu;
  // joined is written by a server thread under the lock. sub is the test thread's own copy, usable
  // afterwards without it.
  std::shared_ptr<Subscriber> joined, sub;
  hub.OnNewSubscriber = [&](std::shared_ptr<Subscriber> s, const WsHandler::JoinFunc& join) {
    // Joining comes before the subscriber is handed to the test, so the PublishJSON calls below
    // are sure to reach it.
    join();
    std::lock_guard lk(mu);
    joined = std::move(s);
  };
  WsClient c(server->port());
  ASSERT_FALSE(c.connect());
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(mu);
    sub = joined;
    return sub != nullptr;
  }));

  // JSON has no form for NaN, so encoding fails midway, after the object and its key were already
  // begun.
  auto broken = [](json::Writer& w) { w.beginObject().key("value").float32(NAN).endObject(); };
  // Both broken messages go out ahead of the good ones. Had either sent anything, even a fragment,
  // the first read below would return it instead of "one".
  hub.PublishJSON(broken);
  hub.PublishToJSON(sub, broken);
  hub.PublishToJSON(sub, [](json::Writer& w) { w.beginObject().key("type").string("one").endObject(); });
  hub.PublishJSON([](json::Writer& w) { w.beginObject().key("type").string("all").endObject(); });

  std::string m;
  ASSERT_FALSE(c.read(m));
  EXPECT_EQ(m, R"({"type":"one"})");
  ASSERT_FALSE(c.read(m));
  EXPECT_EQ(m, R"({"type":"all"})");
  EXPECT_TRUE(log.lines().empty());
}

TEST(WsHandlerWithoutSubscribers, PublishesNothingButStillEncodes) {
  WsHandler hub;
  int encoded = 0;
  hub.PublishJSON([&](json::Writer& w) {
    ++encoded;
    w.string("x");
  });
  hub.Publish(makeMessage("nobody"));
  // The encoder runs even though nobody is there to receive the result, so callers can't count on
  // it being skipped.
  EXPECT_EQ(encoded, 1);
  EXPECT_EQ(hub.subscriberCount(), 0u);
}

// Works on the queue without any network. The subscriber is built by hand and nothing takes
// messages from it, so it fills at an exact point.
TEST(WsHandlerQueue, FullQueueDropsTheMessageAndStartsCloseSlowOnce) {
  WsHandler hub;
  auto sub = std::make_shared<Subscriber>();
  int closeSlow = 0, queued = 0;
  sub->closeSlow = [&] { ++closeSlow; };
  sub->onQueued = [&] { ++queued; };
  hub.addSubscriber(sub);
  // Eleven messages, "0" to "10". The first ten are queued and call onQueued, and "10" finds the
  // queue full and calls closeSlow instead.
  for (std::size_t i = 0; i < kSubscriberQueueCapacity + 1; ++i) hub.Publish(makeMessage(std::to_string(i)));
  EXPECT_EQ(queued, static_cast<int>(kSubscriberQueueCapacity));
  EXPECT_EQ(closeSlow, 1);
  // The ten oldest wait, in order; the eleventh was dropped. Every message is one shared payload.
  for (std::size_t i = 0; i < kSubscriberQueueCapacity; ++i)
    EXPECT_EQ(**sub->msgs.tryRecv(), std::to_string(i));
  EXPECT_FALSE(sub->msgs.tryRecv());
  hub.deleteSubscriber(sub);
  EXPECT_EQ(hub.subscriberCount(), 0u);
}

}  // namespace
}  // namespace tervano::wshandler
