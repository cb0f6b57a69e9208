// The topics and payloads that subscribers see, built without a broker: the device announcement
// and channel values under "/kvo", and the availability topics of the program and its modules.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readings/device_record.h"

namespace tervano::mqtt {

// "/kvo/%d" with the serial number.
std::string DeviceTopic(uint32_t serial);
// "/kvo/%d/%s" with the serial number and the channel name. "+", "#", control characters (NUL
// and the rest of C0, DEL, C1), Unicode non-characters and bytes that are not UTF-8 each become "_"
// (the broker drops the whole connection for a publish with any of them); "/" stays, so such a
// name spans topic levels. An empty name gives a topic that ends in "/".
std::string ValueTopic(uint32_t serial, const std::string& name);
// The value topic of each channel of the module, channel 1 first. A channel whose ValueTopic is
// also another channel's keeps it only if it is the first of them; each later one publishes on
// ValueTopic of "<name>_ch<N>" (N its channel number, counted from 1), with "_ch<N>" added once
// more while that is taken as well. Two names that differ only where the topic repairs them ("a+b"
// and "a_b") count as the same. A module without channels has none.
std::vector<std::string> ValueTopics(const readings::DeviceRecord& module);
// "{\"value\": %s, \"unit\": \"%s\", \"time\": \"%s\"}" with the formatted value, the unit and
// rfc1123z(t), the local time with a numeric zone. The blanks are part of the format. A value text
// that is no JSON number ("NaN", "+Inf", "-Inf", empty) is written as null; in the unit, " and \ are
// escaped, control characters written as \u00XX and bytes that are not UTF-8 as \ufffd, so that the
// payload is always JSON.
std::string ValuePayload(const std::string& text, const std::string& unit,
                         std::chrono::system_clock::time_point t);

// Availability: retained "online" / "offline" texts. The program's status topic also carries its
// last will, so the broker says "offline" when the program dies or its connection breaks.
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

// "tervano/<host>": the root of this computer's availability topics. The host name keeps letters,
// digits, "-", "_" and "."; any other byte becomes "_"; an empty name becomes "localhost". Two
// computers publishing to one broker thus keep apart, and the topics stay the same across runs.
std::string AvailabilityRoot(std::string_view hostName);
// AvailabilityRoot of this computer's host name.
std::string LocalAvailabilityRoot();
// "<root>/status": the program's own status.
std::string ProgramStatusTopic(const std::string& root);
// "<root>/<serial>/status": one module's presence on this computer.
std::string ModuleStatusTopic(const std::string& root, uint32_t serial);
// "<root>/+/status": every module status topic of this computer.
std::string ModuleStatusFilter(const std::string& root);
// The serial number of a ModuleStatusTopic of `root`; nullopt for any other topic.
std::optional<uint32_t> SerialOfModuleStatus(const std::string& root, std::string_view topic);

// A topic prefix (the discovery prefix) must be a non-empty topic name without wildcards and NUL
// that does not end with "/"; returns what is wrong with it, or nullopt.
std::optional<std::string> TopicPrefixProblem(std::string_view prefix);

}  // namespace tervano::mqtt
