// NotifySocket: the test's stand-in for the service manager's end of the notification protocol, a
// datagram socket bound in a temporary folder (or in the abstract namespace) that collects what
// the program sends.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tervano::testing {

class NotifySocket {
 public:
  // A socket file in a fresh folder; with `abstract`, "@<name>" in the abstract namespace instead.
  explicit NotifySocket(bool abstract = false) : dir_("tervano-notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    socklen_t len;
    if (abstract) {
      address_ = "@tervano-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count());
      std::memcpy(sa.sun_path + 1, address_.data() + 1, address_.size() - 1);
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    } else {
      address_ = (dir_.path() / "notify").string();
      std::memcpy(sa.sun_path, address_.c_str(), address_.size() + 1);
      len = sizeof sa;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), len) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return ok_; }
  // What NOTIFY_SOCKET names.
  const std::string& address() const { return address_; }

  // The next datagram, waiting at most `limit`; nullopt when none came.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  TempDir dir_;
  int fd_ = -1;
  bool ok_ = false;
  std::string address_;
};

}  // namespace tervano::testing
