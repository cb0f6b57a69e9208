/*
 * Checks the bookkeeping of promised heartbeats against fixed time points, so that no test has to
 * wait. Register takes a first promise and hands out a heartbeat, Beat replaces the promise, and
 * OverdueAt lists those whose promise plus the grace lies before the given time. Destroying the
 * heartbeat takes it off the list.
 */
#include "service/liveness.h"

#include <gtest/gtest.h>

namespace tervano::service {
namespace {

using namespace std::chrono_literals;
using Clock = Liveness::Clock;

std::vector<std::string> names(const std::vector<Liveness::Overdue>& late) {
  std::vector<std::string> out;
  for (const auto& l : late) out.push_back(l.name);
  return out;
}

TEST(Liveness, AHeartbeatIsOverdueOnlyWhenItsPromiseAndTheGraceHavePassed) {
  const auto t0 = Clock::time_point(100s);
  Liveness live(5000ms);
  // The handles must be kept in variables although nothing reads them: a dropped one would no
  // longer be watched.
  auto a = live.Register("device 1", t0 + 1s);
  auto b = live.Register("device 2", t0 + 10s);
  struct Case {
    Clock::duration at;
    std::vector<std::string> overdue;
  };
  const Case cases[] = {
      {0s, {}},
      {6s, {}},                        // 1 s promised + 5 s grace: just in time
      {6s + 1ms, {"device 1"}},        // beyond it
      {16s, {"device 1", "device 2"}}  // both
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.at).count());
    EXPECT_EQ(names(live.OverdueAt(t0 + c.at)), c.overdue);
  }
  const auto late = live.OverdueAt(t0 + 16s);
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].late, 15s);  // 16 s against the promised 1 s
}

TEST(Liveness, ABeatMovesThePromiseAndAHeartbeatThatLeavesIsNeverOverdue) {
  const auto t0 = Clock::time_point(100s);
  Liveness live(1000ms);
  auto a = live.Register("device 1", t0);
  auto b = live.Register("device 2", t0);
  EXPECT_EQ(names(live.OverdueAt(t0 + 2s)), (std::vector<std::string>{"device 1", "device 2"}));
  // The argument is the next promise, not the time of the beat. With 1 s of grace, device 1 is now
  // overdue only after t0 + 4 s: not at 2 s, but at 5 s.
  a->Beat(t0 + 3s);
  EXPECT_EQ(names(live.OverdueAt(t0 + 2s)), (std::vector<std::string>{"device 2"}));
  b.reset();
  EXPECT_TRUE(live.OverdueAt(t0 + 2s).empty());
  EXPECT_EQ(names(live.OverdueAt(t0 + 5s)), (std::vector<std::string>{"device 1"}));
}

TEST(Liveness, AHeartbeatMayOutliveItsRegister) {
  auto live = std::make_unique<Liveness>(1000ms);
  auto beat = live->Register("device 1", Clock::now());
  live.reset();
  beat->Beat(Clock::now());
  beat.reset();  // leaves a roster that only the heartbeat still held
}

}  // namespace
}  // namespace tervano::service
