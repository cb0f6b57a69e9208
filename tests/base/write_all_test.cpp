#include "base/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace tervano
