/*
 * Drives ServiceWatch with a local notify socket in the service manager's place, so the tests read
 * the very messages it sends. The first test calls Check directly with made-up times. The other
 * two call Start, after which the watch does its own rounds while the test waits for messages.
 * Liveness holds the time each loop promised to be back, and the page check is a lambda whose
 * result the test controls.
 */
#include "service/service_watch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "notify_socket.h"
#include "support/recording_sink.h"
#include "support/wait.h"

namespace tervano::service {
namespace {

using namespace std::chrono_literals;
using Clock = ServiceWatch::Clock;
using testing::NotifySocket;

// A failed Create is recorded as a test failure and yields null instead of ending the test.
std::shared_ptr<const Notifier> notifierFor(const NotifySocket& manager,
                                            std::optional<std::chrono::microseconds> watchdog) {
  auto n = Notifier::Create(manager.address(), watchdog);
  EXPECT_TRUE(n);
  return n ? std::shared_ptr<const Notifier>(std::move(*n)) : nullptr;
}

TEST(ServiceWatch, ARoundPassesOnlyWhenEveryLoopIsInTimeAndThePageAnswers) {
  NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  const auto t0 = Clock::time_point(1000s);
  Liveness live(2000ms);
  Error page;
  ServiceWatch watch(
      notifierFor(manager, 2s), live, [&] { return page; }, "serving");
  // Due at 1 s with a grace of 2 s: at 3 s it is 2.0 s late, just inside, and at 4 s it is 3.0 s
  // late. The reason counts from the promise, not from the end of the grace.
  auto loop = live.Register("device 4711", t0 + 1s);
  struct Case {
    Clock::duration at;
    Error page;
    std::vector<std::string> failure;  // parts of the reason; empty: the round passes
  };
  const Case cases[] = {
      {0s, std::nullopt, {}},
      {3s, std::nullopt, {}},                                // within the grace
      {4s, std::nullopt, {"device 4711 is 3.0 s overdue"}},  // past it
      {0s, makeError("page at 127.0.0.1:8787: no whole answer in time"), {"no whole answer in time"}},
      {4s, makeError("page down"), {"device 4711 is 3.0 s overdue", "page down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.at).count());
    // The page lambda captures this variable by reference, so the next Check sees the new value.
    page = c.page;
    const auto err = watch.Check(t0 + c.at);
    EXPECT_EQ(err.has_value(), !c.failure.empty());
    for (const auto& part : c.failure) EXPECT_NE(err->msg.find(part), std::string::npos) << err->msg;
  }
}

TEST(ServiceWatch, ReadyComesOnceThePageAnswersAndNothingWithoutAWatchdog) {
  NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  Liveness live(1000ms);
  std::atomic<int> asked{0};
  // The page fails its first three checks, as a server that is not listening yet.
  ServiceWatch watch(
      notifierFor(manager, std::nullopt), live,
      [&]() -> Error { return ++asked <= 3 ? makeError("refused") : std::nullopt; },
      "serving http://localhost:8787");
  watch.Start();
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=serving http://localhost:8787");
  // Three refusals and the first success make four, so READY was held back until then.
  EXPECT_EQ(asked.load(), 4);
  watch.Stopping();
  EXPECT_EQ(manager.next(), "STOPPING=1");
  EXPECT_EQ(manager.next(100ms), std::nullopt);
}

TEST(ServiceWatch, BeatsWhileAllIsAliveAndFallsSilentWhileALoopIsStuck) {
  NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  testing::RecordingSink log(log::Level::Info);
  Liveness live(100ms);
  std::atomic<int> rounds{0};
  ServiceWatch watch(
      notifierFor(manager, 60ms), live,
      [&]() -> Error {
        ++rounds;
        return std::nullopt;
      },
      "serving");
  // An hour ahead, so the loop cannot become overdue by itself during the test.
  auto loop = live.Register("device 4711", Clock::now() + 1h);
  watch.Start();
  ASSERT_EQ(manager.next(), "READY=1\nSTATUS=serving");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(manager.next(), "WATCHDOG=1");

  // The loop promised to be back long ago: the watch says why once and beats no more.
  loop->Beat(Clock::now() - 1s);
  ASSERT_TRUE(testing::waitFor([&] { return log.count("device 4711 is") > 0; }));
  while (manager.next(0ms)) {
  }  // beats sent before the round that found it
  // Three more rounds must run before the silence counts. That shows the watch is still working
  // and withholding its beats, not that it has merely not come round yet.
  const int seen = rounds.load();
  ASSERT_TRUE(testing::waitFor([&] { return rounds.load() >= seen + 3; }));
  EXPECT_EQ(manager.next(0ms), std::nullopt);

  // Back in time: the beats resume.
  loop->Beat(Clock::now() + 1h);
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  EXPECT_TRUE(testing::waitFor([&] { return log.count("again that all is well") > 0; }));

  watch.Stopping();
  // Beats may still be queued ahead of the stop message, so the queue is drained until 200 ms pass
  // without one, and only the last message matters.
  std::optional<std::string> last;
  while (auto m = manager.next(200ms)) last = m;
  EXPECT_EQ(last, "STOPPING=1");  // and no beat after it
}

}  // namespace
}  // namespace tervano::service
