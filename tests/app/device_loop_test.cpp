#include "app/device_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/registry.h"
#include "base/output_queue.h"
#include "exports/console/console_sink.h"
#include "readings/queued_sink.h"
#include "readings/sink_list.h"
#include "support/collecting_sink.h"
#include "support/fake_device.h"
#include "support/wait.h"

namespace tervano::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using trelbus::fake::answer;
using treldevice::fake::FakeDevice;
using treldevice::fake::putFloat;
using testing::waitFor;

// A device that measures on demand: answers the set-up from FakeDevice, counts triggers and
// reads, and notes when each request came.
struct MeasuringDevice {
  FakeDevice setup;
  std::vector<float> values{21.456f, 1234.56f};
  size_t failingTriggers = 0;  // this many first triggers are answered with an error status
  // How long a trigger takes to reach the device (a slow or busy link): its conversion starts on
  // arrival.
  std::chrono::milliseconds triggerLatency{0};
  std::mutex mu;
  std::vector<std::pair<uint8_t, Clock::time_point>> log;  // command, arrival
  size_t triggersSeen = 0;

  Result<trelbus::TrelRxPkg> operator()(const trelbus::TrelTxPkg& req) {
    bool fail = false;
    if (req.Cmd == 12 && triggerLatency > 0ms) std::this_thread::sleep_for(triggerLatency);
    {
      std::lock_guard lk(mu);
      log.emplace_back(req.Cmd, Clock::now());
      if (req.Cmd == 12) fail = triggersSeen++ < failingTriggers;
    }
    if (req.Cmd == 12) return answer(fail ? 5 : 0);
    if (req.Cmd == 9) {
      trelbus::Bytes p{0x13};  // counter 3, flag bit 0
      for (float v : values) putFloat(p, v);
      return answer(0, p);
    }
    return setup(req);
  }

  std::vector<std::pair<uint8_t, Clock::time_point>> requests() {
    std::lock_guard lk(mu);
    return log;
  }

  size_t count(uint8_t cmd) {
    size_t n = 0;
    for (auto& request : requests()) n += request.first == cmd;
    return n;
  }
};

