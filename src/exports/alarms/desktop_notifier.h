// DesktopNotifier: tells alarms through the desktop's notification service, the freedesktop
// notification interface on the session bus (org.freedesktop.Notifications), with GIO's D-Bus
// client. A repeat or clear replaces the notification of the same alarm instead of piling up.
// Without a session bus or without the service nothing fails: it says so once in the log (info)
// and tries again with the next alarm, so a desktop that starts later is found.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "exports/alarms/notifier.h"

struct _GDBusConnection;

namespace tervano::alarms {

class DesktopNotifier final : public Notifier {
 public:
  // A service that does not answer within this counts as absent for this alarm; the worker must
  // not hang on a desktop that is stuck.
  static constexpr std::chrono::seconds kCallTimeout{5};

  DesktopNotifier();
  ~DesktopNotifier() override;

  struct Notification {
    std::string summary;   // plain text
    std::string body;      // the service may read markup here: device texts are escaped
    std::uint8_t urgency;  // 1 normal, 2 critical
  };
  // The notification for a fired, repeated or cleared alarm; nullopt for other events. Every text
  // is valid UTF-8 without NUL or other control characters (newlines only between body lines), as
  // D-Bus requires. Any thread.
  static std::optional<Notification> Compose(const AlarmEvent& e);

  // The address of the session bus: DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in
  // XDG_RUNTIME_DIR when there is one; empty when there is no session bus. Never starts one.
  static std::string SessionBusAddress();

 private:
  void handle(const AlarmEvent& e) override;
  void finish(std::chrono::steady_clock::time_point deadline) override;

  // The connection, made on first use; null when there is no bus (said once).
  _GDBusConnection* connection();
  void unavailable(const std::string& why);
  void dropConnection();

  _GDBusConnection* conn_ = nullptr;  // the worker thread only
  // The service's id of the last notification of each alarm (rule, serial, channel), which the
  // next one of that alarm replaces. The worker thread only.
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>, std::uint32_t> ids_;
  bool toldUnavailable_ = false;  // the worker thread only
};

}  // namespace tervano::alarms
