#include "trelbus/usb/hotplug_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "support/fake_hid_backend.h"
#include "support/recording_sink.h"
#include "support/wait.h"

namespace tervano::usb {
namespace {

using fake::FakeHidBackend;
using std::chrono::milliseconds;
using testing::RecordingSink;
using testing::waitFor;
using TransportRef = std::shared_ptr<TrelbusUsb>;

class HotplugListenerTest : public ::testing::Test {
 protected:
  void start() {
    listener->Start([got = opened](TransportRef t) { got->send(std::move(t)); });
  }

  // Waits until `n` further scans have finished (an enumeration starts only after the previous
  // scan completed, so n + 1 started enumerations mean n finished scans).
  void waitScans(int n) {
    const int from = backend->enumerations();
    ASSERT_TRUE(waitFor([&] { return backend->enumerations() >= from + n + 1; }));
  }

  TransportRef next(milliseconds limit = milliseconds(2000)) {
    return opened->recvFor(limit).value_or(nullptr);
  }

  void TearDown() override {
    RecordingSink quiet(log::Level::Fatal);  // the unplugs below are no news
    listener->Stop();
    // Close what was opened so no worker outlives the test.
    for (const std::string& path : listener->openPaths()) backend->unplug(path);
    EXPECT_TRUE(waitFor([&] { return listener->openPaths().empty(); }));
  }

  std::shared_ptr<FakeHidBackend> backend = std::make_shared<FakeHidBackend>();
  std::shared_ptr<HotplugListener> listener = HotplugListener::CreateHotplugListener(0x0483, 0xA364, backend);
  std::shared_ptr<Chan<TransportRef>> opened = std::make_shared<Chan<TransportRef>>(16);
};

TEST_F(HotplugListenerTest, OpensOnlyTheExactProductStringAndEachPathOnce) {
  RecordingSink logs(log::Level::Debug);
  struct Case {
    const char* path;
    const char* product;
    bool opened;
  };
  const Case cases[] = {
      {"1-1:1.0", "Qn9", true},  {"1-2:1.0", "qn9", false}, {"1-3:1.0", "Qn9 ", false},
      {"1-4:1.0", "QN9", false}, {"1-5:1.0", "Qn", false},
  };
  for (const Case& c : cases) backend->plug(FakeHidBackend::info(c.path, c.product));
  // Another product id of the vendor is not even enumerated.
  backend->plug(FakeHidBackend::info("1-6:1.0", "Qn9", "SER-6", 0x0483, 0x5750));

  start();
  TransportRef t = next();
  waitScans(3);

  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Path(), "1-1:1.0");
  EXPECT_TRUE(t->IsOpen());
  EXPECT_EQ(next(milliseconds(0)), nullptr) << "the callback runs once per opening";
  for (const Case& c : cases)
    EXPECT_EQ(backend->opens(c.path), c.opened ? 1 : 0) << c.path << " " << c.product;
  EXPECT_EQ(backend->opens("1-6:1.0"), 0);
  EXPECT_EQ(listener->openPaths(), std::vector<std::string>{"1-1:1.0"});
  EXPECT_EQ(logs.countExact("start listener", log::Level::Debug), 1);
  EXPECT_EQ(
      logs.countExact("opened: {1-1:1.0 1155 41828 256 SER-1 Tervano Labs Qn9 0 0 0}", log::Level::Debug), 1)
      << logs.text();
}

TEST_F(HotplugListenerTest, UnplugForgetsThePathAndReplugOpensANewTransport) {
  RecordingSink logs(log::Level::Debug);
  auto removed = std::make_shared<Chan<TransportRef>>(4);
  listener->OnRemove([removed](TransportRef t) { removed->send(std::move(t)); });
  backend->plug(FakeHidBackend::info("1-1:1.0"));
  start();
  TransportRef first = next();
  ASSERT_NE(first, nullptr);
  auto closeCalls = std::make_shared<std::atomic<int>>(0);
  first->OnClose([closeCalls] { ++*closeCalls; });

  backend->unplug("1-1:1.0");
  ASSERT_TRUE(waitFor([&] { return *closeCalls == 1; }));
  EXPECT_FALSE(first->IsOpen());
  EXPECT_TRUE(listener->openPaths().empty());
  EXPECT_EQ(removed->recvFor(milliseconds(0)).value_or(nullptr), first);
  EXPECT_EQ(logs.count(", close loop", log::Level::Error), 1) << logs.text();

  // The device comes back at another address.
  backend->plug(FakeHidBackend::info("1-2:1.0"));
  TransportRef second = next();

  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Path(), "1-2:1.0");
  EXPECT_TRUE(second->IsOpen());
  EXPECT_EQ(listener->openPaths(), std::vector<std::string>{"1-2:1.0"});
  EXPECT_EQ(*closeCalls, 1);
  EXPECT_EQ(removed->size(), 0u) << "the removal callback ran once";
  EXPECT_EQ(backend->closes("1-1:1.0"), 1);
}

