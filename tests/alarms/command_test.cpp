// The --on-alarm command: what reaches it, and only through its environment; how many run at
// once; the end of one that runs too long; failures said once per rule.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "alarm_fixture.h"
#include "base/chan.h"
#include "exports/alarms/alarm_sink.h"
#include "exports/alarms/command_notifier.h"
#include "sim/scenario.h"
#include "sim/simulator.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "trelbus/trelbus.h"
#include "trelbus/treldevice/treldevice.h"
#include "trelbus/usb/hotplug_listener.h"
#include "trelbus/usb/trelbus_usb.h"

namespace tervano::alarms {
namespace {

using namespace std::chrono_literals;
using test::makeModule;
using test::makeReading;
using testing::TempDir;
using testing::waitFor;
namespace fs = std::filesystem;

// One run of the command as the recorder script noted it, already decoded from hex.
struct Call {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // the TERVANO_* variables it saw
};

// Takes two digits at a time, so "5478" gives "Tx"; an odd digit at the end is ignored. Hex lets
// texts with spaces and newlines survive the word-by-word reading in calls().
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Every call record_alarm.py has finished writing into `dir`.
std::vector<Call> calls(const fs::path& dir) {
  std::vector<Call> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".call") continue;
    Call c;
    std::ifstream in(entry.path());
    std::string kind;
    while (in >> kind) {
      if (kind == "argv") {
        std::string v;
        in >> v;
        c.argv.push_back(unhex(v));
      } else {
        std::string name, v;
        in >> name >> v;
        c.env[name] = unhex(v);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The directory is the script's only argument, which is why a recorded argv is expected to hold
// just that path.
std::vector<std::string> recorder(const TempDir& dir) {
  return {"/usr/bin/python3", TERVANO_RECORD_ALARM, dir.str()};
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A text that does
// not parse fails the test and yields an empty Rule.
Rule rule(const std::string& text) {
  auto r = ParseRule(text);
  EXPECT_TRUE(r.ok()) << text;
  return r ? *r : Rule{};
}

TEST(AlarmCommand, EnvironmentCarriesTheAlarmAndNeitherTheSecretNorStaleValues) {
  const auto m = std::make_shared<ModuleAlarms>();
  m->rules = std::make_shared<RuleSet>(RuleSet{rule("\"T\\0x\">-1.5,hysteresis=1")});
  // The explicit length 3 keeps the NUL inside the name; built from the bare literal, the string
  // would end after "T". An environment entry ends at its first NUL, so the expected
  // TERVANO_CHANNEL has U+FFFD (ef bf bd) in that place.
  m->device = makeModule(4711, "Box", {{std::string("T\0x", 3), "C", "%0.2f"}});
  m->instances = {{0, 1}};
  // The password and the old channel value must go, while TERVANO_MQTT_PASSWORDX must stay: it
  // shows that the whole name up to "=" is compared and not just a prefix.
  std::string entries[] = {"PATH=/usr/bin", "TERVANO_MQTT_PASSWORD=hunter2", "TERVANO_CHANNEL=stale",
                           "TERVANO_MQTT_PASSWORDX=kept", "HOME=/home/u"};
  // Laid out like environ: writable strings closed by a null pointer.
  char* base[] = {entries[0].data(), entries[1].data(), entries[2].data(),
                  entries[3].data(), entries[4].data(), nullptr};
  const struct {
    AlarmEvent::Kind kind;
    float value;
    const char* state;
    const char* valueText;
  } cases[] = {
      {AlarmEvent::Kind::Fired, -2.126f, "fired", "-2.13"},
      {AlarmEvent::Kind::Repeated, -3, "repeat", "-3.00"},
      {AlarmEvent::Kind::Cleared, 0, "cleared", "0.00"},
  };
  // The value is printed with the channel's own "%0.2f", so -2.126 becomes "-2.13" and -3 becomes
  // "-3.00", while the limit stays "-1.5" as the rule has it. The comparison is of the whole list,
  // so order and extra entries count too.
  for (const auto& c : cases) {
    const AlarmEvent e{.kind = c.kind, .module = m, .instance = 0, .value = c.value};
    EXPECT_EQ(CommandNotifier::Environment(base, e),
              (std::vector<std::string>{"PATH=/usr/bin", "TERVANO_MQTT_PASSWORDX=kept", "HOME=/home/u",
                                        std::string("TERVANO_ALARM_STATE=") + c.state, "TERVANO_SERIAL=4711",
                                        "TERVANO_CHANNEL=T\xef\xbf\xbdx",
                                        std::string("TERVANO_VALUE=") + c.valueText, "TERVANO_LIMIT=-1.5",
                                        "TERVANO_RULE=\"T\\0x\">-1.5,hysteresis=1"}))
        << c.state;
  }
}

// Modules whose names are made to break out of a shell: they come through the real protocol
// stack from the simulator, and the command must see each text exactly, as a variable, and
// nothing of them may run.
TEST(AlarmCommand, DeviceTextsReachTheCommandOnlyAsVariables) {
  // Two directories keep the evidence apart: the names try to create files in dir, the recorder
  // writes to out. Any entry in dir at the end therefore means that a text was executed.
  TempDir dir("tervano-alarm-cmd");
  TempDir out("tervano-alarm-out");
  ASSERT_TRUE(dir.ok() && out.ok());
  const std::string d = dir.str();
  const std::vector<std::string> names = {
      "$(touch " + d + "/pwned-1)",
      "`touch " + d + "/pwned-2`",
      "it's \"quoted\"; touch " + d + "/pwned-3 | true & >" + d + "/pwned-4",
      "Line\nbreak $HOME ${PATH} \\ \x01 ' \"",
  };
  // Scenario texts escape " and \ and write a newline as \n.
  const auto scenarioText = [](const std::string& s) {
    // Works on one character at a time, so a backslash added here is not escaped again: a"b
    // becomes a\"b. The control character \x01 is spelled out as four characters.
    std::string o;
    for (const char c : s) {
      if (c == '"' || c == '\\') o += '\\';
      if (c == '\n') {
        o += "\\n";
      } else if (c == '\x01') {
        o += "\\x01";
      } else {
        o += c;
      }
    }
    return o;
  };
  std::string scenario = "device serial=801 conversion=20ms name=\"" +
                         scenarioText("Q \" ' $(touch " + d + "/pwned-5) `touch " + d + "/pwned-6`") + "\"\n";
  for (const auto& n : names)
    scenario += "  channel name=\"" + scenarioText(n) + "\" fmt=%g value=const(31)\n";
  auto parsed = sim::ParseScenario(scenario);
  ASSERT_TRUE(parsed.ok()) << parsed.error().msg;

  auto simulator = std::make_shared<sim::Simulator>();
  ASSERT_FALSE(simulator->start(*parsed));
  // Hands the transport from the listener's callback to this thread. The callback refers to this
  // channel, so it is declared before the listener and outlives it.
  Chan<std::shared_ptr<usb::TrelbusUsb>> opened(4);
  auto listener = usb::HotplugListener::CreateHotplugListener(usb::HotplugListener::kVendorId,
                                                              usb::HotplugListener::kProductId, simulator);
  listener->Start([&](std::shared_ptr<usb::TrelbusUsb> t) { opened.send(std::move(t)); });
  auto transport = opened.recvFor(10s);
  ASSERT_TRUE(transport.has_value());
  auto link = trelbus::Trelbus::CreateTrelbus(*transport);
  auto model = treldevice::TrelDevice::CreateTrelDevice(link);
  ASSERT_TRUE(model.ok()) << model.error().msg;
  const readings::DevicePtr device = readings::MakeDeviceRecord(**model);
  ASSERT_EQ(device->channels.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(device->channels[i].name, names[i]);

  // One rule per channel by number, 801/1>30 to 801/4>30, and a fifth that names channel 1 by its
  // text. names[0] holds neither quotes nor backslashes, so it can be quoted without escaping.
  std::vector<Rule> rules;
  for (unsigned ch = 1; ch <= names.size(); ++ch) rules.push_back(rule(strprintf("801/%u>30", ch)));
  rules.push_back(rule("\"" + names[0] + "\">30"));  // by its name, quoted
  // Put into this process's own environment, where a started command would inherit it unless the
  // notifier takes it out.
  ASSERT_EQ(::setenv("TERVANO_MQTT_PASSWORD", "hunter2", 1), 0);
  {
    // The block stops and destroys the sink before the password is unset, so the commands are
    // started while there is still a secret to leak.
    auto command = std::make_shared<CommandNotifier>(recorder(out));
    AlarmSink sink(rules, {command});
    sink.DeviceAppeared(device);
    // One real reading of the module (31 everywhere) fires every rule; a made one clears them.
    ASSERT_FALSE(link->Trigger());
    // Trigger only starts the conversion; the values are read once the conversion time and a
    // margin of 20 ms have passed.
    std::this_thread::sleep_for((*model)->ConversionTime() + 20ms);
    auto values = link->ReadCurrentData(false);
    ASSERT_TRUE(values.ok()) << values.error().msg;
    sink.NewReading(makeReading(device, 0, values->Value));
    sink.NewReading(makeReading(device, 1, std::vector<float>(names.size(), 29.0f)));
    // Five rules fire at 31 and clear at 29, which makes ten calls.
    EXPECT_TRUE(waitFor([&] { return calls(out.path()).size() == 10; })) << calls(out.path()).size();
    sink.Stop(std::chrono::steady_clock::now() + 10s);
  }
  ::unsetenv("TERVANO_MQTT_PASSWORD");
  listener->Stop();

  // Counts instead of a plain set, so a command that ran twice for one event fails the comparison
  // just as a missing one does.
  std::map<std::string, int> seen;  // "state|channel|rule"
  for (const Call& c : calls(out.path())) {
    EXPECT_EQ(c.argv, std::vector<std::string>{out.str()});
    EXPECT_EQ(c.env.count("TERVANO_MQTT_PASSWORD"), 0u);
    EXPECT_EQ(c.env.at("TERVANO_SERIAL"), "801");
    EXPECT_EQ(c.env.at("TERVANO_LIMIT"), "30");
    EXPECT_EQ(c.env.at("TERVANO_VALUE"), c.env.at("TERVANO_ALARM_STATE") == "fired" ? "31" : "29");
    // State, serial, channel, value, limit and rule: a seventh TERVANO_* variable would be a leak.
    EXPECT_EQ(c.env.size(), 6u);
    ++seen[c.env.at("TERVANO_ALARM_STATE") + "|" + c.env.at("TERVANO_CHANNEL") + "|" +
           c.env.at("TERVANO_RULE")];
  }
  std::map<std::string, int> expected;
  for (const char* state : {"fired", "cleared"}) {
    for (std::size_t i = 0; i < names.size(); ++i)
      ++expected[std::string(state) + "|" + names[i] + "|" + rules[i].text];
    // Channel 1 is watched by two rules, so its two calls per state differ in the rule text alone.
    ++expected[std::string(state) + "|" + names[0] + "|" + rules.back().text];
  }
  EXPECT_EQ(seen, expected);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    ADD_FAILURE() << "a device text ran: " << entry.path();
}

// A command that waits for a file to appear: with room for two, the third alarm's command starts
// only when one of the first two has ended.
TEST(AlarmCommand, AtMostTheLimitRunAtOnceAndTheRestFollowInOrder) {
  TempDir dir("tervano-alarm-limit");
  ASSERT_TRUE(dir.ok());
  // The shell receives these as $0 and $1. Each command appends "+value", polls until go exists,
  // then appends "-value".
  const std::string log = dir.str() + "/log", go = dir.str() + "/go";
  auto command = std::make_shared<CommandNotifier>(
      std::vector<std::string>{
          "/bin/sh", "-c",
          "echo \"+$TERVANO_VALUE\" >> \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.02; done; "
          "echo \"-$TERVANO_VALUE\" >> \"$0\"",
          log, go},
      CommandLimits{.maxRunning = 2});
  AlarmSink sink({rule("T>30")}, {command});
  auto a = makeModule(1, "M", {{"T"}});
  sink.DeviceAppeared(a);
  // Five rounds of firing and clearing queue ten commands, with the values 31, 0, 32, 0 and so on
  // up to 35, 0. Nothing can end before go exists, so eight of them have to wait.
  for (int i = 0; i < 5; ++i) {
    sink.NewReading(makeReading(a, 2 * i, {31.0f + static_cast<float>(i)}));  // fires
    sink.NewReading(makeReading(a, 2 * i + 1, {0}));                          // clears
  }
  const auto lines = [&] {
    std::vector<std::string> v;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  };
  ASSERT_TRUE(waitFor([&] { return lines().size() >= 2; }));
  std::this_thread::sleep_for(300ms);  // room for a wrong third start to show
  // Sorted because the first two commands run side by side and either may write first.
  auto first = lines();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"+0", "+31"}));
  // Creates the file that lets the running commands end, and each later one as soon as it looks.
  // Ten starts and ten ends make 20 lines.
  std::ofstream(go).put('x');
  ASSERT_TRUE(waitFor([&] { return lines().size() == 20; })) << lines().size();
  // Replays the log: "+" adds a running command and "-" takes one away. A command writes its "-"
  // before it exits, so if the limit holds the sum never reaches 3, even when the next one starts
  // at once.
  int running = 0, most = 0;
  std::vector<std::string> starts;
  for (const auto& l : lines()) {
    running += l[0] == '+' ? 1 : -1;
    most = std::max(most, running);
    if (l[0] == '+') starts.push_back(l.substr(1));
  }
  EXPECT_EQ(most, 2);
  // Started in order; two started together may note their start in either order.
  std::sort(starts.begin(), starts.end());
  // Compared as sorted text, so this checks that none of the ten starts is missing or doubled; the
  // five clears all carry 0.
  EXPECT_EQ(starts, (std::vector<std::string>{"0", "0", "0", "0", "0", "31", "32", "33", "34", "35"}));
  sink.Stop(std::chrono::steady_clock::now() + 10s);
}

// One that ignores SIGTERM is killed after the grace; its whole process group goes with it.
TEST(AlarmCommand, OneRunningPastTheTimeLimitIsEndedWithItsChildren) {
  TempDir dir("tervano-alarm-slow");
  ASSERT_TRUE(dir.ok());
  const std::string pidFile = dir.str() + "/pid", after = dir.str() + "/after";
  testing::RecordingSink logged(log::Level::Debug);
  // An ignored SIGTERM stays ignored in the child sleep as well, so only SIGKILL ends either of
  // them, due 300 ms + 200 ms after the start. The shell's own pid, written to pidFile, serves
  // below as the number of its process group.
  auto command = std::make_shared<CommandNotifier>(
      std::vector<std::string>{"/bin/sh", "-c", "trap '' TERM; echo $$ > \"$0\"; sleep 30; touch \"$1\"",
                               pidFile, after},
      CommandLimits{.timeLimit = 300ms, .killGrace = 200ms});
  AlarmSink sink({rule("T>30")}, {command});
  auto a = makeModule(1, "M", {{"T"}});
  sink.DeviceAppeared(a);
  sink.NewReading(makeReading(a, 0, {31}));
  const auto ended = [&] {
    for (const auto& l : logged.lines())
      if (l.level == log::Level::Warning && l.msg.find("was ended after running 300 ms") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(waitFor(ended)) << logged.text();
  pid_t group = 0;
  std::ifstream(pidFile) >> group;
  // Must hold before the kill below: a group of 0 would address the test's own process group.
  ASSERT_GT(group, 0);
  // Signal 0 delivers nothing and only asks whether the group exists; ESRCH means that no process
  // of it is left, neither the shell nor its sleep.
  EXPECT_TRUE(waitFor([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; })) << "the group lives on";
  // The shell would create this file only after its sleep, so it shows whether the script got any
  // further.
  EXPECT_FALSE(fs::exists(after));
  sink.Stop(std::chrono::steady_clock::now() + 10s);
}

TEST(AlarmCommand, AFailureIsLoggedOncePerRuleAndNeverStopsTheNext) {
  const struct {
    std::vector<std::string> argv;
    std::string why;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, "exited with status 3"},
      {{"/bin/sh", "-c", "kill -9 $$"}, "was killed by signal 9"},
      {{"/nonexistent/alarm-command"}, "cannot start: No such file or directory"},
      {{"no-such-alarm-command-in-path"}, "cannot start: No such file or directory"},
  };
  for (const auto& c : cases) {
    testing::RecordingSink logged(log::Level::Debug);
    auto command = std::make_shared<CommandNotifier>(c.argv);
    AlarmSink sink({rule("T>30"), rule("U>30")}, {command});
    auto a = makeModule(1, "M", {{"T"}, {"U"}});
    sink.DeviceAppeared(a);
    // Three rounds, each firing and clearing two rules, start 12 commands, and every one of them
    // fails.
    for (int i = 0; i < 3; ++i) {
      sink.NewReading(makeReading(a, 2 * i, {31, 31}));
      sink.NewReading(makeReading(a, 2 * i + 1, {0, 0}));
    }
    const auto failures = [&](log::Level level) {
      int n = 0;
      // Adds 1 for each line that has both the level and the text, otherwise 0.
      for (const auto& l : logged.lines()) n += l.level == level && l.msg.find(c.why) != std::string::npos;
      return n;
    };
    // Waiting for all 12 shows that a failure does not keep later commands from being tried, and
    // that the repeats are still logged at debug level.
    EXPECT_TRUE(waitFor([&] { return failures(log::Level::Warning) + failures(log::Level::Debug) == 12; }))
        << c.why << "\n"
        << logged.text();
    // Checked only after all 12 are in, so a warning repeated late would be counted too; the other
    // ten are debug lines.
    EXPECT_EQ(failures(log::Level::Warning), 2) << c.why;  // one per rule
    sink.Stop(std::chrono::steady_clock::now() + 10s);
  }
}

}  // namespace
}  // namespace tervano::alarms
