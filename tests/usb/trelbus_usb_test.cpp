#include "trelbus/usb/trelbus_usb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/cpu_hog.h"
#include "support/fake_hid_backend.h"
#include "support/recording_sink.h"
#include "support/wait.h"

namespace tervano::usb {
namespace {

using fake::answerReport;
using fake::FakeHidBackend;
using fake::Reply;
using std::chrono::milliseconds;
using testing::RecordingSink;
using testing::waitFor;
using trelbus::TrelTxPkg;

constexpr const char* kPath = "1-2:1.0";

TrelTxPkg request(uint8_t seq, uint8_t cmd = 12) {
  TrelTxPkg req;
  req.Addr = 1;
  req.Cmd = cmd;
  req.Seq = seq;
  return req;
}

// Answers the write with index `at` by `replies`, every other one like the device.
fake::Responder special(int at, std::vector<Reply> replies) {
  return [at, replies, echo = fake::echo()](const fake::Bytes& req, int i) {
    return i == at ? replies : echo(req, i);
  };
}

class TrelbusUsbTest : public ::testing::Test {
 protected:
  std::shared_ptr<TrelbusUsb> open(FakeHidBackend::Options opt = {}) {
    backend->plug(FakeHidBackend::info(kPath), std::move(opt));
    transport =
        TrelbusUsb::CreateTrelbusUsb(backend, backend->openDirect(kPath), FakeHidBackend::info(kPath), {});
    transport->OnClose([n = closeCalls] { ++*n; });
    transport->runIoWorker();
    return transport;
  }

  void TearDown() override {
    if (!transport) return;
    transport->Close();
    EXPECT_TRUE(waitFor([&] { return *closeCalls > 0; }));
  }

  std::shared_ptr<FakeHidBackend> backend = std::make_shared<FakeHidBackend>();
  std::shared_ptr<TrelbusUsb> transport;
  std::shared_ptr<std::atomic<int>> closeCalls = std::make_shared<std::atomic<int>>(0);
};

TEST_F(TrelbusUsbTest, DiscoverGoesOutAsTwoByteReportAndTsFollowsTheWrite) {
  RecordingSink logs(log::Level::Debug);
  auto t = open({.writeDelay = milliseconds(20)});
  TrelTxPkg req = request(1, 1);

  auto res = t->Transfer(req);

  ASSERT_TRUE(res.ok()) << res.error().msg;
  EXPECT_EQ(res->Seq, 1);
  const auto writes = backend->writes(kPath);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].data, (fake::Bytes{0x01, 0x41}));
  EXPECT_GE(req.Ts, writes[0].wallEnd);
  EXPECT_GE(req.Ts - writes[0].wallBegin, milliseconds(20));
  EXPECT_GE(res->Ts, req.Ts);
  EXPECT_EQ(logs.countExact("<<< [SER-1] " + req.String(), log::Level::Debug), 1) << logs.text();
  EXPECT_EQ(logs.countExact(">>> [SER-1] " + res->String(), log::Level::Debug), 1) << logs.text();
}

TEST_F(TrelbusUsbTest, AnswerLimitCountsFromQueueingNotFromTheWrite) {
  RecordingSink logs(log::Level::Debug);
  // The answer comes 100 ms after the write but 250 ms after the request was queued.
  auto t = open({.writeDelay = milliseconds(150), .responder = fake::echo(milliseconds(100))});
  TrelTxPkg req = request(1);

  const auto start = std::chrono::steady_clock::now();
  auto res = t->Transfer(req);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().msg, "rx timeout");
  EXPECT_GE(took, milliseconds(200));
  EXPECT_EQ(logs.countExact("[SER-1] rx timeout", log::Level::Debug), 1) << logs.text();
}

TEST_F(TrelbusUsbTest, LateAnswerIsLoggedThenDroppedAndTheNextTransferGetsItsOwn) {
  RecordingSink logs(log::Level::Debug);
  auto t = open({.responder = special(0, {{answerReport(1), milliseconds(250)}})});
  TrelTxPkg first = request(1);
  TrelTxPkg second = request(2);

  auto r1 = t->Transfer(first);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().msg, "rx timeout");
  // The late answer is read and logged although nobody waits for it any more.
  ASSERT_TRUE(waitFor([&] { return logs.count(">>> [SER-1] ", log::Level::Debug) == 1; })) << logs.text();
  std::this_thread::sleep_for(milliseconds(20));
  auto r2 = t->Transfer(second);

  ASSERT_TRUE(r2.ok()) << r2.error().msg;
  EXPECT_EQ(r2->Seq, 2);
  EXPECT_EQ(logs.count(">>> [SER-1] "), 2);
}

