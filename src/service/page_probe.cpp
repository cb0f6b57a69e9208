/*
 * Performs one HTTP GET over a non-blocking loopback socket and judges the answer by its status
 * line. Connecting, sending and receiving each wait in waitFor against the same deadline, so time
 * used by one step is taken from the next. The Socket object closes the descriptor on every return
 * path.
 */
#include "service/page_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strfmt.h"

namespace tervano::service {
namespace {

using Clock = std::chrono::steady_clock;

// An answer longer than this is read no further: the page is a few kilobytes, and the status line
// has been seen long before.
constexpr std::size_t kAnswerLimit = 1 << 20;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // The cast above rounds down, so 1.7 ms left becomes 1; adding one keeps poll from waking just
    // short of the deadline. A time-out or an interrupting signal goes round again with the time
    // recomputed.
    const int n = ::poll(&p, 1, static_cast<int>(left) + 1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call on the socket says what is wrong
  }
}

}  // namespace

Error ProbePage(int port, const std::string& host, const std::string& path, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  const auto fail = [&](const char* what) {
    return makeError(strprintf("page at 127.0.0.1:%d: %s", port, what));
  };
  Socket s;
  if (s.fd() < 0) return fail(std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
    return fail(std::strerror(errno));
  if (!waitFor(s.fd(), POLLOUT, deadline)) return fail("no connection in time");
  // Writable only means that the connection attempt has ended; whether it succeeded, or was
  // refused for instance, is read from SO_ERROR.
  int soError = 0;
  socklen_t len = sizeof soError;
  ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soError, &len);
  if (soError != 0) return fail(std::strerror(soError));

  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    if (!waitFor(s.fd(), POLLOUT, deadline)) return fail("request not taken in time");
    const ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // After EAGAIN or EINTR nothing is added to sent, so the loop waits and offers the same bytes
    // again; a partial send continues from where it stopped.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(std::strerror(errno));
    if (n > 0) sent += static_cast<std::size_t>(n);
  }

  std::string answer;
  char buf[4096];
  for (;;) {
    if (!waitFor(s.fd(), POLLIN, deadline)) return fail("no whole answer in time");
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    // The request asked for "Connection: close", so the server's close marks the end of the answer
    // and no length needs parsing.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    // Past the limit, bytes are still received but discarded, so the loop goes on until the close
    // or the deadline. The stored text can exceed the limit by less than one buffer.
    if (answer.size() < kAnswerLimit) answer.append(buf, static_cast<std::size_t>(n));
  }
  // Without a line end, find gives npos and the whole answer counts as the status; an empty answer
  // therefore fails below.
  const std::string_view status = std::string_view(answer).substr(0, answer.find("\r\n"));
  if (status.starts_with("HTTP/1.1 200 ") || status == "HTTP/1.1 200") return std::nullopt;
  return makeError(strprintf("page at 127.0.0.1:%d: answered %s", port, quote(status).c_str()));
}

}  // namespace tervano::service
