// The MQTT side of alarms, built without a broker: one retained state per rule, module and channel
// ("ON" while the alarm is active, "OFF" otherwise) under the module's availability topics, and
// the home-automation discovery config that shows it as a problem sensor of the module's device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exports/alarms/rule.h"
#include "readings/device_record.h"

namespace tervano::alarms {

inline constexpr std::string_view kAlarmOn = "ON";
inline constexpr std::string_view kAlarmOff = "OFF";

// "<root>/<serial>/alarm/<RuleId>/<channel>", root the availability root ("tervano/<host>"),
// channel counted from 1: stable across runs for the same rule text, and free of wildcards
// whatever the rule or the module holds.
std::string AlarmStateTopic(const std::string& root, std::uint32_t serial, const Rule& rule,
                            unsigned channel);

// "<prefix>/binary_sensor/tervano_<serial>/alarm_<RuleId>_ch<channel>/config".
std::string AlarmDiscoveryTopic(const std::string& prefix, std::uint32_t serial, const Rule& rule,
                                unsigned channel);

// The compact JSON config: a binary sensor of device class "problem" named after the rule, with
// the state topic above and "ON"/"OFF", available while the program's status topic under `root`
// reads "online" (not the module's: an alarm that outlives its module must stay visible), and
// attached to the module's device ("tervano_<serial>") as the channel sensors are.
std::string AlarmDiscoveryPayload(const std::string& root, const readings::DeviceRecord& module,
                                  const Rule& rule, unsigned channel);

}  // namespace tervano::alarms
