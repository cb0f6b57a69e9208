#include "exports/mqtt/discovery.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <set>

#include "base/ascii.h"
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
  out = ascii::toLower(out);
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
    const bool startsWord = at == 0 || !ascii::isAlpha(n[at - 1]);
    const bool endsWord = at + 2 == n.size() || !ascii::isAlpha(n[at + 2]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

// Letters and digits as they are, every other byte as "_xx": no two texts give the same id part,
// and "-" never occurs in one, so that it can join the parts.
std::string idPart(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 0x80) {
      out += c;
    } else {
      out += '_';
      out += ascii::kHexLower[u >> 4];
      out += ascii::kHexLower[u & 0xF];
    }
  }
  return out;
}

// The channels that get a config: channel numbers are 8-bit towards every peer.
size_t configCount(const readings::DeviceRecord& module) {
  return std::min<size_t>(module.channels.size(), 255);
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

std::string DiscoveryPrefixFromOption(std::string_view value) {
  for (std::string_view off : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    if (value == off) return "";
  }
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == on) return std::string(kDefaultDiscoveryPrefix);
  }
  // "ha/" would give "ha//sensor/...", which no server reads.
  const auto end = value.find_last_not_of('/');
  return std::string(end == std::string_view::npos ? value : value.substr(0, end + 1));
}

std::string DiscoveryNodeId(uint32_t serial) { return strprintf("tervano_%u", serial); }

std::vector<std::string> DiscoveryObjectIds(const readings::DeviceRecord& module) {
  std::vector<std::string> ids;
  std::set<std::string> taken;
  for (size_t i = 0; i < configCount(module); ++i) {
    const auto& ch = module.channels[i];
    std::string id = idPart(ch.name) + "-" + idPart(ch.unit);
    if (!taken.insert(id).second) id += strprintf("-%zu", i + 1);
    ids.push_back(std::move(id));
  }
  return ids;
}

std::string DiscoveryTopic(const std::string& prefix, uint32_t serial, std::string_view objectId) {
  return strprintf("%s/sensor/%s/%.*s/config", prefix.c_str(), DiscoveryNodeId(serial).c_str(),
                   static_cast<int>(objectId.size()), objectId.data());
}

std::string DiscoveryConfigFilter(const std::string& prefix, uint32_t serial) {
  return DiscoveryTopic(prefix, serial, "+");
}

std::optional<uint32_t> SerialOfDiscoveryConfig(const std::string& prefix, std::string_view topic) {
  const std::string head = prefix + "/sensor/tervano_";
  constexpr std::string_view kTail = "/config";
  if (!topic.starts_with(head) || !topic.ends_with(kTail)) return std::nullopt;
  std::string_view levels = topic.substr(head.size(), topic.size() - head.size() - kTail.size());
  // "<serial>/<objectId>": one level each.
  const auto slash = levels.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == levels.size() ||
      levels.find('/', slash + 1) != std::string_view::npos || slash > 10) {
    return std::nullopt;
  }
  // DiscoveryNodeId writes no leading zeros: "tervano_04711" is another node.
  if (slash > 1 && levels[0] == '0') return std::nullopt;
  uint64_t n = 0;
  for (const char c : levels.substr(0, slash)) {
    if (!ascii::isDigit(c)) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

std::string DiscoveryBirthTopic(const std::string& prefix) { return prefix + "/status"; }

std::vector<DiscoveryMessage> DiscoveryConfigs(const std::string& prefix, const std::string& availabilityRoot,
                                               const readings::DeviceRecord& module) {
  std::vector<DiscoveryMessage> out;
  const std::string node = DiscoveryNodeId(module.serial);
  const std::string programStatus = ProgramStatusTopic(availabilityRoot);
  const std::string moduleStatus = ModuleStatusTopic(availabilityRoot, module.serial);
  const std::vector<std::string> ids = DiscoveryObjectIds(module);
  const std::vector<std::string> stateTopics = ValueTopics(module);
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& ch = module.channels[i];
    const unsigned number = static_cast<unsigned>(i + 1);
    const ChannelClass cls = ClassifyChannel(ch.unit, ch.name);

    json::Writer w;
    w.beginObject();
    // A channel without a name would show as the bare device name.
    w.key("name").string(ch.name.empty() ? strprintf("Channel %u", number) : ch.name);
    w.key("unique_id").string(node + "_" + ids[i]);
    w.key("state_topic").string(stateTopics[i]);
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
    w.key("manufacturer").string(kManufacturer);
    if (!module.name.empty()) w.key("model").string(module.name);
    if (!module.swVersion.empty()) w.key("sw_version").string(module.swVersion);
    w.endObject();
    w.endObject();
    // Only strings go in, so the document cannot fail.
    out.push_back({DiscoveryTopic(prefix, module.serial, ids[i]), w.take().value_or("")});
  }
  return out;
}

}  // namespace tervano::mqtt
