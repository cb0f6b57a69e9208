// Home-automation discovery: one retained config per channel, in the format that home-automation
// servers read from "<prefix>/sensor/<node>/<object>/config", so that a module's channels appear
// there by themselves, grouped as one device, and follow the availability topics. The object id
// says what the channel measures, so that an entity's history never mixes two quantities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readings/device_record.h"

namespace tervano::mqtt {

inline constexpr std::string_view kDefaultDiscoveryPrefix = "homeassistant";
// What the device block names as the maker of every module.
inline constexpr std::string_view kManufacturer = "KVO";

// The prefix that the value of --mqtt-discovery asks for: a boolean word as the switches take it
// (1, t, T, TRUE, true, True: kDefaultDiscoveryPrefix; 0, f, F, FALSE, false, False and an empty
// value: none, returned as empty), otherwise the value without its trailing slashes ("ha/" is
// "ha"). A value of slashes only stays as it is, for TopicPrefixProblem to refuse.
std::string DiscoveryPrefixFromOption(std::string_view value);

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
// The object id of each channel of the module, channel 1 first: "<name>-<unit>", each written with
// ASCII letters and digits as they are and every other byte as "_" and two lower-case hex digits
// ("Temperature-_c2_b0C" for "Temperature" in "°C"). A later channel with the same name and unit
// as an earlier one gets "-<channel>" as well (counted from 1). So an id stays the same as long as
// the channel measures the same thing, never names another quantity, and no two channels of a
// module share one, whatever bytes their names differ in.
std::vector<std::string> DiscoveryObjectIds(const readings::DeviceRecord& module);
// "<prefix>/sensor/tervano_<serial>/<objectId>/config".
std::string DiscoveryTopic(const std::string& prefix, uint32_t serial, std::string_view objectId);
// "<prefix>/sensor/tervano_<serial>/+/config": every config the module may have at the broker,
// those of earlier channel layouts and earlier versions included.
std::string DiscoveryConfigFilter(const std::string& prefix, uint32_t serial);
// The serial number of a topic that DiscoveryConfigFilter(prefix, serial) matches; nullopt for any
// other topic.
std::optional<uint32_t> SerialOfDiscoveryConfig(const std::string& prefix, std::string_view topic);
// "<prefix>/status": where the server announces itself with "online" after it starts.
std::string DiscoveryBirthTopic(const std::string& prefix);

struct DiscoveryMessage {
  std::string topic;
  std::string payload;  // compact JSON
};
// One config per channel of the module (at most 255), channel 1 first, on DiscoveryTopic with the
// channel's object id; its unique id is "tervano_<serial>_<objectId>". Each names the channel's
// entry of ValueTopics as its state topic, reads "value" from the value payload, and is available
// while both the program's and the module's status topics under `availabilityRoot` read "online".
std::vector<DiscoveryMessage> DiscoveryConfigs(const std::string& prefix, const std::string& availabilityRoot,
                                               const readings::DeviceRecord& module);

}  // namespace tervano::mqtt
