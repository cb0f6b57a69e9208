/*
 * Feeds made-up modules and readings into a MetricsSink, renders its snapshot together with the
 * program's own figures, and checks the resulting text. The sink holds the state: modules appear,
 * deliver or fail readings, and leave, and each snapshot shows the state reached so far. Expected
 * lines are compared one by one, and promtool, which must be installed, judges the text as a
 * whole.
 */
#include "exports/metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "metrics_fixtures.h"
#include "support/temp_dir.h"

namespace tervano::metrics {
namespace {

using testing::device;
using testing::reading;

// The counts differ from one another, so two figures swapped in the output would show up.
ProgramFigures figures() {
  ProgramFigures p;
  p.version = "v0.5";
  p.webUiVersion = "v2.1";
  p.buildTime = "2021-09-21T15:24:21Z";
  p.started = WallTime(std::chrono::seconds(1765880000));
  p.browsersConnected = [] { return std::uint64_t{2}; };
  p.mqttConnected = [] { return std::optional<bool>(true); };
  p.stdoutDroppedLines = [] { return std::uint64_t{7}; };
  p.sinkDroppedReadings = [] { return std::uint64_t{3}; };
  return p;
}

// A set loses the order and any repeated line, so this suits checks that a line is present.
// Grouping and order are tested separately below.
std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// promtool's verdict on `text`: its output, empty when it has nothing to say.
std::string promtool(const std::string& text) {
  ::tervano::testing::TempDir dir("tervano-promtool");
  const auto in = dir.path() / "metrics.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the shell reads it.
  std::ofstream(in) << text;
  // Errors are joined to the normal output, and the exit status follows as a last line. Without
  // promtool the shell reports status 127, which fails the test instead of passing it unnoticed.
  const std::string cmd = "promtool check metrics < " + in.string() + " 2>&1; echo status=$?";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // A quiet success leaves just the status line, which becomes the empty text. Warnings come back
  // in full even when the status is 0, so they fail the test too.
  return out == "status=0\n" ? "" : out;
}

TEST(Exposition, ShowsTheProgramTheModulesAndEveryChannelUnderItsMetric) {
  MetricsSink sink;
  const auto quad =
      device(990002, {{"Voltage", "V"}, {"Current", "A"}, {"Power", "W"}, {"Board", "°C"}}, "SIM Quad");
  const auto hygro = device(4711, {{"Temperature", "°C"}, {"Humidity", "%"}, {"Pressure", "hPa"}});
  sink.DeviceAppeared(quad);
  sink.DeviceAppeared(hygro);
  sink.NewReading(reading(quad, {12.5f, 0.25f, 3.125f, std::numeric_limits<float>::quiet_NaN()}));
  // The fourth value has no description, so it is expected under the generic metric with an empty
  // name and unit. The humidity of 45.2 must come out as 0.452, without the stray digits a float
  // shows when widened to double.
  sink.NewReading(reading(hygro, {21.46f, 45.2f, 1013.2f, 9.5f}));  // one value beyond the described channels
  sink.ReadingFailed(hygro);
  const std::string text = RenderMetrics(figures(), sink.Snapshot());
  const auto got = lines(text);
  for (const std::string want : {
           R"x(tervano_build_info{version="v0.5",webui_version="v2.1",build_time="2021-09-21T15:24:21Z"} 1)x",
           "tervano_start_time_seconds 1765880000",
           "tervano_browsers_connected 2",
           "tervano_mqtt_connected 1",
           "tervano_stdout_dropped_lines_total 7",
           "tervano_sink_dropped_readings_total 3",
           R"x(tervano_module_present{serial="4711"} 1)x",
           R"x(tervano_module_info{serial="990002",name="SIM Quad",firmware="v1.0 (simulated)"} 1)x",
           R"x(tervano_module_readings_total{serial="4711"} 1)x",
           R"x(tervano_module_reading_failures_total{serial="4711"} 1)x",
           R"x(tervano_module_reading_failures_total{serial="990002"} 0)x",
           R"x(tervano_module_last_reading_timestamp_seconds{serial="4711"} 1765880102.123)x",
           R"x(tervano_voltage_volts{serial="990002",channel="1",name="Voltage",unit="V"} 12.5)x",
           R"x(tervano_current_amperes{serial="990002",channel="2",name="Current",unit="A"} 0.25)x",
           R"x(tervano_power_watts{serial="990002",channel="3",name="Power",unit="W"} 3.125)x",
           R"x(tervano_temperature_celsius{serial="990002",channel="4",name="Board",unit="°C"} NaN)x",
           R"x(tervano_temperature_celsius{serial="4711",channel="1",name="Temperature",unit="°C"} 21.46)x",
           R"x(tervano_relative_humidity_ratio{serial="4711",channel="2",name="Humidity",unit="%"} 0.452)x",
           R"x(tervano_channel_value{serial="4711",channel="3",name="Pressure",unit="hPa"} 1013.2)x",
           R"x(tervano_channel_value{serial="4711",channel="4",name="",unit=""} 9.5)x",
       })
    EXPECT_TRUE(got.count(want)) << want << "\n--- in\n" << text;
  EXPECT_EQ(text.find(" 1765880102123"), std::string::npos) << "no sample carries a time stamp";
  EXPECT_EQ(promtool(text), "");

  // Unplugged: the module stays with its counts, its values leave.
  sink.DeviceGone(hygro);
  const std::string after = RenderMetrics(figures(), sink.Snapshot());
  EXPECT_TRUE(lines(after).count(R"(tervano_module_present{serial="4711"} 0)")) << after;
  EXPECT_TRUE(lines(after).count(R"(tervano_module_readings_total{serial="4711"} 1)")) << after;
  // Serial followed directly by channel occurs in the samples of channel values, so this one
  // search covers them under whichever metric they appear.
  EXPECT_EQ(after.find("serial=\"4711\",channel"), std::string::npos) << after;
  EXPECT_NE(after.find("serial=\"990002\",channel"), std::string::npos) << after;
  EXPECT_EQ(promtool(after), "");
}

// The format wants all samples of a family together. Three modules with the same units, added out
// of order, would break this if the text were written module by module.
TEST(Exposition, EveryFamilyIsOneBlockUnderItsHelpAndType) {
  MetricsSink sink;
  for (std::uint32_t serial : {3u, 1u, 2u}) {
    const auto d = device(serial, {{"T", "°C"}, {"P", "hPa"}, {"U", "V"}});
    sink.DeviceAppeared(d);
    sink.NewReading(reading(d, {1, 2, 3}));
  }
  const std::string text = RenderMetrics(figures(), sink.Snapshot());
  std::istringstream in(text);
  std::set<std::string> finished;
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# HELP ")) {
      // The 7 is the length of "# HELP "; the name runs from there to the next blank.
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_FALSE(finished.count(name)) << name << " twice";
      // A family counts as finished once the next HELP line begins, so a later HELP with the same
      // name is caught above.
      if (!current.empty()) finished.insert(current);
      current = name;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(line.starts_with("# TYPE " + current + " ")) << line;
      continue;
    }
    // The name ends at the brace of its labels, or at the blank before the value when it has none.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_EQ(name, current) << line;
  }
  EXPECT_EQ(promtool(text), "");
}

