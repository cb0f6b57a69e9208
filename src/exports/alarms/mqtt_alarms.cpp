/*
 * Topics and payload are computed from their arguments alone, with no state kept between calls.
 * The discovery config carries the result of AlarmStateTopic(), so the server listens exactly
 * where the states are published. RuleId stands for the rule's text in topics and ids, which ties
 * them to the wording: an edited rule gets new ones.
 */
#include "exports/alarms/mqtt_alarms.h"

#include "base/strfmt.h"
#include "exports/mqtt/discovery.h"
#include "exports/mqtt/messages.h"
#include "json/json_writer.h"

namespace tervano::alarms {

namespace {

// Shared by the discovery topic and unique_id, so that the two cannot drift apart. Channel 2 gives
// an id ending in "_ch2".
std::string objectId(const Rule& rule, unsigned channel) {
  return strprintf("alarm_%s_ch%u", RuleId(rule.text).c_str(), channel);
}

}  // namespace

std::string AlarmStateTopic(const std::string& root, std::uint32_t serial, const Rule& rule,
                            unsigned channel) {
  return strprintf("%s/%u/alarm/%s/%u", root.c_str(), serial, RuleId(rule.text).c_str(), channel);
}

std::string AlarmDiscoveryTopic(const std::string& prefix, std::uint32_t serial, const Rule& rule,
                                unsigned channel) {
  return strprintf("%s/binary_sensor/%s/%s/config", prefix.c_str(), mqtt::DiscoveryNodeId(serial).c_str(),
                   objectId(rule, channel).c_str());
}

std::string AlarmDiscoveryPayload(const std::string& root, const readings::DeviceRecord& module,
                                  const Rule& rule, unsigned channel) {
  const std::string node = mqtt::DiscoveryNodeId(module.serial);
  // May be null when the module has no such channel; the name then stays without the addition.
  const readings::ChannelRecord* ch = module.channel(channel - 1u);
  std::string name = "Alarm " + rule.text;
  // A rule by number says little on its own; the channel's name tells which one it is.
  if (rule.channelNumber != 0 && ch && !ch->name.empty()) name += " (" + ch->name + ")";

  json::Writer w;
  w.beginObject();
  w.key("name").string(name);
  // The node comes first because the object id names only rule and channel, which two modules can
  // have in common.
  w.key("unique_id").string(node + "_" + objectId(rule, channel));
  w.key("state_topic").string(AlarmStateTopic(root, module.serial, rule, channel));
  w.key("payload_on").string(kAlarmOn);
  w.key("payload_off").string(kAlarmOff);
  w.key("device_class").string("problem");
  w.key("availability").beginArray();
  w.beginObject();
  w.key("topic").string(mqtt::ProgramStatusTopic(root));
  w.key("payload_available").string(mqtt::kOnline);
  w.key("payload_not_available").string(mqtt::kOffline);
  w.endObject();
  w.endArray();
  // The same device as the channel sensors, so that the server shows the alarm beside them.
  w.key("device").beginObject();
  w.key("identifiers").beginArray().string(node).endArray();
  // A module 4711 named "Hygro" shows as "Hygro 4711"; without a name the node id stands in, so
  // the device is never nameless.
  w.key("name").string(module.name.empty() ? node : module.name + " " + std::to_string(module.serial));
  // Unknown details are left out rather than sent as empty strings.
  if (!module.name.empty()) w.key("model").string(module.name);
  if (!module.swVersion.empty()) w.key("sw_version").string(module.swVersion);
  w.endObject();
  w.endObject();
  // Only strings go in, so the document cannot fail.
  return w.take().value_or("");
}

}  // namespace tervano::alarms
