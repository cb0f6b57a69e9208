/*
 * Turns an alarm's channel and value into text, shifting channel numbers that count from 1 to the
 * zero-based index the device record takes.
 */
#include "exports/alarms/alarm_event.h"

#include <cmath>

#include "json/json_writer.h"

namespace tervano::alarms {

const std::string& ModuleAlarms::channelName(std::size_t instance) const {
  // The result is a reference, so the empty name needs storage that outlives the call.
  static const std::string kNone;
  const auto* ch = device->channel(instances[instance].channel - 1u);
  return ch ? ch->name : kNone;
}

std::string ValueText(const ModuleAlarms& module, std::size_t instance, float value) {
  std::string text = module.device->FormatValue(module.instances[instance].channel - 1u, value);
  return text.empty() ? NumberText(value) : text;
}

std::string NumberText(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return json::float32Text(v);
}

}  // namespace tervano::alarms