TEST_F(TrelbusUsbTest, WrongSequenceNumberFailsAndTheNextTransferWorks) {
  RecordingSink logs(log::Level::Debug);
  auto t = open({.responder = special(0, {{answerReport(2), milliseconds(1)}})});
  TrelTxPkg first = request(1);
  TrelTxPkg second = request(2);

  auto r1 = t->Transfer(first);
  auto r2 = t->Transfer(second);

  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().msg, "seq number error");
  trelbus::TrelRxPkg wrong = *trelbus::RxPkgFromData(answerReport(2));
  EXPECT_EQ(logs.countExact("[SER-1] seq number error: '" + first.String() + "' <-> '" + wrong.String() + "'",
                            log::Level::Debug),
            1)
      << logs.text();
  ASSERT_TRUE(r2.ok()) << r2.error().msg;
  EXPECT_EQ(r2->Seq, 2);
}

TEST_F(TrelbusUsbTest, ReportThatIsNoFrameFailsWithRxErrorAndWarns) {
  RecordingSink logs(log::Level::Debug);
  auto t = open({.responder = [](const fake::Bytes&, int) {
    return std::vector<Reply>{{{0x01}, milliseconds(1)}};
  }});
  TrelTxPkg req = request(1);

  auto res = t->Transfer(req);

  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().msg, "rx error");
  EXPECT_EQ(logs.countExact("rx: could not parse data: [1]", log::Level::Warning), 1) << logs.text();
  EXPECT_EQ(logs.count(">>>"), 0) << logs.text();
}

TEST_F(TrelbusUsbTest, UnplugClosesOnceAndRunsTheCallbackOnce) {
  RecordingSink logs(log::Level::Debug);
  auto t = open();
  EXPECT_TRUE(t->IsOpen());

  backend->unplug(kPath);

  ASSERT_TRUE(waitFor([&] { return *closeCalls == 1; }));
  EXPECT_FALSE(t->IsOpen());
  TrelTxPkg req = request(1);
  auto res = t->Transfer(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().msg, "hid device closed");
  EXPECT_TRUE(backend->writes(kPath).empty());
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(*closeCalls, 1);
  EXPECT_EQ(backend->closes(kPath), 1);
  EXPECT_EQ(logs.countExact("[SER-1] fake: device gone, close loop", log::Level::Error), 1) << logs.text();
  EXPECT_EQ(logs.countExact("closed", log::Level::Debug), 1) << logs.text();
  EXPECT_LT(logs.indexOf("[SER-1] fake: device gone, close loop"), logs.indexOf("closed"));
  EXPECT_EQ(logs.countExact("hid device closed", log::Level::Debug), 1) << logs.text();
  EXPECT_EQ(t->Path(), kPath);
}

// The answer of a request that is out when the device is pulled never comes: the caller learns
// that the device is gone, not that it was slow.
TEST_F(TrelbusUsbTest, UnplugWhileATransferWaitsFailsItAsClosed) {
  RecordingSink logs(log::Level::Debug);
  auto t = open({.responder = fake::echo(milliseconds(150))});
  Result<trelbus::TrelRxPkg> result = Failure{"not run"};
  std::thread caller([&] {
    TrelTxPkg req = request(1);
    result = t->Transfer(req);
  });
  ASSERT_TRUE(waitFor([&] { return backend->writes(kPath).size() == 1; }));
  backend->unplug(kPath);
  caller.join();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().msg, "hid device closed");
  EXPECT_EQ(logs.count("rx timeout"), 0) << logs.text();
  EXPECT_TRUE(waitFor([&] { return *closeCalls == 1; }));
}