// Standard output as the loop sees it: a queue in front of a pipe that the test reads.
class Pipe {
 public:
  OutputQueue& queue() { return queue_; }
  // What the loop printed so far.
  std::string read() {
    EXPECT_TRUE(queue_.flushUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(ends_.fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  struct Ends {
    Ends() { EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0); }
    ~Ends() {
      close(fds[0]);
      close(fds[1]);
    }
    int fds[2] = {-1, -1};
  };
  Ends ends_;
  OutputQueue queue_{ends_.fds[1]};  // ends before the pipe closes
};

// The loop with the sinks of the page and of standard output, and a collecting one that sees every
// call; `extra` sinks go after them.
struct LoopFixture : ::testing::Test {
  void SetUp() override {
    registry->setHub(&hub);
    sinks.Add(collected);
    sinks.Add(registry);
    sinks.Add(std::make_shared<console::ConsoleSink>(out.queue()));
  }
  wshandler::WsHandler hub;
  std::shared_ptr<deviceMap> registry = std::make_shared<deviceMap>("tervano", "v0.5");
  std::shared_ptr<testing::CollectingSink> collected = std::make_shared<testing::CollectingSink>();
  Pipe out;
  readings::SinkList sinks;
  LoopContext ctx() { return LoopContext{&sinks}; }
};

TEST_F(LoopFixture, PollsOnScheduleAndCleansUpOnUnplug) {
  auto device = std::make_shared<MeasuringDevice>();
  device->setup.serial = 4711;  // conversion 250 ms + pause 750 ms: a tick every second
  auto bus = std::make_shared<trelbus::fake::FakeBus>("sim:1-4:1.0");
  bus->setHandler([device](const trelbus::TrelTxPkg& r) { return (*device)(r); });
  auto ctxv = ctx();
  std::vector<std::string> done;  // the loop's thread writes it before the registry holds the device
  ctxv.setupDone = [&](const std::string& path) { done.push_back(path); };
  std::thread loop([&] { deviceHandler(ctxv, bus); });

  // Three ticks (at 0, 1 s and 2 s), however slowly this machine runs them.
  EXPECT_TRUE(waitFor([&] { return device->count(9) >= 3; }, 15s));
  EXPECT_EQ(registry->size(), 1u);
  bus->Close();
  loop.join();
  EXPECT_EQ(done, std::vector<std::string>{"sim:1-4:1.0"});
  EXPECT_EQ(registry->size(), 0u);

  std::vector<Clock::time_point> triggers, reads;
  for (auto& [cmd, at] : device->requests()) {
    if (cmd == 12) triggers.push_back(at);
    if (cmd == 9) reads.push_back(at);
  }
  // The unplug may come between a trigger and its read, never a read without its trigger.
  ASSERT_GE(reads.size(), 3u);
  ASSERT_TRUE(triggers.size() == reads.size() || triggers.size() == reads.size() + 1) << triggers.size();
  for (size_t i = 0; i < reads.size(); ++i) {
    const auto delay = reads[i] - triggers[i];
    EXPECT_GE(delay, 270ms);    // conversion time and margin, never earlier
    EXPECT_LT(delay, 1000ms);   // within its own tick
  }
  // On a fixed schedule, not counted from the end of each reading (which would make every period
  // 1.27 s or more): however late one tick was woken, a later one is on time again.
  Clock::duration shortest = std::chrono::hours(1);
  for (size_t i = 1; i < triggers.size(); ++i) {
    EXPECT_GT(triggers[i] - triggers[i - 1], 900ms);
    shortest = std::min(shortest, triggers[i] - triggers[i - 1]);
  }
  EXPECT_LT(shortest, 1200ms);
  const std::string reading = "KVO-T2 / 4711 (3): \n- Temp: 21.46 \u00b0C\n- Hum: 1.235e+03 %\n";
  std::string expected;
  for (size_t i = 0; i < reads.size(); ++i) expected += reading;
  EXPECT_EQ(out.read(), expected);
  const auto events = collected->events();
  ASSERT_EQ(events.size(), reads.size() + 2);
  EXPECT_EQ(events.front(), "appeared 4711");
  EXPECT_EQ(events[1], "reading 4711 3 21.456 1234.56");
  EXPECT_EQ(events.back(), "gone 4711");
}

// A trigger that takes a while to reach the device, the first one included, still gets the whole
// conversion time before its read.
TEST_F(LoopFixture, ASlowTriggerGetsItsWholeConversionTime) {
  auto device = std::make_shared<MeasuringDevice>();
  device->setup.serial = 4711;
  device->triggerLatency = 60ms;
  auto bus = std::make_shared<trelbus::fake::FakeBus>("sim:1-4:1.0");
  bus->setHandler([device](const trelbus::TrelTxPkg& r) { return (*device)(r); });
  auto ctxv = ctx();
  std::thread loop([&] { deviceHandler(ctxv, bus); });
  EXPECT_TRUE(waitFor([&] { return device->count(9) >= 2; }, 15s));
  bus->Close();
  loop.join();
  std::vector<Clock::time_point> triggers, reads;
  for (auto& [cmd, at] : device->requests()) {
    if (cmd == 12) triggers.push_back(at);
    if (cmd == 9) reads.push_back(at);
  }
  ASSERT_GE(reads.size(), 2u);
  for (size_t i = 0; i < reads.size(); ++i) EXPECT_GE(reads[i] - triggers[i], 270ms) << "read " << i;
}

TEST_F(LoopFixture, FailedTriggerReadsNothingUntilTheNextGoodOne) {
  auto device = std::make_shared<MeasuringDevice>();
  device->failingTriggers = 2;  // the ticks at 0 and 1 s; the one at 2 s succeeds
  auto bus = std::make_shared<trelbus::fake::FakeBus>();
  bus->setHandler([device](const trelbus::TrelTxPkg& r) { return (*device)(r); });
  const auto ctxv = ctx();
  std::thread loop([&] { deviceHandler(ctxv, bus); });
  EXPECT_TRUE(waitFor([&] { return device->count(9) >= 1; }, 15s));
  bus->Close();
  loop.join();
  std::string order;
  for (auto& request : device->requests()) {
    if (request.first == 12) order += 'T';
    if (request.first == 9) order += 'R';
  }
  EXPECT_EQ(order, "TTTR");
}

// The listener opens the device again later and the set-up starts over: the failure is reported
// while the transport is still open (so the path is held back first), then the transport closes.
TEST_F(LoopFixture, ModelThatCannotBeBuiltIsReportedAndClosedForAFreshTry) {
  auto bus = std::make_shared<trelbus::fake::FakeBus>("sim:1-9:1.0");  // answers nothing
  std::vector<std::string> failed;
  int done = 0;
  LoopContext c = ctx();
  c.setupFailed = [&](const std::string& path, const Failure& why) {
    failed.push_back(path + " " + why.msg + (bus->IsOpen() ? " (open)" : " (closed)"));
  };
  c.setupDone = [&](const std::string&) { ++done; };

  deviceHandler(c, bus);

  EXPECT_EQ(failed, std::vector<std::string>{"sim:1-9:1.0 Discover: rx timeout (open)"});
  EXPECT_EQ(done, 0);
  EXPECT_FALSE(bus->IsOpen());
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(out.read(), "");
}

// Some modules pad their texts with zero bytes; they are printed and listed whole.
TEST_F(LoopFixture, TextsWithZeroBytesArePrintedAndListedWhole) {
  using namespace std::string_literals;
  auto device = std::make_shared<MeasuringDevice>();
  device->setup.serial = 4711;
  device->setup.name = "KVO\0T2"s;
  device->setup.swDesc = "beta\0\0"s;
  device->setup.channels[0].name = "Te\0mp"s;
  auto bus = std::make_shared<trelbus::fake::FakeBus>();
  bus->setHandler([device](const trelbus::TrelTxPkg& r) { return (*device)(r); });
  const auto ctxv = ctx();
  std::thread loop([&] { deviceHandler(ctxv, bus); });
  std::string text;
  EXPECT_TRUE(waitFor([&] { return (text += out.read()).find(" %\n") != std::string::npos; }, 15s)) << text;
  const auto list = registry->devicesJSON();
  bus->Close();
  loop.join();

  EXPECT_EQ(text, "KVO\0T2 / 4711 (3): \n- Te\0mp: 21.46 \u00b0C\n- Hum: 1.235e+03 %\n"s);
  ASSERT_TRUE(list);
  EXPECT_NE(list->find("\"Name\":\"KVO\\u0000T2\""), std::string::npos) << *list;
  EXPECT_NE(list->find("\"SwVers\":\"v1.4 (beta\\u0000\\u0000)\""), std::string::npos) << *list;
  EXPECT_NE(list->find("\"Name\":\"Te\\u0000mp\""), std::string::npos) << *list;
}

TEST_F(LoopFixture, BrowsersGetEveryReadingAsRtData) {
  auto sub = std::make_shared<wshandler::Subscriber>();
  sub->closeSlow = [] {};
  sub->onQueued = [] {};
  hub.addSubscriber(sub);
  auto device = std::make_shared<MeasuringDevice>();
  device->setup.serial = 9;
  auto bus = std::make_shared<trelbus::fake::FakeBus>();
  bus->setHandler([device](const trelbus::TrelTxPkg& r) { return (*device)(r); });
  const auto ctxv = ctx();
  std::thread loop([&] { deviceHandler(ctxv, bus); });
  EXPECT_TRUE(waitFor([&] { return device->count(9) >= 1; }, 15s));
  bus->Close();
  loop.join();
  std::vector<std::string> msgs;
  while (auto m = sub->msgs.tryRecv()) msgs.push_back(**m);
  ASSERT_EQ(msgs.size(), 3u);  // devices (added), rt-data, devices (removed)
  EXPECT_EQ(msgs[0].rfind(R"({"type":"devices","data":{"9":)", 0), 0u);
  EXPECT_EQ(
      msgs[1].rfind(R"({"type":"rt-data","data":{"serial":9,"values":{"1":[{"value":21.456,"time":")", 0), 0u)
      << msgs[1];
  EXPECT_EQ(msgs[2], R"({"type":"devices","data":{}})");
}

// A sink whose peer hangs: its worker blocks in the chosen call until the test releases it. The
// loop and the other sinks must not notice.
class HangingSink final : public readings::QueuedSink {
 public:
  enum class Hang { OnAppeared, OnReading, OnGone };
  HangingSink(Hang hang, std::size_t capacity)
      : QueuedSink({.name = "hanging", .capacity = capacity}), hang_(hang) {
    startWorker();
  }
  ~HangingSink() override {
    release();
    stopWorker();
  }
  void release() { released_.close(); }
  // Stuck in the call right now.
  bool hanging() const { return entered_.load() && !left_.load(); }

 private:
  void block(Hang at) {
    if (at != hang_) return;
    entered_ = true;
    (void)released_.recv();
    left_ = true;
  }
  void handleAppeared(const readings::DevicePtr&) override { block(Hang::OnAppeared); }
  void handleReading(const readings::Reading&) override { block(Hang::OnReading); }
  void handleGone(const readings::DevicePtr&) override { block(Hang::OnGone); }

  const Hang hang_;
  std::atomic<bool> entered_{false}, left_{false};
  Chan<bool> released_{1};
};

TEST_F(LoopFixture, AHangingSinkDelaysNeitherTheScheduleNorTheOtherSinks) {
  using Hang = HangingSink::Hang;
  struct Case {
    const char* name;
    Hang hang;
    std::size_t capacity;
  };
  const Case cases[] = {
      {"hangs on the module's appearance", Hang::OnAppeared, 1024},
      {"hangs on the first reading", Hang::OnReading, 1024},
      {"hangs on the first reading, queue of one", Hang::OnReading, 1},
      {"hangs on the module's departure", Hang::OnGone, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hanging = std::make_shared<HangingSink>(c.hang, c.capacity);
    auto seen = std::make_shared<testing::CollectingSink>();
    readings::SinkList list;
    list.Add(hanging);
    list.Add(seen);
    auto device = std::make_shared<MeasuringDevice>();
    device->setup.serial = 4711;  // a tick every second
    auto bus = std::make_shared<trelbus::fake::FakeBus>();
    bus->setHandler([device](const trelbus::TrelTxPkg& r) { return (*device)(r); });
    const LoopContext lc{&list};
    std::thread loop([&] { deviceHandler(lc, bus); });

    // Four readings reach the other sink while the hanging one is stuck; a loop that waited for it
    // would hand over none.
    EXPECT_TRUE(seen->waitForReadings(4, 30s));
    EXPECT_TRUE(c.hang == Hang::OnGone || hanging->hanging());
    bus->Close();
    loop.join();  // the departure is queued, not waited for
    EXPECT_TRUE(c.hang != Hang::OnGone || waitFor([&] { return hanging->hanging(); }));
    const auto events = seen->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "gone 4711");
    // One reading per tick, stamped with its tick's time, none bunched up behind the hanging sink.
    const auto got = seen->readings();
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i]->time - got[i - 1]->time, 900ms);
    if (c.capacity == 1) EXPECT_GE(hanging->DroppedReadings(), 2u);
    hanging->release();
  }
}

}  // namespace
}  // namespace tervano::app
