// Notifier: this program's side of the service manager's notification protocol. Each state change
// is one datagram of "KEY=VALUE" lines ("READY=1", "WATCHDOG=1", "STOPPING=1") sent to the local
// socket that the manager names in NOTIFY_SOCKET; a program started without that variable is not
// watched, and sends nothing.
//
// Spoken directly rather than through libsystemd: the protocol is one sendto() per message, and
// a library for it would be one more run-time dependency of the package for those few lines.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tervano::service {

class Notifier {
 public:
  // From the environment, which it then clears of NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID,
  // so that no process this program starts (a browser, an alarm command) speaks for it. Call it
  // from the main thread before any other thread starts: it changes the environment.
  // Returns null when NOTIFY_SOCKET is unset or empty: not started by a service manager.
  // A watchdog interval is taken when WATCHDOG_USEC holds a positive number and WATCHDOG_PID is
  // unset or names this process (the manager may set both for a process that starts this one).
  // A socket that cannot be created is logged as a warning and gives null too.
  static std::unique_ptr<Notifier> FromEnvironment();

  // For `address`: an absolute path of a datagram socket, or "@name" for one in the abstract
  // namespace. `watchdog`: the interval the manager expects a WATCHDOG=1 within; nullopt for none.
  // Fails for an address that is neither, or too long for a socket address.
  static Result<std::unique_ptr<Notifier>> Create(std::string address,
                                                  std::optional<std::chrono::microseconds> watchdog);

  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Sends `state` as one datagram. Any thread; never waits (a manager whose queue is full loses
  // the message, as it would lose a late one). Fails with the system's reason.
  Error Send(std::string_view state) const;

  // The watchdog interval the manager expects; nullopt when it set none.
  std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdog_; }
  const std::string& Address() const { return address_; }

 private:
  Notifier(int fd, std::string address, std::optional<std::chrono::microseconds> watchdog);

  const int fd_;
  const std::string address_;
  const std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace tervano::service
