// Scenario files, the built-in demo devices and the --simulate entry.
#include "sim/scenario.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "sim/create.h"
#include "support/sim_rig.h"
#include "support/wait.h"

namespace tervano::sim::test {
namespace {

using namespace std::chrono_literals;

// The files are only parsed, not run. A failure prints the parser's message.
TEST(SimScenario, ShippedExamplesParse) {
  for (const char* name : {"lab.txt", "faulty.txt", "malicious.txt", "webui.txt"}) {
    auto sc = LoadScenario(std::string(TERVANO_SIM_SCENARIOS) + "/" + name);
    EXPECT_TRUE(sc.ok()) << (sc.ok() ? "" : sc.error().msg);
  }
}

// One text covers every kind of statement. The events are written out of order on purpose, to show
// that parsing sorts them by time.
TEST(SimScenario, ParsesDevicesChannelsFaultsAndTimeline) {
  auto sc = ParseScenario(R"(# bench
device serial=4711 name="Thermo" conversion=1.5s pause=500ms chunk=7 sw=2.3 plugged=no latency=0ms jitter=3ms
  channel short=T name="Temperature" unit="°C" fmt=%0.2f value=sine(20, 5, 60)
  channel name=RH unit=% fmt=%g value=42
fault 4711 status code=5 cmd=trigger every=2
fault 4711 lie-length how=up cmd=Capabilities
fault 4711 garbage every=3
at 2s unplug 4711
at 1s plug 4711   # written after, played before
at 3s fault 4711 nan channel=2 times=1
repeat 1min
)");
  ASSERT_TRUE(sc.ok()) << sc.error().msg;
  ASSERT_EQ(sc->devices.size(), 1u);
  const ScenarioDevice& d = sc->devices[0];
  EXPECT_EQ(d.spec.serial, 4711u);
  EXPECT_EQ(d.spec.name, "Thermo");
  EXPECT_EQ(d.spec.conversionTime, 1500ms);
  EXPECT_EQ(d.spec.chunkSize, 7u);
  EXPECT_EQ(d.spec.latency, 0ms);
  EXPECT_EQ(d.spec.jitter, 3ms);
  EXPECT_EQ(d.spec.swMajor, 2);
  EXPECT_FALSE(d.plugged);
  ASSERT_EQ(d.spec.channels.size(), 2u);
  EXPECT_EQ(d.spec.channels[0].unit, "°C");
  // This channel gives no short name, so its name serves for both.
  EXPECT_EQ(d.spec.channels[1].shortName, "RH");
  EXPECT_EQ(d.spec.channels[1].value.String(), "const(42)");
  ASSERT_EQ(d.faults.size(), 3u);
  // String() prints the options in its own order, whatever order the file used, and command names
  // become numbers: trigger is 12 and Capabilities is 5.
  EXPECT_EQ(d.faults[0].String(), "status cmd=12 every=2 code=5");
  EXPECT_EQ(d.faults[1].String(), "lie-length cmd=5 how=up");
  EXPECT_EQ(d.faults[2].String(), "garbage every=3");

  ASSERT_EQ(sc->events.size(), 3u);
  EXPECT_EQ(sc->events[0].action, ScenarioEvent::Action::Plug);
  // Sorting keeps each event's own line for later messages: the comment line is 1, the device is
  // 2, and the plug at 1 s stands on 9.
  EXPECT_EQ(sc->events[0].line, 9);
  EXPECT_EQ(sc->events[1].action, ScenarioEvent::Action::Unplug);
  EXPECT_EQ(sc->events[2].fault.String(), "nan times=1 channel=2");
  EXPECT_EQ(sc->repeat, 60000ms);
}

TEST(SimScenario, ErrorsNameTheLine) {
  const std::string dev = "device serial=1\nchannel name=x\n";
  const struct {
    std::string text;
    std::string expect;
  } cases[] = {
      {"device name=x\n", "lab:1: device: serial=<number> is missing"},
      {dev + "device serial=1\nchannel name=y\n", "lab:3: serial 1 is declared twice"},
      {"\nchannel name=x\n", "lab:2: channel before any device"},
      {dev + "channel name=y fmt=%5.2f\n", "lab:3: format \"%5.2f\""},
      {dev + "channel name=y value=sine(1,2)\n", "lab:3: sine takes 3 or 4 arguments, got 2"},
      {dev + "channel name=y value=wobble(1)\n", "lab:3: unknown value generator \"wobble\""},
      {dev + "device serial=2 colour=red\n", "lab:3: device: unknown key \"colour\""},
      {dev + "device serial=2 name=\"open\n", "lab:3: unterminated quoted text"},
      {dev + "at 5 unplug 1\n", "lab:3: bad duration \"5\""},
      {dev + "fault 1 melt\n", "lab:3: unknown fault \"melt\""},
      {dev + "fault 1 status\n", "lab:3: fault status: code=<0..15> is missing"},
      {dev + "fault 1 lie-length how=sideways\n",
       "lab:3: how=\"sideways\": expected more, max, up, fields or cycle"},
      {dev + "fault 1 garbage how=max\n", "lab:3: fault garbage: unknown key \"how\""},
      {dev + "fault 1 late-answer cmd=Frobnicate\n", "lab:3: unknown command \"Frobnicate\""},
      {dev + "\n\nat 1s unplug 99\n", "lab:5: no device with serial 99"},
      {dev + "launch 1\n", "lab:3: unknown statement \"launch\""},
      {"device serial=7\n\n", "lab:1: a device needs at least one channel"},
      {"device serial=7 conversion=70s\nchannel name=x\n",
       "lab:1: conversion time 70000 ms does not fit 16 bits"},
      {"device serial=7 chunk=60\nchannel name=x\n", "lab:1: chunk size 60 outside 1..59"},
  };
  for (const auto& c : cases) {
    auto sc = ParseScenario(c.text, "lab");
    ASSERT_FALSE(sc.ok()) << c.text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test,
    // and the message may go on after the expected part.
    EXPECT_EQ(sc.error().msg.rfind(c.expect, 0), 0u) << "got: " << sc.error().msg;
  }
  // A sample record has to fit one 64-byte report: 3 header bytes, 4 ahead of the records, 2 for
  // the tick and 4 per channel. Thirteen channels take 61 bytes, fourteen would take 65.
  std::string fourteen = "device serial=1\n";
  for (int i = 0; i < 14; ++i) fourteen += "channel name=c\n";
  auto tooMany = ParseScenario(fourteen);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_NE(tooMany.error().msg.find("14 channels do not fit"), std::string::npos) << tooMany.error().msg;
}

// Escapes must give exact bytes, including NUL, control characters and sequences that are not
// valid UTF-8. The expected strings holding a NUL are built with an explicit length of 6, because
// a plain literal would end at the NUL.
TEST(SimScenario, QuotedTextEscapes) {
  const struct {
    const char* quoted;
    std::string bytes;
  } cases[] = {
      {R"("say \"hi\" \\ bye")", "say \"hi\" \\ bye"},
      {R"("a\nb\tc\rd")", "a\nb\tc\rd"},
      {R"("nul\0in")", std::string("nul\0in", 6)},
      {R"("\xff\xFE\xc3 \xc0\xaf")", "\xff\xfe\xc3 \xc0\xaf"},
      {R"("\x00\x1b[31m")", std::string("\0\x1b[31m", 6)},
      {R"("<img src=x onerror=alert(1)>")", "<img src=x onerror=alert(1)>"},
  };
  for (const auto& c : cases) {
    // The same quoted text goes in as a device name and as a channel unit, so both are checked.
    // The last line has no newline, which the parser must accept.
    auto sc =
        ParseScenario(std::string("device serial=1 name=") + c.quoted + "\nchannel name=x unit=" + c.quoted);
    ASSERT_TRUE(sc.ok()) << c.quoted << ": " << sc.error().msg;
    EXPECT_EQ(sc->devices[0].spec.name, c.bytes) << c.quoted;
    EXPECT_EQ(sc->devices[0].spec.channels[0].unit, c.bytes) << c.quoted;
  }

  // In the last of these the backslash ends the line, so no closing quote follows.
  const struct {
    const char* line;
    const char* expect;
  } errors[] = {
      {R"(channel name="a\q")", "lab:2: unknown escape \\q in quoted text"},
      {R"(channel name="a\x4")", "lab:2: \\x needs two hex digits"},
      {R"(channel name="a\xg0")", "lab:2: \\x needs two hex digits"},
      {R"(channel name="a\)", "lab:2: unterminated quoted text"},
  };
  for (const auto& e : errors) {
    auto sc = ParseScenario(std::string("device serial=1\n") + e.line + "\n", "lab");
    ASSERT_FALSE(sc.ok()) << e.line;
    EXPECT_EQ(sc.error().msg.rfind(e.expect, 0), 0u) << "got: " << sc.error().msg;
  }
}

// count=N makes N channels from one line and numbers both names from 1, as in "Ch 1" and "c1". A
// line without count keeps its name as it is. Here 254 + 1 gives 255, the most a one-byte count
// can hold.
TEST(SimScenario, CountedChannelsNeedAHostileDevice) {
  auto sc = ParseScenario(R"(device serial=1 hostile=yes
  channel short=c name="Ch " count=254
  channel name=last
)");
  ASSERT_TRUE(sc.ok()) << sc.error().msg;
  const auto& ch = sc->devices[0].spec.channels;
  ASSERT_EQ(ch.size(), 255u);
  EXPECT_EQ(ch[0].name, "Ch 1");
  EXPECT_EQ(ch[0].shortName, "c1");
  EXPECT_EQ(ch[253].name, "Ch 254");
  EXPECT_EQ(ch[254].name, "last");

  // The two limits are reported in different places: channels that do not fit a report are blamed
  // on the device line, while 200 + 56 = 256 is blamed on the channel line that passes 255.
  const struct {
    const char* text;
    const char* expect;
  } errors[] = {
      {"device serial=1\nchannel name=c count=14\n", "lab:1: 14 channels do not fit an input report"},
      {"device serial=1 hostile=yes\nchannel name=c count=200\nchannel name=d count=56\n",
       "lab:3: 256 channels do not fit the one-byte channel count"},
      {"device serial=1 hostile=yes\nchannel name=c count=0\n", "lab:2: count=\"0\": expected 1..255"},
      {"device serial=1 hostile=maybe\nchannel name=c\n", "lab:1: hostile=\"maybe\": expected yes or no"},
  };
  for (const auto& e : errors) {
    auto bad = ParseScenario(e.text, "lab");
    ASSERT_FALSE(bad.ok()) << e.text;
    EXPECT_EQ(bad.error().msg.rfind(e.expect, 0), 0u) << "got: " << bad.error().msg;
  }
}

TEST(SimScenario, TimelinePullsAndReplugsTheDevice) {
  auto sc = ParseScenario(R"(
device serial=7 name=Blinky
  channel name=v value=ramp(0, 1, 1)
at 100ms unplug 7
at 300ms plug 7
)");
  ASSERT_TRUE(sc.ok()) << sc.error().msg;
  Simulator sim;
  // start returns an error or nothing, so false means that the scenario runs.
  ASSERT_FALSE(sim.start(*sc));
  const auto first = sim.enumerate(kVendorId, kProductId);
  ASSERT_EQ(first.size(), 1u);

  // Each state in turn, with a generous deadline: the order matters, not the timing.
  EXPECT_TRUE(testing::waitFor([&] { return sim.enumerate(kVendorId, kProductId).empty(); }));
  EXPECT_TRUE(testing::waitFor([&] {
    // A replugged device gets a new path. Comparing it with the first one tells the replugged
    // state from the state before the unplug.
    const auto v = sim.enumerate(kVendorId, kProductId);
    return v.size() == 1 && v[0].path != first[0].path;
  }));
  EXPECT_TRUE(sim.start(*sc).has_value());  // a second start collides on the serial
}

// Checks that demo devices can be told apart at several counts: serials and names must not repeat,
// and each spec must pass its own validation. The sets drop duplicates, so a repeat shows as a
// size below n.
TEST(SimDemo, DevicesDifferInEverythingThatShows) {
  for (int n : {1, 2, 5, 12}) {
    const Scenario sc = DemoScenario(n);
    ASSERT_EQ(sc.devices.size(), static_cast<size_t>(n));
    std::set<uint32_t> serials;
    std::set<std::string> names;
    for (const auto& d : sc.devices) {
      EXPECT_FALSE(d.spec.validate()) << d.spec.name;
      EXPECT_EQ(d.spec.name.rfind("SIM ", 0), 0u) << d.spec.name;
      serials.insert(d.spec.serial);
      names.insert(d.spec.name);
    }
    EXPECT_EQ(serials.size(), static_cast<size_t>(n));
    EXPECT_EQ(names.size(), static_cast<size_t>(n));
  }
  // Five devices must already show variety: the three listed formats, at least three different
  // channel counts and at least five units.
  const Scenario five = DemoScenario(5);
  std::set<std::string> formats, units;
  std::set<size_t> channelCounts;
  for (const auto& d : five.devices) {
    channelCounts.insert(d.spec.channels.size());
    for (const auto& c : d.spec.channels) {
      formats.insert(c.format);
      units.insert(c.unit);
    }
  }
  for (const char* f : {"%0.2f", "%0.1e", "%g"}) EXPECT_TRUE(formats.count(f)) << f;
  EXPECT_GE(channelCounts.size(), 3u);
  EXPECT_GE(units.size(), 5u);
  const auto& first = five.devices[0].spec;
  EXPECT_LE(first.conversionTime + first.pauseTime, 1000ms);  // polled once a second
}

// The option is either a number of demo devices or the path of a scenario file. Both ways end in a
// running simulator that can be enumerated at once.
TEST(SimCreate, FromCountOrScenarioFile) {
  auto two = CreateFromOption("2");
  ASSERT_TRUE(two.ok()) << two.error().msg;
  const auto found = (*two)->enumerate(kVendorId, kProductId);
  ASSERT_EQ(found.size(), 2u);
  for (const auto& info : found) EXPECT_TRUE(IsSimulatedPath(info.path));

  // Zero still reads as a number, so the error gives the allowed range and does not complain about
  // a file named 0.
  auto zero = CreateFromOption("0");
  ASSERT_FALSE(zero.ok());
  EXPECT_NE(zero.error().msg.find("1..64"), std::string::npos) << zero.error().msg;

  auto missing = CreateFromOption("/nonexistent/scenario.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().msg.find("/nonexistent/scenario.txt"), std::string::npos);

  // The stream written next is a temporary, so the file is flushed and closed before it is parsed.
  const std::string path = ::testing::TempDir() + "sim_create_test.txt";
  { std::ofstream(path) << "device serial=9 plugged=no\nchannel name=x\ndevice serial=10\nchannel name=y\n"; }
  auto fromFile = CreateFromOption(path);
  ASSERT_TRUE(fromFile.ok()) << fromFile.error().msg;
  // Serial 9 starts unplugged and must not be listed, which leaves only serial 10.
  const auto plugged = (*fromFile)->enumerate(kVendorId, kProductId);
  ASSERT_EQ(plugged.size(), 1u);
  EXPECT_EQ(plugged[0].serialNumber, "SIM10");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tervano::sim::test
