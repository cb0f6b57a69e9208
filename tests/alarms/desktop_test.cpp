// Desktop notifications against a stand-in notification service on a private session bus, and
// without a bus or without the service: nothing fails then, and it is said once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "alarm_fixture.h"
#include "exports/alarms/alarm_sink.h"
#include "exports/alarms/desktop_notifier.h"
#include "support/recording_sink.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// Drives an AlarmSink with made-up readings and compares what reaches the notification service
// with expected calls. A child process owns the service's side and writes each call to a file;
// notifyCalls reads that file back, so the tests poll it to learn what has arrived. The
// environment carries the bus address to both the child and the notifier, so each test sets it
// through EnvVar before creating either. Locals are destroyed in reverse, which stops the service
// before its address is put back and the bus goes.
extern char** environ;

namespace tervano::alarms {
namespace {

using namespace std::chrono_literals;
using test::makeModule;
using test::makeReading;
using testing::TempDir;
using testing::waitFor;

// The stand-in service on the bus named by DBUS_SESSION_BUS_ADDRESS, recording into `record`.
class StandInService {
 public:
  // Blocks until the child prints a line or closes its output, so a service reported ready has
  // already said so itself. Any failure leaves ready() false for the test to assert on.
  explicit StandInService(const std::string& record) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made by dup2 below does not
    // inherit the flag and survives as its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(TERVANO_NOTIFICATION_SERVICE),
                    const_cast<char*>(record.c_str()), nullptr};
    // The child gets the current environment, bus address included. posix_spawn returns an error
    // number and may leave pid_ unspecified on failure, so it is reset for the destructor.
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The parent's write end is closed by now; otherwise a child that dies silently would never
    // cause end of file and the read would hang.
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ready_ = line == "ready";
  }
  // The guard matters: kill with pid -1 would signal every process this user may signal. waitpid
  // reaps the child so that no zombie remains.
  ~StandInService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Turns pairs of hex digits into bytes, zero bytes included: "4142" gives "AB". An odd last digit
// is ignored, and stoi throws on a pair that does not start with a number.
std::string unhex(const std::string& hex) {
  std::string out;
  // Written as i + 1 < size, since size() - 1 would wrap around for an empty text.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// One Notify call as the stand-in wrote it down, texts decoded.
std::vector<std::map<std::string, std::string>> notifyCalls(const std::string& record) {
  std::vector<std::map<std::string, std::string>> out;
  std::ifstream in(record);
  // The file is read from the start on each call, so a caller can poll until enough lines are
  // there.
  for (std::string line; std::getline(in, line);) {
    std::map<std::string, std::string> call;
    // Fields are split at white space, which works because free texts arrive as hex and so contain
    // no spaces or line breaks.
    std::istringstream fields(line);
    for (std::string f; fields >> f;) {
      const auto eq = f.find('=');
      const std::string key = f.substr(0, eq), v = f.substr(eq + 1);
      const bool text = key == "app" || key == "icon" || key == "summary" || key == "body";
      call[key] = text ? unhex(v) : v;
    }
    out.push_back(std::move(call));
  }
  return out;
}

// Sets an environment variable (or removes it, for nullptr) for one test and puts it back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied at once, because setenv or unsetenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive this object; the callers pass
  // literals.
  const char* name_;
  // Empty means the variable was not set at all, which differs from set to an empty text: the
  // destructor then removes it.
  std::optional<std::string> old_;
};

// EXPECT does not end the test, so a rule that fails to parse yields a default Rule instead of
// dereferencing a failed result.
Rule rule(const std::string& text) {
  auto r = ParseRule(text);
  EXPECT_TRUE(r.ok()) << text;
  return r ? *r : Rule{};
}

TEST(DesktopNotifications, FireRepeatAndClearReplaceOneNotification) {
  testing::SessionBus bus;
  ASSERT_TRUE(bus.ok());
  EnvVar address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  TempDir dir("tervano-notify");
  const std::string record = dir.str() + "/calls";
  StandInService service(record);
  ASSERT_TRUE(service.ready());

  auto desktop = std::make_shared<DesktopNotifier>();
  AlarmSink sink({rule("Temperature>30,repeat=5s"), rule("2<0")}, {desktop});
  // A module whose texts are made to look like markup and carry bytes D-Bus refuses.
  static const char kName[] = "<b>Box</b> & \xff\0x\x1b[31m";
  // The explicit length keeps the zero byte inside the name and drops just the terminator.
  auto a = makeModule(4711, std::string(kName, sizeof kName - 1),
                      {{"Temperature",
                        "\xc2\xb0"
                        "C",
                        "%0.1f"},
                       {"Line\nbreak", "", "%g"}});
  sink.DeviceAppeared(a);
  // Channel 1 fires at 0 with 30.44, shown as 30.4 by its format; channel 2 reads 1 and stays
  // quiet.
  sink.NewReading(makeReading(a, 0, {30.44f, 1}));
  // Five seconds on, the repeat of channel 1 is due, and -1 makes channel 2 fire: two calls from
  // one reading.
  sink.NewReading(makeReading(a, 5, {31, -1}));
  // 29 clears channel 1. Channel 2 is still below 0 but its rule has no repeat, so the total is
  // four calls.
  sink.NewReading(makeReading(a, 6, {29, -1}));
  ASSERT_TRUE(waitFor([&] { return notifyCalls(record).size() == 4; })) << notifyCalls(record).size();
  sink.Stop(std::chrono::steady_clock::now() + 10s);

  const auto calls = notifyCalls(record);
  // The markup is escaped, and the bytes 0xff, zero and escape each become U+FFFD, the replacement
  // character.
  const std::string box = "&lt;b&gt;Box&lt;/b&gt; &amp; \xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd[31m";
  // The first fire replaces 0, meaning none, and gets id 1; its repeat and clear replace 1. The
  // other rule's fire starts afresh with id 2. Bodies are escaped while summaries keep a plain
  // ">", and the line break in a channel name becomes a space.
  const struct {
    std::string summary, body, urgency, replaces, id;
  } expected[] = {
      {"Alarm: Temperature > 30",
       box + " 4711, channel 1: 30.4 \xc2\xb0"
             "C\nrule Temperature&gt;30,repeat=5s",
       "2", "0", "1"},
      {"Alarm still active: Temperature > 30",
       box + " 4711, channel 1: 31.0 \xc2\xb0"
             "C\nrule Temperature&gt;30,repeat=5s",
       "2", "1", "1"},
      {"Alarm: Line break < 0", box + " 4711, channel 2: -1\nrule 2&lt;0", "2", "0", "2"},
      {"Alarm cleared: Temperature > 30",
       box + " 4711, channel 1: 29.0 \xc2\xb0"
             "C\nrule Temperature&gt;30,repeat=5s",
       "1", "1", "1"},
  };
  // Fatal, because the loop below indexes four calls.
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].at("app"), "Tervano") << i;
    EXPECT_EQ(calls[i].at("summary"), expected[i].summary) << i;
    EXPECT_EQ(calls[i].at("body"), expected[i].body) << i;
    EXPECT_EQ(calls[i].at("urgency"), expected[i].urgency) << i;
    EXPECT_EQ(calls[i].at("replaces"), expected[i].replaces) << i;
    EXPECT_EQ(calls[i].at("id"), expected[i].id) << i;
    EXPECT_EQ(calls[i].at("timeout"), "-1") << i;
  }
}

