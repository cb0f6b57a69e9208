#include "base/chan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tervano {
namespace {

using namespace std::chrono_literals;

// Retries until the receiver is parked in recv(); the deadline only guards against a hang.
bool trySendUntilTaken(Chan<int>& ch, int v) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ch.trySend(v)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Chan, HandOverTrySendNeedsAWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.trySend(1));
  EXPECT_EQ(ch.tryRecv(), std::nullopt);

  std::optional<int> got;
  std::thread receiver([&] { got = ch.recv(); });
  EXPECT_TRUE(trySendUntilTaken(ch, 7));
  receiver.join();
  EXPECT_EQ(got, 7);
  EXPECT_FALSE(ch.trySend(8));  // the receiver is gone again
}

TEST(Chan, OneEntryQueueDropsWhenFull) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_FALSE(ch.trySend(2));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.tryRecv(), std::nullopt);
}

TEST(Chan, RecvUntilTimesOutEmpty) {
  Chan<int> ch(1);
  EXPECT_EQ(ch.recvUntil(std::chrono::steady_clock::now() + 20ms), std::nullopt);
  EXPECT_EQ(ch.recvFor(0ms), std::nullopt);
  ASSERT_TRUE(ch.trySend(3));
  EXPECT_EQ(ch.recvFor(1h), 3);  // a queued value comes back without waiting
}

TEST(Chan, CloseWakesReceiverAfterDrain) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.trySend(4));
  ch.close();
  EXPECT_FALSE(ch.trySend(5));
  EXPECT_EQ(ch.recv(), 4);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

}  // namespace
}  // namespace tervano
