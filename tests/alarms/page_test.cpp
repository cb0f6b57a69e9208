// The page's "alarms" message: its text, and how the notifier keeps it as modules come, alarm
// and go.
#include <gtest/gtest.h>

#include "alarm_fixture.h"
#include "exports/alarms/alarm_sink.h"
#include "exports/alarms/page_notifier.h"
#include "support/time_zone.h"
#include "support/wait.h"

namespace tervano::alarms {
namespace {

using namespace std::chrono_literals;
using test::at;
using test::makeModule;
using test::makeReading;

// Compares the JSON text of the alarms message, first built directly from entries, then as
// PageNotifier sends it while modules appear, alarm, leave and return. The notifier hands its
// messages to a callback that collects them under a mutex. Changes close together may share a
// message, so the test waits for the expected count after each step before making the next change.
// The final text is then also asked of the sink.
Rule rule(const std::string& text) {
  auto r = ParseRule(text);
  EXPECT_TRUE(r.ok()) << text;
  return r ? *r : Rule{};
}

TEST(AlarmsMessage, Text) {
  // One hour ahead of UTC: 08:00:00Z plus 15 minutes and 2 seconds prints as 09:15:02+01:00.
  testing::ScopedTimeZone tz("CET-1");
  // The entries below point to these rules, so they must live through the call.
  const Rule hot = rule("Temperature>30,hysteresis=0.5"), odd = rule("\"<x>\"<-0.25,hysteresis=0.1");
  EXPECT_EQ(AlarmsMessage({}), R"({"type":"alarms","data":[]})");
  // The clear level lies on the quiet side of the limit: 30 - 0.5 = 29.5 for ">", -0.25 + 0.1 =
  // -0.15 for "<". An inactive entry has no "since" at all.
  EXPECT_EQ(
      AlarmsMessage({{&hot, 4711, 1, true, at(15 * 60 + 2), false}, {&odd, 7, 255, false, {}, true}}),
      R"({"type":"alarms","data":[{"rule":"Temperature\u003e30,hysteresis=0.5","serial":4711,"channel":1,)"
      R"("op":"\u003e","limit":30,"clear":29.5,"active":true,"since":"2026-12-16T09:15:02+01:00","gone":false},)"
      R"({"rule":"\"\u003cx\u003e\"\u003c-0.25,hysteresis=0.1","serial":7,"channel":255,"op":"\u003c",)"
      R"("limit":-0.25,"clear":-0.15,"active":false,"gone":true}]})");
}

TEST(AlarmsMessage, KeptAsModulesComeAlarmAndGo) {
  testing::ScopedTimeZone tz("UTC0");
  // Declared before the notifier and the sink, so that both outlive the callback that refers to
  // them.
  std::vector<std::string> sent;
  std::mutex mu;
  auto page = std::make_shared<PageNotifier>([&](const std::string& m) {
    std::lock_guard lk(mu);
    sent.push_back(m);
  });
  EXPECT_EQ(page->Message(), R"({"type":"alarms","data":[]})");
  // The page is passed twice: in the list it receives events, and as the last argument it answers
  // the sink's page message calls.
  AlarmSink sink({rule("T>30,repeat=1s"), rule("1<0")}, {page}, page);
  // One change at a time: the notifier sends one message per burst of changes.
  const auto messages = [&] {
    std::lock_guard lk(mu);
    return sent.size();
  };
  // Waits for exactly n messages. A surplus one fails here or in the final comparison.
  const auto settled = [&](std::size_t n) {
    EXPECT_TRUE(testing::waitFor([&] { return messages() == n; })) << n;
  };
  // Serial 2 appears before serial 1, so the expected order cannot come from the order of arrival.
  auto a = makeModule(2, "A", {{"T"}});
  auto b = makeModule(1, "B", {{"T"}});
  sink.DeviceAppeared(a);
  settled(1);
  sink.DeviceAppeared(b);
  settled(2);
  sink.NewReading(makeReading(a, 0, {31}));
  settled(3);
  sink.NewReading(makeReading(a, 5, {32}));  // a repeat: nothing new for the page
  // The rule on "1" applies to channel 1 as well, so both entries of serial 2 become gone, though
  // just one is active.
  sink.DeviceGone(a);
  settled(4);
  // The alarm is still active with its old start time, so this message equals the third.
  sink.DeviceAppeared(a = makeModule(2, "A", {{"T"}}));
  settled(5);
  sink.NewReading(makeReading(a, 6, {29}));
  settled(6);
  // The vector is read without the lock from here on, so the sink has to be stopped first.
  sink.Stop(std::chrono::steady_clock::now() + 10s);

  // Expects rule texts already escaped for JSON. The first letter picks operator and limit: "T"
  // means above 30, otherwise below 0. The start time is fixed because the one fire happens at
  // time 0.
  const auto entry = [](const char* rule, int serial, bool active, bool gone) {
    return strprintf(
        R"({"rule":"%s","serial":%d,"channel":1,"op":"%s","limit":%s,"clear":%s,"active":%s,%s"gone":%s})",
        rule, serial, rule[0] == 'T' ? "\\u003e" : "\\u003c", rule[0] == 'T' ? "30" : "0",
        rule[0] == 'T' ? "30" : "0", active ? "true" : "false",
        active ? R"("since":"2026-12-16T08:00:00Z",)" : "", gone ? "true" : "false");
  };
  const std::string t = "T\\u003e30,repeat=1s", one = "1\\u003c0";
  const auto message = [](std::vector<std::string> entries) {
    std::string m = R"({"type":"alarms","data":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) m += (i ? "," : "") + entries[i];
    return m + "]}";
  };
  // Rules in the order given, then serial, then channel.
  const std::vector<std::string> expected = {
      message({entry(t.c_str(), 2, false, false), entry(one.c_str(), 2, false, false)}),
      message({entry(t.c_str(), 1, false, false), entry(t.c_str(), 2, false, false),
               entry(one.c_str(), 1, false, false), entry(one.c_str(), 2, false, false)}),
      message({entry(t.c_str(), 1, false, false), entry(t.c_str(), 2, true, false),
               entry(one.c_str(), 1, false, false), entry(one.c_str(), 2, false, false)}),
      message({entry(t.c_str(), 1, false, false), entry(t.c_str(), 2, true, true),
               entry(one.c_str(), 1, false, false), entry(one.c_str(), 2, false, true)}),
      message({entry(t.c_str(), 1, false, false), entry(t.c_str(), 2, true, false),
               entry(one.c_str(), 1, false, false), entry(one.c_str(), 2, false, false)}),
      message({entry(t.c_str(), 1, false, false), entry(t.c_str(), 2, false, false),
               entry(one.c_str(), 1, false, false), entry(one.c_str(), 2, false, false)}),
  };
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(sink.PageMessage(), expected.back());
  int greeted = 0;
  // The count is checked right after the call, so the callback must have run exactly once before
  // it returned.
  sink.WithPageMessage([&](const std::string& m) {
    ++greeted;
    EXPECT_EQ(m, expected.back());
  });
  EXPECT_EQ(greeted, 1);
}

}  // namespace
}  // namespace tervano::alarms
