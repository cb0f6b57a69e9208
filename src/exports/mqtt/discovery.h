// Home-automation discovery: one retained config per channel, in the format that home-automation
// servers read from "<prefix>/sensor/<node>/<object>/config", so that a module's channels appear
// there by themselves, grouped as one device, and follow the availability topics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "readings/device_record.h"

namespace tervano::mqtt {

inline constexpr std::string_view kDefaultDiscoveryPrefix = "homeassistant";

// What the server is told about a channel's quantity, judged from its unit (and, for "%", its
// name). An empty deviceClass means "not sure": the server then shows a plain number.
struct ChannelClass {
  std::string deviceClass;  // "temperature", "humidity", ... or empty
  std::string unit;         // the unit as the server spells it ("degC" becomes "°C")
  std::string stateClass;   // "measurement"; "total" for energy, which the server refuses otherwise
};
ChannelClass ClassifyChannel(std::string_view unit, std::string_view name);

// "tervano_<serial>": the node id, also the device's identifier; stable and valid in any topic.
std::string DiscoveryNodeId(uint32_t serial);
// "<prefix>/sensor/tervano_<serial>/ch<channel>/config", channel counted from 1.
std::string DiscoveryTopic(const std::string& prefix, uint32_t serial, unsigned channel);
// "<prefix>/status": where the server announces itself with "online" after it starts.
std::string DiscoveryBirthTopic(const std::string& prefix);

struct DiscoveryMessage {
  std::string topic;
  std::string payload;  // compact JSON
};
// One config per channel of the module, channel 1 first. Each names the channel's value topic as
// its state topic, reads "value" from the value payload, and is available while both the
// program's and the module's status topics under `availabilityRoot` read "online".
std::vector<DiscoveryMessage> DiscoveryConfigs(const std::string& prefix, const std::string& availabilityRoot,
                                               const readings::DeviceRecord& module);

}  // namespace tervano::mqtt