// Module names, channel names and units come from outside and end up inside quoted labels. If the
// line break in "} 1\ntervano_fake 1" were written as it is, the rest would stand as a sample of
// its own.
TEST(Exposition, HostileNamesStayInsideTheirLabelsAndPassPromtool) {
  MetricsSink sink;
  const std::string hostile[] = {
      "quote\" back\\slash",
      "line\nbreak",
      std::string("nul\0byte", 8),
      "bad \xff\xfe utf8",
      "cut \xc3",
      "} 1\ntervano_fake 1",
      "<script>alert(1)</script>",
      std::string(300, 'x'),
  };
  std::uint32_t serial = 1;
  for (const auto& name : hostile) {
    // The text is used as module name, channel name and unit at once. Each module gets a new
    // serial, so no two samples share the same labels.
    const auto d = device(serial++, {{name, name}, {name, "%"}}, name);
    sink.DeviceAppeared(d);
    sink.NewReading(reading(d, {1, std::numeric_limits<float>::infinity()}));
  }
  const std::string text = RenderMetrics(figures(), sink.Snapshot());
  EXPECT_EQ(promtool(text), "") << text;
  for (const auto& line : lines(text)) EXPECT_FALSE(line.starts_with("tervano_fake")) << line;
}

}  // namespace
}  // namespace tervano::metrics
