#include "base/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace tervano {
namespace {

// A pipe that holds one page takes a large buffer only in pieces, while the reader drains it.
TEST(WriteAll, ShortWritesAreContinuedInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  std::thread reader([&] {
    char buf[1000];  // smaller than the pipe, so the writer sees partial room
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  const Error err = writeAll(fds[1], sent);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// A parent may leave the descriptor non-blocking: a full pipe is waited on, not given up on.
TEST(WriteAll, NonBlockingDescriptorIsWaitedOn) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const std::string sent(64 * 1024, 'x');
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer finds the pipe full
    char buf[1000];
    while (received.size() < sent.size()) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) received.append(buf, n);
      if (n < 0 && errno != EAGAIN) break;
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(writeAllErrno(fds[1], sent), 0);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(received == sent) << received.size();
}

TEST(WriteAll, FailuresNameTheReason) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const struct {
    const char* name;
    int fd;
    std::string_view bytes;
    Error want;
  } cases[] = {
      {"device full", full, "x", Failure{"No space left on device"}},
      {"read end of a pipe", fds[0], "x", Failure{"Bad file descriptor"}},
      {"nothing to write", full, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(writeAll(c.fd, c.bytes), c.want) << c.name;
  ::close(full);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The reason as a number, for a caller that tells a reader that has gone from other failures.
TEST(WriteAll, ErrnoOfTheFailedWrite) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(writeAllErrno(fds[1], "x"), EPIPE);
  EXPECT_EQ(writeAllErrno(full, "x"), ENOSPC);
  EXPECT_EQ(writeAllErrno(full, ""), 0);
  ::close(fds[1]);
  ::close(full);
}

}  // namespace
}  // namespace tervano
