/*
 * Writes the answer to one scrape into a single string: the program's figures, then the families
 * about modules, then those about channels. The text format wants all samples of a family together
 * under one header. The module families get this by walking the module list once per family; the
 * channel families are collected in separate buffers first, because one module's channels can
 * belong to several of them. Nothing is kept between calls.
 */
#include "exports/metrics/exposition.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>

#include "exports/metrics/channel_metric.h"
#include "exports/metrics/exposition_text.h"

namespace tervano::metrics {
namespace {

// To the millisecond: a whole count divided once reads back as its digits ("1765880102.123").
double unixSeconds(WallTime t) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) /
         1000.0;
}

// The decimal a float stands for, as a double: 21.46f gives 21.46, not 21.459999084472656, so
// that a value scaled to another unit keeps the digits the module sent.
double asDecimal(float v) {
  // NaN and infinities have no decimal digits to recover, so they pass through as they are.
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[64];
  // The float overload writes the fewest digits that read back as the same float; reading those as
  // a double gives the decimal meant.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// Leaves the brace open so that callers can add further labels; each of them must close it.
void serialLabel(std::string& out, std::uint32_t serial) {
  out += "{serial=\"";
  out += std::to_string(serial);
  out += '"';
}

// One family with a sample per module, for the modules `has` picks; left out when none has one.
template <class Has, class Value>
void perModule(std::string& out, const std::vector<MetricsSink::Module>& modules, std::string_view name,
               std::string_view type, std::string_view help, Has has, Value value) {
  // The header waits for the first module that `has` accepts, so no header stands without samples.
  bool any = false;
  for (const auto& m : modules) {
    if (!has(m)) continue;
    if (!any) AppendFamilyHeader(out, name, type, help);
    any = true;
    out += name;
    serialLabel(out, m.device->serial);
    out += "} ";
    value(out, m);
    out += '\n';
  }
}

template <class T>
void number(std::string& out, T v) {
  out += std::to_string(v);
}

// For a figure with a single sample and no labels. Counts arrive as double, which is exact up to
// 2^53.
void programFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                   double value) {
  AppendFamilyHeader(out, name, type, help);
  out += name;
  out += ' ';
  AppendSampleValue(out, value);
  out += '\n';
}

void program(std::string& out, const ProgramFigures& p) {
  AppendFamilyHeader(
      out, "tervano_build_info", "gauge",
      "Always 1; the labels name the program's version, its page's version and its build time.");
  out += "tervano_build_info{version=";
  AppendLabelValue(out, p.version);
  out += ",webui_version=";
  AppendLabelValue(out, p.webUiVersion);
  out += ",build_time=";
  AppendLabelValue(out, p.buildTime);
  out += "} 1\n";
  programFamily(out, "tervano_start_time_seconds", "gauge",
                "When the program started, in seconds since the Unix epoch.", unixSeconds(p.started));
  if (p.browsersConnected)
    programFamily(out, "tervano_browsers_connected", "gauge", "Browser pages receiving the live values.",
                  static_cast<double>(p.browsersConnected()));
  if (p.mqttConnected) {
    // Asked once and kept, so the test and the value cannot differ. An empty getter and nullopt
    // both leave the metric out, while false is written as 0.
    if (const auto up = p.mqttConnected())
      programFamily(out, "tervano_mqtt_connected", "gauge",
                    "1 while the connection to the MQTT broker is up, else 0.", *up ? 1 : 0);
  }
  if (p.stdoutDroppedLines)
    programFamily(out, "tervano_stdout_dropped_lines_total", "counter",
                  "Lines not written to standard output because its reader did not keep up.",
                  static_cast<double>(p.stdoutDroppedLines()));
  if (p.sinkDroppedReadings)
    programFamily(
        out, "tervano_sink_dropped_readings_total", "counter",
        "Readings that a consumer (MQTT, the data-collection server, the recording, ...) dropped because "
        "it could not keep up.",
        static_cast<double>(p.sinkDroppedReadings()));
}

