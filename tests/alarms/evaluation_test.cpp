// The evaluator as the polling loops drive it: modules appear, read and go, with simulated channel
// values at chosen times, and every event the notifiers are handed is written down. One table.
#include <gtest/gtest.h>

#include <map>

#include "alarm_fixture.h"
#include "exports/alarms/alarm_sink.h"
#include "sim/value_generator.h"

namespace tervano::alarms {
namespace {

using test::makeModule;
using test::makeReading;
using test::RecordingNotifier;

// The modules the cases plug in and out; each plug makes a new record, as a new loop does.
readings::DevicePtr module(char which) {
  switch (which) {
    case 'A':
      return makeModule(4711, "SIM Thermo-Hygro",
                        {{"Temperature",
                          "\xc2\xb0"
                          "C",
                          "%0.1f"},
                         {"Humidity", "%", "%g"}});
    case 'B':
      return makeModule(4712, "SIM Climate", {{"Humidity"}, {"Temperature"}});
    default:
      // Names a user must quote: a comma and ">", and digits only.
      return makeModule(4713, "SIM Odd", {{"T, inside>"}, {"1"}});
  }
}

struct Step {
  enum What { Plug, Unplug, Read, Run } what;
  char module;
  double from = 0, to = 0;
  std::vector<std::string> values = {};  // Read: a value per channel; Run: a simulator generator per channel
};
Step plug(char m) { return {Step::Plug, m}; }
Step unplug(char m) { return {Step::Unplug, m}; }
Step read(char m, double t, std::vector<std::string> v) { return {Step::Read, m, t, t, std::move(v)}; }
// A reading every second from `from` up to (not including) `to`, each channel's value from the
// simulator's generator at that time.
Step run(char m, double from, double to, std::vector<std::string> gens) {
  return {Step::Run, m, from, to, std::move(gens)};
}

float value(const std::string& text) {
  if (text == "nan") return std::numeric_limits<float>::quiet_NaN();
  if (text == "inf") return std::numeric_limits<float>::infinity();
  if (text == "-inf") return -std::numeric_limits<float>::infinity();
  return std::stof(text);
}

std::vector<std::string> play(const std::vector<std::string>& ruleTexts, const std::vector<Step>& steps) {
  std::vector<Rule> rules;
  for (const auto& t : ruleTexts) {
    auto r = ParseRule(t);
    EXPECT_TRUE(r.ok()) << t;
    if (r) rules.push_back(*r);
  }
  auto recorder = std::make_shared<RecordingNotifier>();
  AlarmSink sink(rules, {recorder});
  std::map<char, readings::DevicePtr> live;
  for (const Step& s : steps) {
    switch (s.what) {
      case Step::Plug:
        live[s.module] = module(s.module);
        sink.DeviceAppeared(live[s.module]);
        break;
      case Step::Unplug:
        sink.DeviceGone(live[s.module]);
        live.erase(s.module);
        break;
      case Step::Read: {
        std::vector<float> v;
        for (const auto& t : s.values) v.push_back(value(t));
        sink.NewReading(makeReading(live[s.module], s.from, v));
        break;
      }
      case Step::Run: {
        std::vector<sim::ValueGenerator> gens;
        for (const auto& g : s.values) {
          auto parsed = sim::ValueGenerator::parse(g);
          EXPECT_TRUE(parsed.ok()) << g;
          if (!parsed) return {};
          gens.push_back(*parsed);
        }
        for (double t = s.from; t < s.to; t += 1) {
          std::vector<float> v;
          for (auto& g : gens) v.push_back(g.next(t));
          sink.NewReading(makeReading(live[s.module], t, v));
        }
        break;
      }
    }
  }
  sink.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  return recorder->events();
}

TEST(Evaluation, CasesAroundTheLimit) {
  const std::string kCycle = "square(29.8, 30.4, 2)";  // 29.8 at even seconds, 30.4 at odd ones
  const struct {
    const char* name;
    std::vector<std::string> rules;
    std::vector<Step> steps;
    std::vector<std::string> events;
  } cases[] = {
      {"a hysteresis wider than the swing: one fire and no clear",
       {"Temperature>30,hysteresis=0.5"},
       {plug('A'), run('A', 0, 20, {kCycle, "50"})},
       {"appeared 4711 1", "fired 4711/1 30.4 @1"}},
      {"a small hysteresis: a fire and a clear per cycle",
       {"Temperature>30,hysteresis=0.1"},
       {plug('A'), run('A', 0, 6, {kCycle, "50"})},
       {"appeared 4711 1", "fired 4711/1 30.4 @1", "cleared 4711/1 29.8 @2", "fired 4711/1 30.4 @3",
        "cleared 4711/1 29.8 @4", "fired 4711/1 30.4 @5"}},
      {"for holds off short excursions and fires once the condition has held",
       {"Temperature>30,for=5s"},
       {plug('A'), run('A', 0, 9, {kCycle, "50"}), run('A', 9, 30, {"square(29.8, 30.4, 20)", "50"})},
       {"appeared 4711 1", "fired 4711/1 30.4 @15", "cleared 4711/1 29.8 @20"}},
      {"repeat while active, counted from the latest fire",
       {"Temperature>30,repeat=5s"},
       {plug('A'), run('A', 0, 12, {"31", "50"}), read('A', 12, {"29", "50"}), read('A', 13, {"31", "50"}),
        run('A', 14, 19, {"31", "50"})},
       {"appeared 4711 1", "fired 4711/1 31 @0", "repeat 4711/1 31 @5 since 0",
        "repeat 4711/1 31 @10 since 0", "cleared 4711/1 29 @12", "fired 4711/1 31 @13",
        "repeat 4711/1 31 @18 since 13"}},
      {"unplugged while active: stays active (module gone) until a value back decides",
       {"Temperature>30"},
       {plug('A'), read('A', 0, {"31", "50"}), unplug('A'), plug('A'), read('A', 10, {"32", "50"}),
        read('A', 11, {"29", "50"}), unplug('A'), plug('A'), read('A', 12, {"31", "50"})},
       {"appeared 4711 1", "fired 4711/1 31 @0", "left 4711/1 31 since 0", "gone 4711",
        "appeared 4711 1:active", "cleared 4711/1 29 @11", "gone 4711", "appeared 4711 1",
        "fired 4711/1 31 @12"}},
      {"NaN and infinities neither fire nor clear",
       {"Temperature>30"},
       {plug('A'), read('A', 0, {"nan", "50"}), read('A', 1, {"inf", "50"}), read('A', 2, {"31", "50"}),
        read('A', 3, {"nan", "50"}), read('A', 4, {"-inf", "50"}), read('A', 5, {"29", "50"})},
       {"appeared 4711 1", "fired 4711/1 31 @2", "cleared 4711/1 29 @5"}},
      {"unplugged after a NaN: the last valid value is the one told",
       {"Temperature>30"},
       {plug('A'), read('A', 0, {"31", "50"}), read('A', 1, {"nan", "50"}), unplug('A')},
       {"appeared 4711 1", "fired 4711/1 31 @0", "left 4711/1 31 since 0", "gone 4711"}},
      {"NaN does not end a hold",
       {"Temperature>30,for=2s"},
       {plug('A'), read('A', 0, {"31", "50"}), read('A', 1, {"nan", "50"}), read('A', 2, {"31", "50"})},
       {"appeared 4711 1", "fired 4711/1 31 @2"}},
      {"without a serial a rule applies to every module with the channel, with one only to that module",
       {"Temperature>30", "4712/Humidity<20", "2<40"},
       {plug('A'), plug('B'), read('A', 0, {"31", "50"}), read('B', 0, {"10", "31"})},
       {"appeared 4711 1 2", "appeared 4712 2 1 2", "fired 4711/1 31 @0 [Temperature>30]",
        "fired 4712/2 31 @0 [Temperature>30]", "fired 4712/1 10 @0 [4712/Humidity<20]",
        "fired 4712/2 31 @0 [2<40]"}},
      {"quoted names hold commas, > and digits; a bare number is the channel's number",
       {R"("T, inside>">5)", R"("1"<0)", "1>100"},
       {plug('C'), read('C', 0, {"6", "-1"})},
       {"appeared 4713 1 2 1", R"(fired 4713/1 6 @0 ["T, inside>">5])", R"(fired 4713/2 -1 @0 ["1"<0])"}},
      {"below the limit, cleared above it by the hysteresis",
       {"Humidity<20,hysteresis=5"},
       {plug('A'), run('A', 0, 8, {"0", "ramp(14, 30, 8)"})},  // 14, 16, ... 28
       {"appeared 4711 2", "fired 4711/2 14 @0", "cleared 4711/2 26 @6"}},
      {"each rule on a channel on its own",
       {"Temperature>30", "Temperature>35"},
       {plug('A'), read('A', 0, {"31", "0"}), read('A', 1, {"36", "0"}), read('A', 2, {"33", "0"}),
        read('A', 3, {"29", "0"})},
       {"appeared 4711 1 1", "fired 4711/1 31 @0 [Temperature>30]", "fired 4711/1 36 @1 [Temperature>35]",
        "cleared 4711/1 33 @2 [Temperature>35]", "cleared 4711/1 29 @3 [Temperature>30]"}},
      {"a module without the channel gets no instance and no event",
       {"Pressure>1", "4711/3>1"},
       {plug('A'), read('A', 0, {"31", "50"}), unplug('A')},
       {}},
      {"a reading shorter than the channel list leaves the missing channels alone",
       {"Humidity>30"},
       {plug('A'), read('A', 0, {"31"}), read('A', 1, {"31", "40"})},
       {"appeared 4711 2", "fired 4711/2 40 @1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(play(c.rules, c.steps), c.events) << c.name;
  }
}

// The module's own clock may step back (a time zone or NTP correction): the hold and the repeat
// start over from the earlier time rather than waiting for the clock to catch up.
TEST(Evaluation, AClockThatStepsBackRestartsTheIntervals) {
  EXPECT_EQ(
      play({"Temperature>30,for=5s,repeat=10s"},
           {plug('A'), read('A', 100, {"31", "0"}), read('A', 50, {"31", "0"}), read('A', 55, {"31", "0"}),
            read('A', 30, {"31", "0"}), read('A', 40, {"31", "0"})}),
      (std::vector<std::string>{"appeared 4711 1", "fired 4711/1 31 @55", "repeat 4711/1 31 @40 since 55"}));
}

// A notifier that is stuck with a full queue drops the newest events and counts them; the others
// still get every event, and the loop never waits for it.
TEST(Evaluation, AFullNotifierQueueDropsAndCounts) {
  auto rule = ParseRule("Temperature>30");
  ASSERT_TRUE(rule.ok());
  std::promise<void> open;
  auto tiny = std::make_shared<RecordingNotifier>(1, open.get_future().share());
  auto roomy = std::make_shared<RecordingNotifier>();
  AlarmSink sink({*rule}, {tiny, roomy});
  auto a = module('A');
  sink.DeviceAppeared(a);
  for (int i = 0; i < 200; ++i) sink.NewReading(makeReading(a, i, {i % 2 ? 31.0f : 29.0f, 0}));
  // At most one event in the worker's hands and one in the queue.
  EXPECT_GE(tiny->Dropped(), 198u);
  open.set_value();
  sink.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // The appearance, then a fire or a clear for every reading but the first.
  EXPECT_EQ(roomy->count(), 200u);
  EXPECT_EQ(tiny->count() + tiny->Dropped(), 200u);
}

}  // namespace
}  // namespace tervano::alarms