TEST_F(HotplugListenerTest, StopWaitsForTheRunningScanAndNothingOpensAfterIt) {
  RecordingSink logs(log::Level::Debug);
  backend->plug(FakeHidBackend::info("1-1:1.0"));
  backend->setEnumerateDelay(milliseconds(300));
  start();
  ASSERT_TRUE(waitFor([&] { return backend->enumerations() == 1; }));

  listener->Stop();

  // The scan that was under way when Stop was called has finished, opening included.
  EXPECT_EQ(backend->opens("1-1:1.0"), 1);
  const int scans = backend->enumerations();
  backend->setEnumerateDelay(milliseconds(0));
  backend->plug(FakeHidBackend::info("1-2:1.0"));
  std::this_thread::sleep_for(HotplugListener::kScanInterval + milliseconds(200));
  EXPECT_EQ(backend->enumerations(), scans);
  EXPECT_EQ(backend->opens("1-2:1.0"), 0);
  EXPECT_EQ(logs.countExact("listener stopped", log::Level::Debug), 1);
  EXPECT_LT(logs.indexOf("start listener"), logs.indexOf("stop listener"));
  EXPECT_LT(logs.indexOf("stop listener"), logs.indexOf("listener stopped"));
}

TEST_F(HotplugListenerTest, NoDeviceMeansQuietPolling) {
  RecordingSink logs(log::Level::Debug);
  start();
  waitScans(2);
  listener->Stop();
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u) << logs.text();
  EXPECT_EQ(lines[0].msg, "start listener");
  EXPECT_EQ(lines[1].msg, "stop listener");
  EXPECT_EQ(lines[2].msg, "listener stopped");
}

TEST_F(HotplugListenerTest, InaccessibleDeviceWarnsOncePerPathAndRetriesEveryScan) {
  RecordingSink logs(log::Level::Debug);
  backend->plug(FakeHidBackend::info("1-1:1.0", ""));  // listed without product string
  backend->plug(FakeHidBackend::info("1-2:1.0"), {.openFails = true});
  start();
  waitScans(3);

  const std::string hint = "; install the udev rule 70-tervano.rules (see README)";
  EXPECT_EQ(logs.count("device 1-1:1.0 (0483:a364) is present but cannot be opened: ", log::Level::Warning),
            1)
      << logs.text();
  EXPECT_EQ(logs.countExact(
                "device 1-2:1.0 (0483:a364) is present but cannot be opened: fake: permission denied" + hint,
                log::Level::Warning),
            1)
      << logs.text();
  EXPECT_EQ(logs.count(hint), 2);
  EXPECT_GE(logs.countExact("error opening device: fake: permission denied", log::Level::Debug), 3)
      << logs.text();

  // Access granted: the next scan opens it.
  backend->setOpenFails("1-2:1.0", false);
  TransportRef t = next();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Path(), "1-2:1.0");
  EXPECT_EQ(backend->opens("1-1:1.0"), 0);
}

// The page learns which modules it cannot show: the list goes out when its paths change, and only
// then, however often the same module fails to open.
TEST_F(HotplugListenerTest, InaccessibleModulesReportedWhenTheirPathsChange) {
  RecordingSink quiet(log::Level::Fatal);
  auto reports = std::make_shared<Chan<std::vector<HotplugListener::Inaccessible>>>(16);
  listener->OnInaccessible(
      [reports](const std::vector<HotplugListener::Inaccessible>& list) { reports->send(list); });
  auto paths = [](const std::vector<HotplugListener::Inaccessible>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.path + " " + m.reason);
    return out;
  };
  backend->plug(FakeHidBackend::info("1-3:1.0"), {.openFails = true});
  backend->plug(FakeHidBackend::info("1-1:1.0", ""));
  backend->plug(FakeHidBackend::info("1-2:1.0"));  // opens: not in the list
  start();
  auto first = reports->recvFor(milliseconds(2000));
  ASSERT_TRUE(first);
  EXPECT_EQ(paths(*first), (std::vector<std::string>{"1-1:1.0 its product string cannot be read",
                                                     "1-3:1.0 fake: permission denied"}));
  ASSERT_NE(next(), nullptr);
  waitScans(3);
  EXPECT_FALSE(reports->tryRecv()) << "the same modules again";

  backend->unplug("1-1:1.0");
  auto second = reports->recvFor(milliseconds(2000));
  ASSERT_TRUE(second);
  EXPECT_EQ(paths(*second), (std::vector<std::string>{"1-3:1.0 fake: permission denied"}));

  // Access granted: it opens, and the list is empty.
  backend->setOpenFails("1-3:1.0", false);
  auto third = reports->recvFor(milliseconds(2000));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
  EXPECT_NE(next(), nullptr);
  waitScans(2);
  EXPECT_FALSE(reports->tryRecv()) << "an empty list is told once";
}

