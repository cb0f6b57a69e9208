/*
 * Turns the service manager's environment variables into an open datagram socket and sends state
 * messages through it. FromEnvironment reads and clears the variables, then Create checks the
 * address and opens the socket. Send builds the socket address anew for each message and changes
 * no member, which lets threads share one Notifier without a lock.
 */
#include "service/notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/strfmt.h"

namespace tervano::service {
namespace {

constexpr const char* kSocketVariable = "NOTIFY_SOCKET";
constexpr const char* kWatchdogVariable = "WATCHDOG_USEC";
constexpr const char* kWatchdogPidVariable = "WATCHDOG_PID";

// The socket address of `address` and its length, or the reason it cannot be one.
Result<std::pair<sockaddr_un, socklen_t>> socketAddress(const std::string& address) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const bool abstract = !address.empty() && address[0] == '@';
  if (!abstract && (address.empty() || address[0] != '/'))
    return Failure{strprintf("notify socket %s: neither an absolute path nor @name", quote(address).c_str())};
  // A name that fills sun_path entirely is refused too, which leaves a path room for its
  // terminating zero; the zeroed structure supplies that byte.
  if (address.size() >= sizeof(sa.sun_path))
    return Failure{strprintf("notify socket %s: longer than a socket address holds", quote(address).c_str())};
  std::memcpy(sa.sun_path, address.data(), address.size());
  // An abstract name starts with a zero byte and is as long as given: no terminating zero.
  if (abstract) sa.sun_path[0] = '\0';
  // On Linux sun_path starts at offset 2, so "/run/n" gives 2 + 6 + 1 = 9, while "@abc" gives 2 +
  // 4 = 6, its '@' having become the zero byte.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
  return std::pair{sa, length};
}

std::optional<std::chrono::microseconds> watchdogFromEnvironment() {
  const char* usec = std::getenv(kWatchdogVariable);
  if (!usec || !*usec) return std::nullopt;
  const std::string_view text(usec);
  unsigned long long n = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must use up the whole text: "30s" stops at the 's' and is refused, as are a minus
  // sign and a value too large for the type.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n == 0) {
    LOG_WARNING("ignoring %s=%s: no positive number of microseconds", kWatchdogVariable, quote(text).c_str());
    return std::nullopt;
  }
  if (const char* pid = std::getenv(kWatchdogPidVariable); pid && *pid) {
    long long p = 0;
    const std::string_view pidText(pid);
    const auto pr = std::from_chars(pidText.data(), pidText.data() + pidText.size(), p);
    if (pr.ec != std::errc() || p != static_cast<long long>(::getpid()))
      return std::nullopt;  // meant for another
  }
  return std::chrono::microseconds(n);
}

}  // namespace

Notifier::Notifier(int fd, std::string address, std::optional<std::chrono::microseconds> watchdog)
    : fd_(fd), address_(std::move(address)), watchdog_(watchdog) {}

Notifier::~Notifier() { ::close(fd_); }

Result<std::unique_ptr<Notifier>> Notifier::Create(std::string address,
                                                   std::optional<std::chrono::microseconds> watchdog) {
  if (auto sa = socketAddress(address); !sa) return sa.error();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure{strprintf("notify socket: %s", std::strerror(errno))};
  return std::unique_ptr<Notifier>(new Notifier(fd, std::move(address), watchdog));
}

std::unique_ptr<Notifier> Notifier::FromEnvironment() {
  const char* socket = std::getenv(kSocketVariable);
  // Copied into a string, and the watchdog values parsed, before the variables are removed, since
  // a pointer from getenv may not outlive unsetenv.
  const std::string address = socket ? socket : "";
  const auto watchdog = watchdogFromEnvironment();
  ::unsetenv(kSocketVariable);
  ::unsetenv(kWatchdogVariable);
  ::unsetenv(kWatchdogPidVariable);
  // Tested only after the clearing, so that the variables are gone on the null returns as well.
  if (address.empty()) return nullptr;
  auto n = Create(address, watchdog);
  if (!n) {
    LOG_WARNING("not telling the service manager anything: %s", n.error().msg.c_str());
    return nullptr;
  }
  return std::move(*n);
}

Error Notifier::Send(std::string_view state) const {
  auto sa = socketAddress(address_);
  if (!sa) return sa.error();
  const auto& [addr, length] = *sa;
  // A full receive queue comes back at once as an error instead of blocking. A datagram goes out
  // whole or not at all, so there is no partial send to continue.
  const ssize_t n = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&addr), length);
  if (n < 0) return makeError(strprintf("notify %s: %s", quote(address_).c_str(), std::strerror(errno)));
  return std::nullopt;
}

}  // namespace tervano::service
