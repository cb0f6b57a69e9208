#include "trelbus/treldevice/fast_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "support/fake_device.h"
#include "support/recording_sink.h"
#include "support/wait.h"
#include "trelbus/treldevice/treldevice.h"

namespace tervano::treldevice {
namespace {

using namespace std::chrono_literals;
using fake::FakeDevice;
using trelbus::Bytes;
using trelbus::WallTime;
using trelbus::fake::answer;
using trelbus::fake::FakeBus;

constexpr uint8_t kMoreData = 0x10;

WallTime t0() { return WallTime(std::chrono::seconds(1632237861)); }

struct Sample {
  uint16_t ts;
  std::vector<float> values;
};

// A ReadNewData answer payload for two channels.
Bytes newData(uint32_t ts, const std::vector<Sample>& samples) {
  Bytes p;
  fake::put32(p, ts);
  for (const auto& s : samples) {
    fake::put16(p, s.ts);
    for (float v : s.values) fake::putFloat(p, v);
  }
  return p;
}

// A device built on a fake bus whose ReadNewData requests go to `fast`.
struct Rig {
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
  std::shared_ptr<const TrelDevice> dev;
  std::atomic<int> reads{0};

  explicit Rig(std::function<Result<trelbus::TrelRxPkg>(int n)> fast) {
    bus->setWriteTime(t0());
    bus->setHandler([this, fast, device = FakeDevice{}](const trelbus::TrelTxPkg& req) {
      if (req.Cmd == 10) return fast(reads++);
      return device(req);
    });
    auto model = TrelDevice::CreateTrelDevice(trelbus::Trelbus::CreateTrelbus(bus));
    if (model) dev = *model;
  }
};

TEST(SampleTime, SixteenBitTickDistance) {
  struct Case {
    uint32_t answerTs;
    uint16_t sampleTs;
    std::chrono::nanoseconds back;
  };
  const Case cases[] = {
      {70000, 4400, 2ms},        // 65600 mod 65536 = 64 ticks
      {65540, 65530, 312500ns},  // across the wrap: 10 ticks, not a negative span
      {1000, 1000, 0ns},        {1000, 1001, 65535 * 31250ns},  // the farthest back a sample can lie
      {32000, 0, 1s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t0() - sampleTime(t0(), c.answerTs, c.sampleTs), c.back) << c.answerTs << " " << c.sampleTs;
}

TEST(FastMode, DeliversDatedSamplesInOrder) {
  Rig rig([](int n) -> Result<trelbus::TrelRxPkg> {
    if (n == 0) return answer(kMoreData, newData(70000, {{4400, {1.5f, 2.5f}}, {4464, {3, 4}}}));
    if (n == 1) return answer(0, newData(65540, {{65530, {5, 6}}}));
    return answer(0, newData(0, {}));
  });
  ASSERT_NE(rig.dev, nullptr);
  auto fm = rig.dev->FastMode();
  fm->Start();
  std::vector<std::shared_ptr<const FastModeValue>> got;
  for (int i = 0; i < 3; ++i) {
    auto v = fm->Ch.recvFor(10s);
    ASSERT_TRUE(v.has_value());
    got.push_back(*v);
  }
  fm->Stop();
  EXPECT_EQ(got[0]->Time, t0() - 2ms);
  EXPECT_EQ(got[0]->Value, (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(got[1]->Time, t0());
  EXPECT_EQ(got[1]->Value, (std::vector<float>{3, 4}));
  EXPECT_EQ(got[2]->Time, t0() - 312500ns);
  EXPECT_EQ(got[2]->Value, (std::vector<float>{5, 6}));
}

TEST(FastMode, PausesOnlyWithoutTheMoreDataFlag) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  Rig rig([&](int n) -> Result<trelbus::TrelRxPkg> {
    {
      std::lock_guard lk(mu);
      at.push_back(std::chrono::steady_clock::now());
    }
    return answer(n == 0 ? kMoreData : 0, newData(0, {}));
  });
  ASSERT_NE(rig.dev, nullptr);
  auto fm = rig.dev->FastMode();
  fm->Start();
  ASSERT_TRUE(testing::waitFor([&] { return rig.reads >= 3; }));
  fm->Stop();
  std::lock_guard lk(mu);
  EXPECT_LT(at[1] - at[0], FastMode::kIdlePause);  // flag set: the next request at once
  EXPECT_GE(at[2] - at[1], FastMode::kIdlePause);  // flag clear: the pause
}

TEST(FastMode, StopWhileBlockedOnAFullQueue) {
  std::atomic<uint16_t> tick{0};
  Rig rig([&](int) -> Result<trelbus::TrelRxPkg> {
    std::vector<Sample> s;
    for (int i = 0; i < 3; ++i) {
      const uint16_t t = tick++;
      s.push_back({t, {float(t), 0}});
    }
    return answer(kMoreData, newData(tick, s));
  });
  ASSERT_NE(rig.dev, nullptr);
  auto fm = rig.dev->FastMode();
  fm->Start();
  ASSERT_TRUE(testing::waitFor([&] { return fm->Ch.size() == FastMode::kQueueRoom; }));
  fm->Stop();
  const int readsAtStop = rig.reads;
  // The thread has ended: the value it held is gone and nothing more is read.
  EXPECT_EQ(fm->Ch.size(), FastMode::kQueueRoom);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.reads, readsAtStop);
  for (size_t i = 0; i < FastMode::kQueueRoom; ++i) {
    auto v = fm->Ch.tryRecv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)->Value[0], float(i));
  }
}

TEST(FastMode, StopWhileNoSampleArrives) {
  Rig rig([](int) -> Result<trelbus::TrelRxPkg> { return answer(0, newData(5, {})); });
  ASSERT_NE(rig.dev, nullptr);
  auto fm = rig.dev->FastMode();
  fm->Start();
  ASSERT_TRUE(testing::waitFor([&] { return rig.reads >= 1; }));
  fm->Stop();
  EXPECT_EQ(fm->Ch.size(), 0u);
  fm->Stop();  // a second Stop returns at once
}

TEST(FastMode, FailingReadsAreLoggedAndRetriedUntilStop) {
  testing::RecordingSink logs(log::Level::Warning);
  {
    Rig rig([](int n) -> Result<trelbus::TrelRxPkg> {
      if (n % 2) return answer(5);  // "Not ready"
      return Failure{"rx timeout"};
    });
    ASSERT_NE(rig.dev, nullptr);
    auto fm = rig.dev->FastMode();
    fm->Start();
    ASSERT_TRUE(testing::waitFor([&] { return rig.reads >= 4; }));
    fm->Stop();
  }
  EXPECT_GE(logs.count("FastMode: rx timeout"), 1) << logs.text();
}

// Once the transport has closed every read fails at once; the reader says so once and waits for
// Stop instead of spinning.
TEST(FastMode, ClosedLinkEndsTheReadingWithOneLine) {
  testing::RecordingSink logs(log::Level::Warning);
  {
    Rig rig([](int) -> Result<trelbus::TrelRxPkg> { return answer(0, newData(5, {})); });
    ASSERT_NE(rig.dev, nullptr);
    auto fm = rig.dev->FastMode();
    fm->Start();
    ASSERT_TRUE(testing::waitFor([&] { return rig.reads >= 1; }));
    rig.bus->Close();
    std::this_thread::sleep_for(400ms);  // more than one idle pause: a live reader would have read again
    fm->Stop();
  }
  EXPECT_EQ(logs.count("FastMode: hid device closed", log::Level::Error), 1) << logs.text().substr(0, 2000);
}

TEST(FastMode, StopBeforeStartAndDestructionWhileRunning) {
  Rig rig([](int) -> Result<trelbus::TrelRxPkg> { return answer(kMoreData, newData(0, {{0, {1, 2}}})); });
  ASSERT_NE(rig.dev, nullptr);
  auto idle = rig.dev->FastMode();
  idle->Stop();  // never started: nothing to wait for
  auto running = rig.dev->FastMode();
  running->Start();
  ASSERT_TRUE(testing::waitFor([&] { return running->Ch.size() > 0; }));
  running.reset();  // the destructor stops the reader before the queue goes
}

}  // namespace
}  // namespace tervano::treldevice
