#include "base/output_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tervano {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe as small as the kernel allows, so that a reader that does not read is found out after a
// page of output.
struct SmallPipe {
  SmallPipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  }
  ~SmallPipe() {
    closeReadEnd();
    ::close(fds[1]);
  }
  void closeReadEnd() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  // Reads until `n` bytes arrived or the writer's end gives nothing more for a while.
  std::string read(std::size_t n) {
    std::string out;
    char buf[8192];
    while (out.size() < n) {
      const ssize_t got = ::read(fds[0], buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  int fds[2] = {-1, -1};
};

class OutputQueueTest : public ::testing::Test {
 protected:
  // A write into a pipe without a reader must fail with EPIPE here, as in the program.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

// Texts longer than a pipe's atomic write, pushed from several threads at once.
TEST_F(OutputQueueTest, TextsArriveWholeAndInPushOrderPerThread) {
  SmallPipe pipe;
  constexpr int kThreads = 4, kTexts = 50;
  std::vector<std::string> texts[kThreads];
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kTexts; ++i) {
      // "<thread> <index> xxxx...\n", 1 to 9 KB long
      std::string text = std::to_string(t) + " " + std::to_string(i) + " ";
      text.append(1000 + 8000 * ((t * kTexts + i) % 7) / 6, static_cast<char>('a' + t));
      text += '\n';
      total += text.size();
      texts[t].push_back(std::move(text));
    }
  }
  std::string got;
  {
    OutputQueue q(pipe.fds[1]);
    std::thread reader([&] { got = pipe.read(total); });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (const auto& text : texts[t]) {
          // The reader keeps up only in bursts: a full queue drops, so wait for room between texts.
          while (!q.push(text)) std::this_thread::sleep_for(1ms);
        }
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_TRUE(q.flushUntil(Clock::now() + 30s));
    reader.join();
  }
  ASSERT_EQ(got.size(), total);
  std::size_t next[kThreads] = {};
  for (std::size_t at = 0; at < got.size();) {
    const std::size_t end = got.find('\n', at) + 1;
    const std::string line = got.substr(at, end - at);
    const int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 20);
    ASSERT_LT(next[t], texts[t].size());
    ASSERT_EQ(line, texts[t][next[t]]) << "thread " << t << " text " << next[t];
    ++next[t];
    at = end;
  }
}

TEST_F(OutputQueueTest, AReaderThatDoesNotReadCostsDroppedLinesNotWaiting) {
  SmallPipe pipe;
  constexpr std::size_t kCapacity = 4;
  const std::string page(4095, 'x');  // with its line end, one text fills the pipe
  std::atomic<int> firstDrops{0};
  OutputQueue q(
      pipe.fds[1], [&] { ++firstDrops; }, kCapacity);

  // At most: one text in the pipe, one in the writer's blocked write, kCapacity queued.
  constexpr int kPushed = 40;
  int accepted = 0;
  for (int i = 0; i < kPushed; ++i) accepted += q.push(page + "\n");
  const std::string threeLines = "a\nb\nc\n";
  EXPECT_FALSE(q.push(threeLines));

  EXPECT_LE(accepted, static_cast<int>(kCapacity) + 2);
  EXPECT_GE(accepted, static_cast<int>(kCapacity));
  EXPECT_EQ(q.droppedLines(), static_cast<std::uint64_t>(kPushed - accepted + 3));
  EXPECT_EQ(firstDrops, 1);
  // The writer is stuck on the pipe: a flush gives up at its deadline.
  EXPECT_FALSE(q.flushUntil(Clock::now() + 200ms));

  // Once the reader reads, what was accepted arrives whole.
  std::string got;
  std::thread reader([&] { got = pipe.read(static_cast<std::size_t>(accepted) * page.size() + accepted); });
  EXPECT_TRUE(q.flushUntil(Clock::now() + 30s));
  reader.join();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(accepted) * (page.size() + 1));
  EXPECT_EQ(got.find_first_not_of("x\n"), std::string::npos);
  EXPECT_TRUE(q.push("after\n"));  // room again
  EXPECT_EQ(firstDrops, 1);
}

