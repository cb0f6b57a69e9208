#include "app/schedule.h"

#include <gtest/gtest.h>

namespace tervano::app {
namespace {

using namespace std::chrono_literals;

TEST(Schedule, PeriodFromCycle) {
  struct Case {
    milliseconds conversion, pause, period;
  } cases[] = {
      {0ms, 0ms, 1s},          {200ms, 300ms, 1s},       {500ms, 500ms, 1s},
      {1000ms, 1ms, 5s},       {2000ms, 2000ms, 5s},     {2000ms, 2001ms, 10s},
      {4500ms, 4500ms, 10s},   {4500ms, 4501ms, 1min},   {30000ms, 29999ms, 1min},
      {30000ms, 30000ms, 2min}, {65535ms, 65535ms, 3min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schedulePeriod(c.conversion, c.pause), c.period)
        << c.conversion.count() << "+" << c.pause.count();
  }
}

TEST(Schedule, ReadDelayIsConversionPlus20ms) { EXPECT_EQ(readDelay(200ms), 220ms); }

// A read that cannot fire inside one period would never happen; the period grows instead.
TEST(Schedule, ReadDelayAlwaysFitsInsideThePeriod) {
  struct Case {
    milliseconds conversion, pause, period;
  } cases[] = {
      {980ms, 0ms, 5s},      // 1000 ms read delay in a 1 s period
      {979ms, 0ms, 1s},      // 999 ms still fits
      {4990ms, 0ms, 10s},    // 5010 ms does not fit 5 s
      {9990ms, 0ms, 1min},   // 10010 ms does not fit 10 s
      {59990ms, 0ms, 2min},  // 60010 ms does not fit 1 min
  };
  for (const auto& c : cases) {
    const auto p = schedulePeriod(c.conversion, c.pause);
    EXPECT_EQ(p, c.period) << c.conversion.count();
    EXPECT_LT(readDelay(c.conversion), p);
  }
}

}  // namespace
}  // namespace tervano::app