void modulesFamilies(std::string& out, const std::vector<MetricsSink::Module>& modules) {
  const auto all = [](const MetricsSink::Module&) { return true; };
  perModule(out, modules, "tervano_module_present", "gauge",
            "1 while the module is plugged in and read, 0 once it has gone.", all,
            [](std::string& o, const MetricsSink::Module& m) { o += m.present ? '1' : '0'; });
  // perModule closes the braces right after the serial, so this family with its extra labels has
  // its own loop and must itself avoid a header without samples.
  if (!modules.empty())
    AppendFamilyHeader(out, "tervano_module_info", "gauge",
                       "Always 1; the labels name the module's device name and firmware version.");
  for (const auto& m : modules) {
    out += "tervano_module_info";
    serialLabel(out, m.device->serial);
    out += ",name=";
    AppendLabelValue(out, m.device->name);
    out += ",firmware=";
    AppendLabelValue(out, m.device->swVersion);
    out += "} 1\n";
  }
  perModule(out, modules, "tervano_module_readings_total", "counter",
            "Readings taken from the module since the program started.", all,
            [](std::string& o, const MetricsSink::Module& m) { number(o, m.readings); });
  perModule(out, modules, "tervano_module_reading_failures_total", "counter",
            "Measurements of the module that failed (no usable answer to the trigger or the read) since the "
            "program started.",
            all, [](std::string& o, const MetricsSink::Module& m) { number(o, m.failures); });
  // A module that has never been read has no time to show, so it gets no sample here.
  perModule(
      out, modules, "tervano_module_last_reading_timestamp_seconds", "gauge",
      "When the module's last reading was triggered, in seconds since the Unix epoch.",
      [](const MetricsSink::Module& m) { return m.everRead; },
      [](std::string& o, const MetricsSink::Module& m) { AppendSampleValue(o, unixSeconds(m.lastTime)); });
}

// The channel families in a fixed order, each written as its samples come.
struct ChannelFamily {
  ChannelMetric metric;
  std::string samples;
};

// Two modules that each have a temperature and a humidity yield their samples in the order T, H,
// T, H. Sorting them into one buffer per metric gives T, T, H, H, as the format needs. Families
// come out in the order in which their first channel turned up.
void channelFamilies(std::string& out, const std::vector<MetricsSink::Module>& modules) {
  std::vector<ChannelFamily> families;
  // The reference is good only until the next call, since push_back may move the buffers.
  const auto familyOf = [&](const ChannelMetric& m) -> std::string& {
    for (auto& f : families)
      if (f.metric.name == m.name) return f.samples;
    families.push_back({m, {}});
    return families.back().samples;
  };
  for (const auto& m : modules) {
    // Presence is not asked here: a module that has gone is still written as long as it has a last
    // reading.
    if (!m.last) continue;
    const auto& values = m.last->values;
    // Channel numbers go up to 255, so values beyond that are left out.
    const std::size_t count = std::min<std::size_t>(values.size(), 255);
    for (std::size_t i = 0; i < count; ++i) {
      // Null for a value the module does not describe; it then goes to the generic metric with
      // empty name and unit labels.
      const readings::ChannelRecord* ch = m.device->channel(i);
      const std::string_view name = ch ? std::string_view(ch->name) : std::string_view();
      const std::string_view unit = ch ? std::string_view(ch->unit) : std::string_view();
      const ChannelMetric metric = ch ? ChannelMetricFor(name, unit) : GenericChannelMetric();
      std::string& s = familyOf(metric);
      s += metric.name;
      serialLabel(s, m.device->serial);
      s += ",channel=\"";
      // Counted from 1, as in the alarm rules.
      s += std::to_string(i + 1);
      s += "\",name=";
      AppendLabelValue(s, name);
      s += ",unit=";
      AppendLabelValue(s, unit);
      s += "} ";
      // Unscaled values stay float so that they print with the module's own digits; scaled ones go
      // through asDecimal before the division.
      if (metric.divisor == 1) {
        AppendSampleValue(s, values[i]);
      } else {
        AppendSampleValue(s, asDecimal(values[i]) / metric.divisor);
      }
      s += '\n';
    }
  }
  for (const auto& f : families) {
    AppendFamilyHeader(out, f.metric.name, "gauge", f.metric.help);
    out += f.samples;
  }
}

}  // namespace

std::string RenderMetrics(const ProgramFigures& program, const std::vector<MetricsSink::Module>& modules) {
  std::string out;
  // Only a guess to save reallocations; the string grows if it is too small.
  out.reserve(1024 + modules.size() * 1024);
  // Qualified because the parameter `program` hides the function of that name.
  tervano::metrics::program(out, program);
  modulesFamilies(out, modules);
  channelFamilies(out, modules);
  return out;
}

}  // namespace tervano::metrics
