/*
 * Chooses the metric for a channel from its unit, and from its name only when the unit is a bare
 * percent sign. The unit is stripped of blanks and compared exactly, and whatever matches nothing
 * falls through to the generic metric. Results are copies of the constants below, whose views
 * point at literals, so callers may keep them.
 */
#include "exports/metrics/channel_metric.h"

#include <algorithm>
#include <string>

#include "base/ascii.h"

namespace tervano::metrics {
namespace {

constexpr ChannelMetric kTemperature{"tervano_temperature_celsius",
                                     "Last value of a temperature channel, in degrees Celsius.", 1};
constexpr ChannelMetric kVoltage{"tervano_voltage_volts", "Last value of a voltage channel, in volts.", 1};
constexpr ChannelMetric kCurrent{"tervano_current_amperes", "Last value of a current channel, in amperes.",
                                 1};
constexpr ChannelMetric kPower{"tervano_power_watts", "Last value of a power channel, in watts.", 1};
// The divisor turns percent into a ratio: 45.5 %RH is written as 0.455.
constexpr ChannelMetric kHumidity{"tervano_relative_humidity_ratio",
                                  "Last value of a relative humidity channel, as a ratio (0 to 1).", 100};
constexpr ChannelMetric kGeneric{"tervano_channel_value",
                                 "Last value of a channel whose unit is no base unit, as the module sent it; "
                                 "the unit label says what it is.",
                                 1};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  out = ascii::toLower(out);
  return out;
}

bool speaksOfHumidity(std::string_view name) {
  const std::string n = lower(name);
  // "humidity", "humidité", "Feuchte", "Luftfeuchtigkeit"; or "RH" as a word of the name.
  for (std::string_view word : {"humid", "feucht"})
    if (n.find(word) != std::string::npos) return true;
  // The added blanks let RH match at either end of the name, while the "rh" inside Motorhaube does
  // not count. Only blanks separate words here, so RH1 is not recognized.
  const std::string padded = " " + n + " ";
  return padded.find(" rh ") != std::string::npos;
}

}  // namespace

ChannelMetric ChannelMetricFor(std::string_view name, std::string_view unit) {
  const std::string_view u = trim(unit);
  // The literal is split because C is a hex digit and would otherwise be read as part of the \xB0
  // escape.
  if (u == "\xC2\xB0"
           "C" ||
      u == "\xE2\x84\x83" || u == "degC")
    return kTemperature;
  if (u == "V") return kVoltage;
  if (u == "A") return kCurrent;
  if (u == "W") return kPower;
  if (u == "%RH" || u == "% RH" || u == "%rH" || u == "%rh") return kHumidity;
  // Percent alone may be a battery level or a valve position, so the name has to decide.
  if (u == "%" && speaksOfHumidity(name)) return kHumidity;
  return kGeneric;
}

ChannelMetric GenericChannelMetric() { return kGeneric; }

}  // namespace tervano::metrics
