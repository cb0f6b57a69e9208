// The hot path allocates nothing: every reading of a module with a hundred rules, crossing the
// limits back and forth so that alarms fire and clear with every reading, is evaluated and handed
// to the program's notifiers without one allocation on the polling loop's thread. The count is
// this thread's own operator new calls (the notifiers' threads allocate as they please).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "alarm_fixture.h"
#include "base/log.h"
#include "exports/alarms/alarm_sink.h"

namespace {
thread_local bool tCounting = false;
thread_local std::size_t tAllocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (tCounting) ++tAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tervano::alarms {
namespace {

using namespace std::chrono_literals;

// Allocations made by `f` on this thread.
template <class F>
std::size_t allocationsOf(F&& f) {
  tAllocations = 0;
  tCounting = true;
  f();
  tCounting = false;
  return tAllocations;
}

TEST(AlarmHotPath, NoAllocationPerReading) {
  // The counter itself must see an allocation, or the zero below would prove nothing.
  EXPECT_EQ(allocationsOf([] { delete new int(1); }), 1u);

  log::setLevel(log::Level::Error);  // the log notifier would format a line per event otherwise
  AlarmConfig config;
  config.desktop = false;
  config.mqtt = [](const std::string&, const std::string&) {};
  config.availabilityRoot = "tervano/bench";
  config.discoveryPrefix = "homeassistant";
  config.page = [](const std::string&) {};
  std::vector<test::ChannelSpec> channels;
  for (int c = 1; c <= 8; ++c) channels.push_back({strprintf("Ch %d", c), "V", "%0.2f"});
  for (int i = 0; i < 100; ++i) {
    const int ch = i % 8 + 1;
    const char* extra = i % 4 == 0   ? ",hysteresis=1"
                        : i % 4 == 1 ? ",for=2s"
                        : i % 4 == 2 ? ",repeat=3s"
                                     : "";
    config.rules.push_back(i % 2 ? strprintf("Ch %d>%d%s", ch, 10 + i % 7, extra)
                                 : strprintf("4711/%d<%d%s", ch, 5 + i % 3, extra));
  }
  auto sink = AlarmSink::Create(config);
  ASSERT_TRUE(sink.ok()) << sink.error().msg;
  auto module = test::makeModule(4711, "Bench", channels);
  (*sink)->DeviceAppeared(module);

  // Made before counting: the readings are the loop's, not the evaluator's.
  std::vector<readings::ReadingPtr> readings;
  for (int i = 0; i < 2000; ++i) {
    const float v = i % 3 == 0 ? 0.0f : i % 3 == 1 ? 100.0f : std::numeric_limits<float>::quiet_NaN();
    readings.push_back(test::makeReading(module, i, std::vector<float>(8, v)));
  }
  const std::size_t n = allocationsOf([&] {
    for (const auto& r : readings) (*sink)->NewReading(r);
  });
  EXPECT_EQ(n, 0u);
  (*sink)->DeviceGone(module);
  (*sink)->Stop(std::chrono::steady_clock::now() + 10s);
}

}  // namespace
}  // namespace tervano::alarms