TEST_F(TrelbusUsbTest, CloseReturnsAtOnceAndClosesSoonSecondCloseDoesNothing) {
  RecordingSink logs(log::Level::Debug);
  auto t = open({.responder = fake::echo(milliseconds(150))});
  t->Open();
  EXPECT_EQ(logs.count("can't be opened"), 0);

  // Close must not wait for the Transfer that holds the transport.
  std::atomic<bool> transferDone{false};
  std::thread busy([&] {
    TrelTxPkg req = request(1);
    (void)t->Transfer(req);
    transferDone = true;
  });
  ASSERT_TRUE(waitFor([&] { return backend->writes(kPath).size() == 1; }));
  t->Close();
  EXPECT_FALSE(transferDone);
  busy.join();

  ASSERT_TRUE(waitFor([&] { return *closeCalls == 1; }, milliseconds(1000)));
  EXPECT_FALSE(t->IsOpen());
  t->Close();
  t->Open();
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(*closeCalls, 1);
  EXPECT_EQ(backend->closes(kPath), 1);
  EXPECT_EQ(logs.countExact("TrelbusUsb can't be opened if already closed", log::Level::Error), 1)
      << logs.text();
  EXPECT_EQ(t->Path(), kPath);
}

TEST_F(TrelbusUsbTest, UnplugWithACloseRequestQueuedAndATransferWaitingForRoomStillCloses) {
  auto t = open();
  // All three inside one read of the worker: it leaves its loop without taking the close
  // request, so the Transfer behind it never finds room.
  const int reads = backend->reads();
  ASSERT_TRUE(waitFor([&] { return backend->reads() > reads; }));
  t->Close();
  std::thread caller([&] {
    TrelTxPkg req = request(1);
    (void)t->Transfer(req);
  });
  std::this_thread::sleep_for(milliseconds(5));
  backend->unplug(kPath);

  EXPECT_TRUE(waitFor([&] { return *closeCalls == 1; }, milliseconds(2000)));
  caller.join();
  EXPECT_FALSE(t->IsOpen());
}

TEST_F(TrelbusUsbTest, IdleCloseTakesAboutOneReadCycle) {
  auto t = open();
  const auto start = std::chrono::steady_clock::now();
  t->Close();
  ASSERT_TRUE(waitFor([&] { return *closeCalls == 1; }, milliseconds(1000)));
  // A generous bound on "within one 100 ms cycle", loose enough for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(400));
}

TEST_F(TrelbusUsbTest, SecondCallerIsQueuedOnlyAfterTheFirstReturned) {
  auto t = open({.responder = special(0, {{answerReport(0), milliseconds(60)}})});
  // Whichever thread goes first gets the slow answer; its Seq decides which request it was.
  std::vector<Result<trelbus::TrelRxPkg>> results(2, Result<trelbus::TrelRxPkg>(Failure{"not run"}));
  std::vector<TrelTxPkg> reqs = {request(0), request(0)};
  std::thread a([&] { results[0] = t->Transfer(reqs[0]); });
  std::thread b([&] { results[1] = t->Transfer(reqs[1]); });
  a.join();
  b.join();

  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().msg;
  const auto writes = backend->writes(kPath);
  ASSERT_EQ(writes.size(), 2u);
  // The first answer came 60 ms after the first write; only then may the second request leave.
  EXPECT_GE(writes[1].begin - writes[0].end, milliseconds(60));
}

// The device answers in order: a request's answer never comes before the answers of the requests
// written earlier. `late` answers the first request `lateBy` after its write; every later one
// is answered once that late answer is out, `after` later.
fake::Responder inOrder(fake::Bytes lateAnswer, milliseconds lateBy, milliseconds after,
                        uint8_t firstPayload) {
  auto firstDue = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
  return [=](const fake::Bytes& req, int i) {
    const uint8_t seq = req[1] >> 6;
    const auto now = std::chrono::steady_clock::now();
    if (i == 0) {
      *firstDue = (now + lateBy).time_since_epoch().count();
      return std::vector<Reply>{
          {lateAnswer.empty() ? answerReport(seq, {firstPayload}) : lateAnswer, lateBy}};
    }
    const auto due =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(firstDue->load()));
    const auto wait = std::max<std::chrono::steady_clock::duration>(due - now, milliseconds(0));
    return std::vector<Reply>{{answerReport(seq, {static_cast<uint8_t>(firstPayload + i)}),
                               std::chrono::duration_cast<milliseconds>(wait) + after}};
  };
}

