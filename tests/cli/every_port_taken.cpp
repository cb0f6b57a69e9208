// Linked into a test build of the program: every TCP address it binds is taken, as when other
// programs hold every port of its range. The program's own code runs unchanged; only libc's bind
// is replaced, for the executable and every library it loads.
#include <errno.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  if (addr != nullptr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
    errno = EADDRINUSE;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_bind, fd, addr, len));
}