// A flood of log lines at a reader that does not read: the lines take their share and no more, and
// every reading still finds its place.
TEST_F(OutputQueueTest, LogLinesNeverTakeTheReadingsPlaces) {
  SmallPipe pipe;
  constexpr std::size_t kCapacity = 12, kLogShare = 3;
  const std::string page(4095, 'x');
  OutputQueue q(pipe.fds[1], {}, kCapacity, kLogShare);
  // One text fills the pipe and the next one blocks the writer: from then on nothing leaves the queue.
  ASSERT_TRUE(q.push(page + "\n"));
  ASSERT_TRUE(q.push(page + "\n"));
  for (int inPipe = 0; inPipe < static_cast<int>(page.size()) + 1;) {
    std::this_thread::sleep_for(1ms);
    ASSERT_EQ(::ioctl(pipe.fds[0], FIONREAD, &inPipe), 0);
  }
  int logsAccepted = 0;
  for (int i = 0; i < 100; ++i) logsAccepted += q.pushLog("log " + std::to_string(i) + "\n");
  EXPECT_EQ(logsAccepted, static_cast<int>(kLogShare));
  int readingsAccepted = 0;
  for (int i = 0; i < 100; ++i) readingsAccepted += q.push("reading " + std::to_string(i) + "\n");
  // The second page may still wait in the queue, too.
  EXPECT_GE(readingsAccepted, static_cast<int>(kCapacity - kLogShare) - 1);
  EXPECT_EQ(q.droppedLines(), static_cast<std::uint64_t>(200 - logsAccepted - readingsAccepted));

  // Once read, everything accepted arrives, in push order, and the share is free again.
  std::string got;
  std::thread reader([&] { got = pipe.read(2 * (page.size() + 1)); });
  EXPECT_TRUE(q.flushUntil(Clock::now() + 30s));
  reader.join();
  // All of it is in the pipe by now, and less than the pipe holds.
  char buf[4096];
  const ssize_t n = ::read(pipe.fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string tail(buf, static_cast<std::size_t>(n));
  std::string want;
  for (int i = 0; i < logsAccepted; ++i) want += "log " + std::to_string(i) + "\n";
  for (int i = 0; i < readingsAccepted; ++i) want += "reading " + std::to_string(i) + "\n";
  EXPECT_EQ(tail, want);
  for (std::size_t i = 0; i < kLogShare; ++i) EXPECT_TRUE(q.pushLog("again\n")) << i;
}

TEST_F(OutputQueueTest, AGoneReaderIsToldOnceAndLaterTextsAreDiscarded) {
  const struct {
    const char* name;
    bool hookFirst;  // the hook is in place before the reader goes, or set only afterwards
  } cases[] = {{"hook in place", true}, {"hook set later", false}};
  for (const auto& c : cases) {
    SmallPipe pipe;
    OutputQueue q(pipe.fds[1]);
    Chan<int> told(4);
    const auto hook = [&told] { told.trySend(1); };
    if (c.hookFirst) q.onReaderGone(hook);
    pipe.closeReadEnd();
    EXPECT_TRUE(q.push("nobody reads this\n")) << c.name;
    EXPECT_TRUE(q.flushUntil(Clock::now() + 30s)) << c.name;
    EXPECT_TRUE(q.readerGone()) << c.name;
    if (!c.hookFirst) q.onReaderGone(hook);
    EXPECT_EQ(told.recvFor(10s), 1) << c.name;

    EXPECT_FALSE(q.push("nor this\n")) << c.name;
    EXPECT_TRUE(q.flushUntil(Clock::now() + 30s)) << c.name;
    EXPECT_EQ(told.tryRecv(), std::nullopt) << c.name << ": told more than once";
    EXPECT_EQ(q.droppedLines(), 0u) << c.name << ": a gone reader is no slow one";
  }
}

}  // namespace
}  // namespace tervano