// A device whose set-up failed is opened again after 1 s, then after 2 s, ...; only the first
// failure of a path is news at info level. Set up once, it starts over at 1 s.
TEST_F(HotplugListenerTest, FailedSetUpIsTriedAgainAfterAGrowingPause) {
  RecordingSink logs(log::Level::Debug);
  backend->plug(FakeHidBackend::info("1-1:1.0"));
  start();
  const std::string line = "device 1-1:1.0 [SER-1] could not be set up: Discover: rx timeout; next try in ";
  struct Step {
    bool setUpBefore;  // SetupDone was called for the opening that failed next
    int pauseSeconds;
    log::Level level;
  };
  const Step steps[] = {{false, 1, log::Level::Info}, {false, 2, log::Level::Debug}, {true, 1, log::Level::Info}};
  int opens = 1;
  for (const Step& s : steps) {
    TransportRef t = next();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(backend->opens("1-1:1.0"), opens);
    if (s.setUpBefore) listener->SetupDone("1-1:1.0");
    auto closed = std::make_shared<std::atomic<bool>>(false);
    t->OnClose([closed] { *closed = true; });
    listener->RetryLater("1-1:1.0", "Discover: rx timeout");
    const auto failedAt = std::chrono::steady_clock::now();
    t->Close();
    ASSERT_TRUE(waitFor([&] { return closed->load(); }));
    const auto lines = logs.lines();
    const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const auto& l) {
      return l.msg.find("could not be set up") != std::string::npos;
    });
    ASSERT_NE(last, lines.rend()) << logs.text();
    EXPECT_EQ(last->msg, line + std::to_string(s.pauseSeconds) + " s");
    EXPECT_EQ(last->level, s.level);

    // Held back for the pause although the path is free and scans go on.
    TransportRef again = next(std::chrono::seconds(s.pauseSeconds) + milliseconds(2000));
    ASSERT_NE(again, nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - failedAt, std::chrono::seconds(s.pauseSeconds));
    EXPECT_EQ(backend->opens("1-1:1.0"), ++opens);
    opened->send(again);  // the next step takes it
  }
  EXPECT_EQ(logs.count("could not be set up", log::Level::Info), 2) << logs.text();
}

// A pulled device starts over: it comes back (on another path, as USB gives a new address) and is
// opened at the next scan, its earlier failures forgotten.
TEST_F(HotplugListenerTest, UnpluggedDeviceForgetsItsFailedSetUps) {
  RecordingSink logs(log::Level::Debug);
  backend->plug(FakeHidBackend::info("1-1:1.0"));
  start();
  TransportRef t = next();
  ASSERT_NE(t, nullptr);
  listener->RetryLater("1-1:1.0", "Description: incomplete block (0 bytes)");
  listener->RetryLater("1-1:1.0", "Description: incomplete block (0 bytes)");  // 2 s now
  backend->unplug("1-1:1.0");
  ASSERT_TRUE(waitFor([&] { return listener->openPaths().empty(); }));
  waitScans(1);
  backend->plug(FakeHidBackend::info("1-1:1.0"));  // the same path again, for the sake of the test

  EXPECT_NE(next(milliseconds(1500)), nullptr) << "held back although the device was pulled";
}

TEST(HotplugListenerDefaultBackend, UsesTheInstalledProcessBackend) {
  auto backend = std::make_shared<FakeHidBackend>();
  installHidBackend(backend);
  backend->plug(FakeHidBackend::info("3-1:1.0"));
  auto listener = HotplugListener::CreateHotplugListener();
  auto got = std::make_shared<Chan<TransportRef>>(1);
  listener->Start([got](TransportRef t) { got->send(std::move(t)); });
  TransportRef t = got->recvFor(milliseconds(2000)).value_or(nullptr);
  listener->Stop();

  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Path(), "3-1:1.0");
  EXPECT_EQ(&hidBackend(), backend.get());
  auto closed = std::make_shared<std::atomic<bool>>(false);
  t->OnClose([closed] { *closed = true; });
  t->Close();
  EXPECT_TRUE(waitFor([&] { return closed->load(); }));
}

}  // namespace
}  // namespace tervano::usb