// A request that gave up is owed nothing: its late answer is discarded even when the next request
// is already out, and never taken for the next one's answer (same sequence number: it would be
// accepted as wrong data; another one: the next request would fail). A request whose answer never
// comes does not hold back a later one with another sequence number.
TEST_F(TrelbusUsbTest, AnswerOfARequestThatGaveUpIsNeverHandedToTheNext) {
  struct Case {
    const char* name;
    uint8_t firstSeq, nextSeq;
    bool firstAnswered;  // false: the device swallows the first request
  };
  const Case cases[] = {
      {"late answer, same sequence number (chunks are all 0)", 0, 0, true},
      {"late answer, next sequence number", 1, 2, true},
      {"no answer at all, next sequence number", 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink logs(log::Level::Debug);
    backend = std::make_shared<FakeHidBackend>();
    *closeCalls = 0;
    // The first answer comes about 10 ms after its caller gave up (200 ms from queueing); the next
    // answer 40 ms after that.
    fake::Responder late = inOrder({}, milliseconds(210), milliseconds(40), 0xA0);
    if (!c.firstAnswered) {
      late = [inner = late](const fake::Bytes& req, int i) {
        auto replies = inner(req, i);
        return i == 0 ? std::vector<Reply>{} : replies;
      };
    }
    auto t = open({.responder = late});
    TrelTxPkg first = request(c.firstSeq);
    TrelTxPkg next = request(c.nextSeq);

    auto r1 = t->Transfer(first);
    auto r2 = t->Transfer(next);

    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error().msg, "rx timeout");
    ASSERT_TRUE(r2.ok()) << r2.error().msg << "\n" << logs.text();
    EXPECT_EQ(r2->Seq, c.nextSeq);
    EXPECT_EQ(r2->Data, (fake::Bytes{0xA1})) << "the next request got the first one's answer";
    EXPECT_EQ(logs.count(">>> [SER-1] "), c.firstAnswered ? 2 : 1) << logs.text();
    t->Close();
    ASSERT_TRUE(waitFor([&] { return *closeCalls > 0; }));
    transport.reset();
  }
}

// A caller that gave up while its request still waited in the queue (the worker stuck in a slow
// write) is not answered later: its request is never written.
TEST_F(TrelbusUsbTest, RequestWhoseCallerGaveUpBeforeTheWriteIsNotWritten) {
  auto t = open();
  backend->setWriteDelay(kPath, milliseconds(450));
  TrelTxPkg stuck = request(1), gaveUp = request(2), after = request(3);
  for (TrelTxPkg* req : {&stuck, &gaveUp}) {  // the worker is inside the first one's write
    auto r = t->Transfer(*req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, "rx timeout");
  }
  backend->setWriteDelay(kPath, milliseconds(0));
  // The stuck write's answer may still be on its way; the next request gets its own.
  std::this_thread::sleep_for(milliseconds(150));
  auto r = t->Transfer(after);

  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->Seq, 3);
  const auto writes = backend->writes(kPath);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].data, request(1).Pack());
  EXPECT_EQ(writes[1].data, request(3).Pack());
}

// The fault this design exists for: a device that answers at once, on a host busy enough to run
// the worker before the caller is back waiting. Every answer read must reach its caller; none
// may show up as "rx timeout". The fake makes each answer readable before its write returns.
TEST(TrelbusUsbHandOver, AnswersReadyBeforeTheCallerWaitsAreNeverLost) {
  testing::CpuHog hog;
  ASSERT_GT(hog.running(), 0);
  RecordingSink logs(log::Level::Info);
  auto backend = std::make_shared<FakeHidBackend>();
  backend->plug(FakeHidBackend::info(kPath), {.responder = fake::echo(milliseconds(0))});
  auto t = TrelbusUsb::CreateTrelbusUsb(backend, backend->openDirect(kPath), FakeHidBackend::info(kPath), {});
  auto closed = std::make_shared<std::atomic<bool>>(false);
  t->OnClose([closed] { *closed = true; });
  t->runIoWorker();

  constexpr int kRoundTrips = 3000;
  std::vector<std::string> failures;
  for (int i = 0; i < kRoundTrips && failures.size() < 5; ++i) {
    TrelTxPkg req = request(static_cast<uint8_t>(i % 4));
    auto r = t->Transfer(req);
    if (!r.ok()) failures.push_back(std::to_string(i) + ": " + r.error().msg);
  }
  t->Close();
  EXPECT_TRUE(waitFor([&] { return closed->load(); }));

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(backend->writes(kPath).size(), static_cast<size_t>(kRoundTrips));
}

}  // namespace
}  // namespace tervano::usb
