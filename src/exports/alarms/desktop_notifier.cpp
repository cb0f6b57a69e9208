/*
 * Alarm events pass on the worker thread from handle() through Compose(), which builds the texts,
 * to one blocking Notify call on the session bus. connection() opens the bus when first needed and
 * keeps it for later events. A failed call is logged through unavailable() and its event is not
 * sent again. The id in each reply is stored per alarm before the next event is handled, which is
 * what lets a repeat or clear replace the earlier notification.
 */
#include "exports/alarms/desktop_notifier.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/log.h"
#include "base/utf8.h"

namespace tervano::alarms {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Tervano";
constexpr std::uint8_t kNormal = 1;
constexpr std::uint8_t kCritical = 2;

// Valid UTF-8 with every ill-formed byte, NUL and other control character as U+FFFD, except that
// a newline stays when `keepNewlines` and becomes a blank otherwise.
std::string displayable(std::string_view s, bool keepNewlines) {
  std::string out;
  while (!s.empty()) {
    const utf8::Decoded d = utf8::decode(s);
    // Tested before the control range below, since a newline is itself under 0x20.
    if (d.cp == '\n') {
      out += keepNewlines ? '\n' : ' ';
    } else if (d.cp == utf8::kInvalid || d.cp < 0x20 || (d.cp >= 0x7f && d.cp < 0xa0)) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string markupEscaped(const std::string& s) {
  gchar* escaped = g_markup_escape_text(s.c_str(), static_cast<gssize>(s.size()));
  // Copies up to the first NUL, so the text must have gone through displayable() first.
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// Takes ownership of the error: it is freed here and the caller must not use it again.
std::string gerrorText(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

DesktopNotifier::DesktopNotifier() : Notifier("alarms desktop") { startWorker(); }

DesktopNotifier::~DesktopNotifier() { stopWorker(); }

std::string DesktopNotifier::SessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  const std::string socketPath = std::string(runtime) + "/bus";
  struct stat st;
  if (::stat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  // A D-Bus address gives some characters a meaning of their own, so the path is escaped: a blank,
  // for instance, becomes %20.
  gchar* escaped = g_dbus_address_escape_value(socketPath.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

std::optional<DesktopNotifier::Notification> DesktopNotifier::Compose(const AlarmEvent& e) {
  using K = AlarmEvent::Kind;
  // Has to come before the lookups below, which use e.instance: an event about a whole module is
  // turned away here.
  if (e.kind != K::Fired && e.kind != K::Repeated && e.kind != K::Cleared) return std::nullopt;
  const ModuleAlarms& m = *e.module;
  const Rule& r = m.ruleOf(e.instance);
  const unsigned channel = m.instances[e.instance].channel;
  const std::string& name = m.channelName(e.instance);
  const std::string what = name.empty() ? strprintf("channel %u", channel) : name;
  const char* head = e.kind == K::Fired      ? "Alarm"
                     : e.kind == K::Repeated ? "Alarm still active"
                                             : "Alarm cleared";
  Notification n;
  // Device texts may hold NUL bytes: joined as strings, never through a C format.
  n.summary =
      displayable(std::string(head) + ": " + what + " " + r.opText() + " " + NumberText(r.limit), false);
  // Channels count from 1 and the record's lookup from 0: channel 2 is looked up as 1. A null
  // result just leaves the unit out.
  const readings::ChannelRecord* ch = m.device->channel(channel - 1u);
  std::string reading = ValueText(m, e.instance, e.value);
  if (ch && !ch->unit.empty()) reading += " " + ch->unit;
  const std::string body = m.device->name + strprintf(" %u, channel %u: ", m.device->serial, channel) +
                           reading + "\nrule " + r.text;
  // The order matters: cleaning first gives the escaping valid UTF-8 without NUL, and the escaping
  // then covers the device's name, the unit and the rule's text alike, so a rule with > arrives as
  // &gt;.
  n.body = markupEscaped(displayable(body, true));
  n.urgency = e.kind == K::Cleared ? kNormal : kCritical;
  return n;
}

_GDBusConnection* DesktopNotifier::connection() {
  if (conn_) return conn_;
  const std::string address = SessionBusAddress();
  if (address.empty()) {
    unavailable("no session bus");
    return nullptr;
  }
  GError* err = nullptr;
  // Opens a connection of its own rather than GIO's shared one, so dropping it affects no other
  // user of the bus. The message bus flag makes GIO introduce itself to the bus, which must happen
  // before other calls.
  conn_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!conn_) {
    unavailable("cannot connect to the session bus: " + gerrorText(err));
    return nullptr;
  }
  // A bus that goes away must end this connection, not the program.
  g_dbus_connection_set_exit_on_close(conn_, FALSE);
  return conn_;
}

void DesktopNotifier::unavailable(const std::string& why) {
  // The flag is cleared again by a notification that gets through, so each new outage is told once
  // at info level and its further failures at debug level.
  if (!toldUnavailable_) {
    LOG_INFO("desktop notifications are not shown: %s", why.c_str());
    toldUnavailable_ = true;
  } else {
    LOG_DEBUG("desktop notification not shown: %s", why.c_str());
  }
}

void DesktopNotifier::dropConnection() {
  if (!conn_) return;
  g_object_unref(conn_);
  conn_ = nullptr;
}

void DesktopNotifier::handle(const AlarmEvent& e) {
  const auto n = Compose(e);
  if (!n) return;
  GDBusConnection* conn = connection();
  if (!conn) return;
  const Instance& inst = e.module->instances[e.instance];
  // The same three values identify the alarm when it fires, repeats and clears, whatever its
  // position in the module's instance list.
  const auto key = std::make_tuple(inst.rule, e.module->device->serial, inst.channel);
  const auto previous = ids_.find(key);
  // In the notification interface 0 means a new notification; ids given out by the service are
  // never 0.
  const guint32 replaces = previous == ids_.end() ? 0 : previous->second;

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The interface defines this hint as a byte; another integer type could be ignored by the
  // service.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(n->urgency));
  // Building the tuple uses up both builders, and the call below takes over the floating params,
  // so none of them is freed here. The -1 leaves the time on screen to the service.
  GVariant* params = g_variant_new("(susssasa{sv}i)", kAppName, replaces, "", n->summary.c_str(),
                                   n->body.c_str(), &actions, &hints, -1);
  GError* err = nullptr;
  // GIO checks the reply against "(u)" and turns a mismatch into an error, so g_variant_get below
  // can rely on the type.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, kService, kPath, kService, "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(std::chrono::milliseconds(kCallTimeout).count()), nullptr, &err);
  if (!reply) {
    unavailable("the notification service did not take it: " + gerrorText(err));
    // A closed connection is dropped so that the next alarm opens a new one. After a mere timeout
    // or a missing service the bus is still good and is kept.
    if (g_dbus_connection_is_closed(conn)) dropConnection();
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // Stored after a clear too: if the alarm fires again, its notification takes the place of the
  // cleared one.
  ids_[key] = id;
  toldUnavailable_ = false;
}

// Released here, on the worker thread, because conn_ belongs to that thread alone.
void DesktopNotifier::finish(std::chrono::steady_clock::time_point) { dropConnection(); }

}  // namespace tervano::alarms
