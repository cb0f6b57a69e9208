#include "exports/mqtt/discovery.h"

#include <algorithm>
#include <cctype>

#include "base/strfmt.h"
#include "exports/mqtt/messages.h"
#include "json/json_writer.h"

namespace tervano::mqtt {

namespace {

constexpr std::string_view kMeasurement = "measurement";
constexpr std::string_view kValueTemplate = "{{ value_json.value }}";

struct UnitRule {
  std::string_view unit;  // as the device writes it
  std::string_view deviceClass;
  std::string_view shownAs;  // empty: unchanged
};

// Only units that name one quantity; "%" needs the channel name as well (see below). The server
// refuses a unit that does not fit the class, so spellings it does not know are mapped to its own.
constexpr UnitRule kUnitRules[] = {
    {"\xc2\xb0"
     "C",
     "temperature", ""},
    {"degC", "temperature",
     "\xc2\xb0"
     "C"},
    {"\xb0"
     "C",
     "temperature",
     "\xc2\xb0"
     "C"},  // a degree sign in Latin-1
    {"\xc2\xb0"
     "F",
     "temperature", ""},
    {"degF", "temperature",
     "\xc2\xb0"
     "F"},
    {"%RH", "humidity", "%"},
    {"%rH", "humidity", "%"},
    {"% RH", "humidity", "%"},
    {"mV", "voltage", ""},
    {"V", "voltage", ""},
    {"kV", "voltage", ""},
    {"mA", "current", ""},
    {"A", "current", ""},
    {"mW", "power", ""},
    {"W", "power", ""},
    {"kW", "power", ""},
    {"Pa", "pressure", ""},
    {"hPa", "pressure", ""},
    {"kPa", "pressure", ""},
    {"mbar", "pressure", ""},
    {"bar", "pressure", ""},
    {"J", "energy", ""},
    {"kJ", "energy", ""},
    {"Wh", "energy", ""},
    {"kWh", "energy", ""},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "Humidity", "rel. Luftfeuchte", "Hygro", "RH": a "%" channel that measures humidity. Other
// percentages (battery, duty cycle, valve position) stay without a class.
bool humidityLike(std::string_view name) {
  const std::string n = lower(name);
  for (std::string_view word : {"humid", "feucht", "hygro"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  // "rh" only as a word of its own: "RH", "RH inside", "%rh".
  for (size_t at = n.find("rh"); at != std::string::npos; at = n.find("rh", at + 1)) {
    const bool startsWord = at == 0 || !std::isalpha(static_cast<unsigned char>(n[at - 1]));
    const bool endsWord = at + 2 == n.size() || !std::isalpha(static_cast<unsigned char>(n[at + 2]));
    if (startsWord && endsWord) return true;
  }
  return false;
}

void availabilityEntry(json::Writer& w, const std::string& topic) {
  w.beginObject();
  w.key("topic").string(topic);
  w.key("payload_available").string(kOnline);
  w.key("payload_not_available").string(kOffline);
  w.endObject();
}

}  // namespace

ChannelClass ClassifyChannel(std::string_view unit, std::string_view name) {
  ChannelClass c{"", std::string(unit), std::string(kMeasurement)};
  for (const auto& rule : kUnitRules) {
    if (rule.unit != unit) continue;
    c.deviceClass = rule.deviceClass;
    if (!rule.shownAs.empty()) c.unit = rule.shownAs;
  }
  if (unit == "%" && humidityLike(name)) c.deviceClass = "humidity";
  // An energy reading may go up and down (a meter that is reset, energy per interval); the server
  // does not accept "measurement" for it.
  if (c.deviceClass == "energy") c.stateClass = "total";
  return c;
}

std::string DiscoveryNodeId(uint32_t serial) { return strprintf("tervano_%u", serial); }

std::string DiscoveryTopic(const std::string& prefix, uint32_t serial, unsigned channel) {
  return strprintf("%s/sensor/%s/ch%u/config", prefix.c_str(), DiscoveryNodeId(serial).c_str(), channel);
}

std::string DiscoveryBirthTopic(const std::string& prefix) { return prefix + "/status"; }

std::vector<DiscoveryMessage> DiscoveryConfigs(const std::string& prefix, const std::string& availabilityRoot,
                                               const readings::DeviceRecord& module) {
  std::vector<DiscoveryMessage> out;
  const std::string node = DiscoveryNodeId(module.serial);
  const std::string programStatus = ProgramStatusTopic(availabilityRoot);
  const std::string moduleStatus = ModuleStatusTopic(availabilityRoot, module.serial);
  // Channel numbers are 8-bit towards every peer.
  const size_t count = std::min<size_t>(module.channels.size(), 255);
  for (size_t i = 0; i < count; ++i) {
    const auto& ch = module.channels[i];
    const unsigned number = static_cast<unsigned>(i + 1);
    const ChannelClass cls = ClassifyChannel(ch.unit, ch.name);

    json::Writer w;
    w.beginObject();
    // A channel without a name would show as the bare device name.
    w.key("name").string(ch.name.empty() ? strprintf("Channel %u", number) : ch.name);
    w.key("unique_id").string(strprintf("%s_ch%u", node.c_str(), number));
    w.key("state_topic").string(ValueTopic(module.serial, ch.name));
    w.key("value_template").string(kValueTemplate);
    if (!cls.unit.empty()) w.key("unit_of_measurement").string(cls.unit);
    if (!cls.deviceClass.empty()) w.key("device_class").string(cls.deviceClass);
    w.key("state_class").string(cls.stateClass);
    w.key("availability").beginArray();
    availabilityEntry(w, programStatus);
    availabilityEntry(w, moduleStatus);
    w.endArray();
    w.key("availability_mode").string("all");
    w.key("device").beginObject();
    w.key("identifiers").beginArray().string(node).endArray();
    w.key("name").string(module.name.empty() ? node : strprintf("%s %u", module.name.c_str(), module.serial));
    if (!module.name.empty()) w.key("model").string(module.name);
    if (!module.swVersion.empty()) w.key("sw_version").string(module.swVersion);
    w.endObject();
    w.endObject();
    // Only strings go in, so the document cannot fail.
    out.push_back({DiscoveryTopic(prefix, module.serial, number), w.take().value_or("")});
  }
  return out;
}

}  // namespace tervano::mqtt
