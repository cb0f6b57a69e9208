// Which metric a channel's values appear under. A unit that names a base unit gets a metric of its
// own, so that dashboards and alerts can rely on what the number means; every other channel shares
// one generic metric and carries its unit only as a label.
#pragma once

#include <string_view>

namespace tervano::metrics {

struct ChannelMetric {
  std::string_view name;  // "tervano_temperature_celsius"
  std::string_view help;
  double divisor = 1;  // the value in the metric's unit is the module's value divided by this
};

// The metric of a channel with this name and unit, as the module reports them:
//   °C (also ℃, degC)                           tervano_temperature_celsius
//   V, A, W                                       tervano_voltage_volts, _current_amperes, _power_watts
//   %RH, % RH, %rH; or % on a channel whose name
//   speaks of humidity                            tervano_relative_humidity_ratio, value / 100
//   anything else                                 tervano_channel_value, value as sent
// Units are compared exactly (with surrounding blanks ignored): a prefixed unit (mV, kW) stays
// generic rather than being scaled on a guess.
ChannelMetric ChannelMetricFor(std::string_view name, std::string_view unit);

// The generic metric, also for values beyond the channels a module describes.
ChannelMetric GenericChannelMetric();

}  // namespace tervano::metrics
