// The alarms' log lines: what each event says, device texts quoted so that they cannot forge a
// line, and the level of each.
#include <gtest/gtest.h>

#include "alarm_fixture.h"
#include "exports/alarms/alarm_sink.h"
#include "exports/alarms/log_notifier.h"
#include "support/recording_sink.h"
#include "support/time_zone.h"

namespace tervano::alarms {
namespace {

using namespace std::chrono_literals;
using test::at;
using test::makeModule;
using test::makeReading;

// Runs an AlarmSink with a LogNotifier and compares the captured log with the expected lines,
// level and order included. The first test takes two alarms through fire, repeat, module gone,
// module back and clear; the second shows that a fire writes nothing at error level. The sink is
// stopped before the log is read, so that queued events have been handled by then.
TEST(AlarmLog, LinesAndLevels) {
  // The lines print the time an alarm began in local time, so the zone is pinned; reading time 0
  // is 08:00:00Z.
  testing::ScopedTimeZone tz("UTC0");
  // Debug level captures lines of lower levels too, so an unexpected one would break the
  // comparison below.
  testing::RecordingSink logged(log::Level::Debug);
  auto hot = ParseRule("Temperature>30,hysteresis=0.5,repeat=1m");
  auto low = ParseRule("4711/2<-5");
  ASSERT_TRUE(hot.ok() && low.ok());
  auto notifier = std::make_shared<LogNotifier>();
  {
    AlarmSink sink({*hot, *low}, {notifier});
    auto a =
        makeModule(4711, "Box\n\x1b[31mFAKE", {{"Temperature", "C", "%0.2f"}, {"Line\nbreak", "", "%g"}});
    sink.DeviceAppeared(a);
    // Both rules fire: 30.5 is above 30 and -6 is below -5.
    sink.NewReading(makeReading(a, 0, {30.5f, -6}));
    // A minute later the first rule repeats. The second has no repeat and adds no line.
    sink.NewReading(makeReading(a, 60, {30.25f, -6}));
    // Both alarms are active, so each gets a line with its last value, 30.25 and -6.
    sink.DeviceGone(a);
    // A new record with the same serial: the alarms are matched to the module that returned, not
    // to the old object.
    sink.DeviceAppeared(a = makeModule(4711, "Box\n\x1b[31mFAKE",
                                       {{"Temperature", "C", "%0.2f"}, {"Line\nbreak", "", "%g"}}));
    // The clear level is 30 - 0.5 = 29.5, so 29.25 clears the first alarm, while -6 keeps the
    // second active without a line.
    sink.NewReading(makeReading(a, 70, {29.25f, -6}));
    sink.Stop(std::chrono::steady_clock::now() + 10s);
  }
  // Raw strings: the backslashes are real characters in the log, showing the line break and escape
  // byte were written as text.
  const std::string box = R"(module 4711 "Box\n\x1b[31mFAKE")";
  const std::string t = box + R"( channel 1 "Temperature")", l = box + R"( channel 2 "Line\nbreak")";
  // Eight lines: two fires, one repeat, two gone, two back, one clear. Values follow the channel's
  // format (30.50), limits do not (30).
  const std::vector<std::pair<log::Level, std::string>> expected = {
      {log::Level::Warning,
       "alarm: " + t +
           R"( reads 30.50, above the limit 30 (rule "Temperature>30,hysteresis=0.5,repeat=1m"))"},
      {log::Level::Warning, "alarm: " + l + R"( reads -6, below the limit -5 (rule "4711/2<-5"))"},
      {log::Level::Warning,
       "alarm still active: " + t +
           R"( reads 30.25, above the limit 30 since 2026-12-16T08:00:00Z (rule "Temperature>30,hysteresis=0.5,repeat=1m"))"},
      {log::Level::Warning,
       "alarm stays active, module gone: " + t +
           R"( last read 30.25, above the limit 30 since 2026-12-16T08:00:00Z (rule "Temperature>30,hysteresis=0.5,repeat=1m"))"},
      {log::Level::Warning,
       "alarm stays active, module gone: " + l +
           R"( last read -6, below the limit -5 since 2026-12-16T08:00:00Z (rule "4711/2<-5"))"},
      {log::Level::Info,
       "alarm still active, module back: " + t +
           R"(, active since 2026-12-16T08:00:00Z (rule "Temperature>30,hysteresis=0.5,repeat=1m"))"},
      {log::Level::Info,
       "alarm still active, module back: " + l + R"(, active since 2026-12-16T08:00:00Z (rule "4711/2<-5"))"},
      {log::Level::Info,
       "alarm cleared: " + t +
           R"( reads 29.25, below the clear level 29.5 (rule "Temperature>30,hysteresis=0.5,repeat=1m"))"},
  };
  std::vector<std::pair<log::Level, std::string>> lines;
  for (const auto& l : logged.lines()) lines.emplace_back(l.level, l.msg);
  EXPECT_EQ(lines, expected) << logged.text();
}

// Below the warning level nothing is formatted or written.
TEST(AlarmLog, QuietAtErrorLevel) {
  testing::RecordingSink logged(log::Level::Error);
  auto r = ParseRule("T>30");
  ASSERT_TRUE(r.ok());
  AlarmSink sink({*r}, {std::make_shared<LogNotifier>()});
  auto a = makeModule(1, "M", {{"T"}});
  sink.DeviceAppeared(a);
  // This fires, which the test above shows to be a warning, one level too low to be written here.
  sink.NewReading(makeReading(a, 0, {31}));
  sink.Stop(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(logged.text(), "");
}

}  // namespace
}  // namespace tervano::alarms
