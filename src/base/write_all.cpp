#include "base/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tervano {

int writeAllErrno(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return n < 0 ? errno : EIO;
  }
  return 0;
}

Error writeAll(int fd, std::string_view bytes) {
  if (const int err = writeAllErrno(fd, bytes)) return Failure{std::strerror(err)};
  return std::nullopt;
}

}  // namespace tervano