// Without a bus, and with a bus but no service: every event still reaches the other notifiers,
// the reason is logged once at info level, and a service that comes later is used.
TEST(DesktopNotifications, NoBusOrNoServiceFailsNothingAndIsSaidOnce) {
  testing::SessionBus bus;
  ASSERT_TRUE(bus.ok());
  TempDir runtime("tervano-runtime");  // an XDG_RUNTIME_DIR without a "bus" socket
  TempDir dir("tervano-notify");
  const std::string record = dir.str() + "/calls";
  // A null address removes the variable. Each reason is the beginning of the expected line, not
  // the whole of it.
  const struct {
    const char* name;
    const char* address;
    std::string reason;
  } cases[] = {
      {"no session bus", nullptr, "desktop notifications are not shown: no session bus"},
      {"a bus without the service", bus.address().c_str(),
       "desktop notifications are not shown: the notification service did not take it: "
       "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown"},
  };
  for (const auto& c : cases) {
    EnvVar address("DBUS_SESSION_BUS_ADDRESS", c.address);
    // Without an address GDBus would look for a socket in this directory, so the developer's own
    // session bus must be kept out of reach.
    EnvVar xdg("XDG_RUNTIME_DIR", runtime.str().c_str());
    testing::RecordingSink logged(log::Level::Debug);
    auto desktop = std::make_shared<DesktopNotifier>();
    auto others = std::make_shared<test::RecordingNotifier>();
    AlarmSink sink({rule("T>30")}, {desktop, others});
    auto a = makeModule(1, "M", {{"T"}});
    sink.DeviceAppeared(a);
    // Each round fires at an even second and clears at the next odd one. With the appearance that
    // makes 1 + 3 * 2 = 7 events.
    for (int i = 0; i < 3; ++i) {
      sink.NewReading(makeReading(a, 2 * i, {31}));
      sink.NewReading(makeReading(a, 2 * i + 1, {0}));
    }
    sink.Stop(std::chrono::steady_clock::now() + 30s);
    EXPECT_EQ(others->count(), 7u) << c.name;
    int infos = 0, debugs = 0;
    for (const auto& l : logged.lines()) {
      if (l.level == log::Level::Info) {
        ++infos;
        // rfind from position 0 can match just at the start, so this is a prefix test.
        EXPECT_EQ(l.msg.rfind(c.reason, 0), 0u) << c.name << ": " << l.msg;
      }
      debugs +=
          l.level == log::Level::Debug && l.msg.find("desktop notification not shown") != std::string::npos;
    }
    EXPECT_EQ(infos, 1) << c.name << "\n" << logged.text();
    // Six events wanted showing: the first gave the info line, the other five a debug line each.
    // The appearance gives neither.
    EXPECT_EQ(debugs, 5) << c.name << "\n" << logged.text();
  }

  // The same bus, now with the service: the next alarm is shown.
  EnvVar address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  testing::RecordingSink logged(log::Level::Info);
  auto desktop = std::make_shared<DesktopNotifier>();
  AlarmSink sink({rule("T>30")}, {desktop});
  auto a = makeModule(1, "M", {{"T"}});
  sink.DeviceAppeared(a);
  sink.NewReading(makeReading(a, 0, {31}));
  // Waiting here keeps the order fixed: were the service started earlier, the fire might be shown
  // too and the count below would be 2.
  ASSERT_TRUE(waitFor([&] { return logged.lines().size() == 1; }));  // the fire found no service
  StandInService service(record);
  ASSERT_TRUE(service.ready());
  sink.NewReading(makeReading(a, 1, {0}));
  ASSERT_TRUE(waitFor([&] { return notifyCalls(record).size() == 1; }));
  // The clear is shown by the same notifier whose earlier fire was refused, so one failure does
  // not switch it off.
  EXPECT_EQ(notifyCalls(record)[0].at("summary"), "Alarm cleared: T > 30");
  sink.Stop(std::chrono::steady_clock::now() + 10s);
}

}  // namespace
}  // namespace tervano::alarms
