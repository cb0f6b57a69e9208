/*
 * Maps a channel's name and unit to the metric it is published under and the number its value is
 * divided by. The unit decides; the name is consulted for a bare percent sign, which may mean
 * humidity or something else, such as a battery level.
 */
#include "exports/metrics/channel_metric.h"

#include <gtest/gtest.h>

namespace tervano::metrics {
namespace {

// Blanks around a unit are ignored but case matters, so V is volts and v is not. Prefixed units
// such as mV are not converted: they go to the generic metric with divisor 1, because a metric
// named in volts must not carry millivolts.
TEST(ChannelMetric, UnitsOfBaseQuantitiesGetTheirOwnMetricAndTheRestTheGenericOne) {
  struct Case {
    const char* name;
    const char* unit;
    const char* metric;
    // Brings a percentage to a ratio: 45.2 divided by 100 is published as 0.452.
    double divisor;
  };
  const Case cases[] = {
      {"Temperature", "°C", "tervano_temperature_celsius", 1},
      {"Board", " °C ", "tervano_temperature_celsius", 1},
      {"T", "℃", "tervano_temperature_celsius", 1},
      {"T", "degC", "tervano_temperature_celsius", 1},
      {"Voltage", "V", "tervano_voltage_volts", 1},
      {"Current", "A", "tervano_current_amperes", 1},
      {"Power", "W", "tervano_power_watts", 1},
      {"Humidity", "%", "tervano_relative_humidity_ratio", 100},
      {"Luftfeuchte", "%", "tervano_relative_humidity_ratio", 100},
      {"Room RH", "%", "tervano_relative_humidity_ratio", 100},
      {"Anything", "%RH", "tervano_relative_humidity_ratio", 100},
      {"Anything", "% RH", "tervano_relative_humidity_ratio", 100},
      // A percentage that is not humidity, prefixed units and everything else: as sent.
      {"Battery", "%", "tervano_channel_value", 1},
      {"Throughput", "%", "tervano_channel_value", 1},
      {"Voltage", "mV", "tervano_channel_value", 1},
      {"Power", "kW", "tervano_channel_value", 1},
      {"Temperature", "°F", "tervano_channel_value", 1},
      {"Temperature", "K", "tervano_channel_value", 1},
      {"Pressure", "hPa", "tervano_channel_value", 1},
      {"CO2", "ppm", "tervano_channel_value", 1},
      {"", "", "tervano_channel_value", 1},
      {"v", "v", "tervano_channel_value", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " [" + c.unit + "]");
    const auto m = ChannelMetricFor(c.name, c.unit);
    EXPECT_EQ(m.name, c.metric);
    EXPECT_EQ(m.divisor, c.divisor);
    EXPECT_FALSE(m.help.empty());
  }
}

}  // namespace
}  // namespace tervano::metrics
