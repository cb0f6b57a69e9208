#include "base/log_throttle.h"

#include <gtest/gtest.h>

#include "support/recording_sink.h"

namespace tervano::log {
namespace {

using namespace std::chrono_literals;
using Clock = Throttle::Clock;

// A clock that moves only when the test says so.
struct ManualClock {
  Clock::time_point t{std::chrono::hours(1)};
  std::function<Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

TEST(Throttle, OneLineAPeriodAndTheCountOfTheRestOnceItIsOver) {
  testing::RecordingSink log(Level::Warning);
  ManualClock clock;
  Throttle t("refused handshakes", 1s, clock.fn());

  EXPECT_FALSE(t.write(Level::Error, "a.cpp", 1, "f", "refused 1"));
  // Held back from here on; only the first of a period asks for a flush.
  EXPECT_TRUE(t.write(Level::Error, "a.cpp", 2, "f", "refused 2"));
  EXPECT_EQ(t.flushDue(), clock.t + 1s);
  for (int i = 3; i <= 1000; ++i) EXPECT_FALSE(t.write(Level::Error, "a.cpp", 3, "f", "refused"));
  clock.t += 999ms;
  t.flush();  // too early: nothing
  EXPECT_EQ(log.lines().size(), 1u);
  clock.t += 1ms;
  t.flush();
  t.flush();  // said once only
  // The period starts with the next line that goes out.
  EXPECT_FALSE(t.write(Level::Error, "a.cpp", 4, "f", "refused 1001"));
  EXPECT_TRUE(t.write(Level::Error, "a.cpp", 5, "f", "refused 1002"));

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << log.text();
  EXPECT_EQ(lines[0].msg, "refused 1");
  EXPECT_EQ(lines[1].msg, "999 more refused handshakes not shown");
  EXPECT_EQ(lines[1].level, Level::Error);
  EXPECT_EQ(lines[2].msg, "refused 1001");
}

// When nobody flushed in time, the count goes out ahead of the next line instead.
TEST(Throttle, ALateLineCarriesTheCountBeforeIt) {
  testing::RecordingSink log(Level::Debug);
  ManualClock clock;
  Throttle t("requests for foreign hosts", 1s, clock.fn());
  t.write(Level::Debug, "a.cpp", 1, "f", "one");
  t.write(Level::Debug, "a.cpp", 1, "f", "two");
  t.write(Level::Debug, "a.cpp", 1, "f", "three");
  clock.t += 5s;
  t.write(Level::Debug, "a.cpp", 1, "f", "four");
  t.flush();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << log.text();
  EXPECT_EQ(lines[0].msg, "one");
  EXPECT_EQ(lines[1].msg, "2 more requests for foreign hosts not shown");
  EXPECT_EQ(lines[2].msg, "four");
}

TEST(Throttle, LinesBelowTheLevelAreNeitherWrittenNorCounted) {
  testing::RecordingSink log(Level::Warning);
  ManualClock clock;
  Throttle t("x", 1s, clock.fn());
  int formatted = 0;
  const auto arg = [&] { return ++formatted; };
  EXPECT_FALSE(LOG_THROTTLED(t, Level::Debug, "debug %d", arg()));
  EXPECT_FALSE(LOG_THROTTLED(t, Level::Error, "error %d", arg()));
  EXPECT_TRUE(LOG_THROTTLED(t, Level::Error, "error %d", arg()));
  EXPECT_EQ(formatted, 2);
  clock.t += 1s;
  t.flush();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_EQ(lines[0].msg, "error 1");
  EXPECT_EQ(lines[1].msg, "1 more x not shown");
}

}  // namespace
}  // namespace tervano::log
