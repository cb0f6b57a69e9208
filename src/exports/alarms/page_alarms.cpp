/*
 * Writes the entries one by one into a JSON object; an empty list gives
 * {"type":"alarms","data":[]}, which PageNotifier uses as its first message.
 */
#include "exports/alarms/page_alarms.h"

#include "json/json_writer.h"

namespace tervano::alarms {

std::string AlarmsMessage(const std::vector<PageEntry>& entries) {
  json::Writer w;
  w.beginObject();
  w.key("type").string("alarms");
  w.key("data").beginArray();
  for (const PageEntry& e : entries) {
    w.beginObject();
    w.key("rule").string(e.rule->text);
    w.key("serial").number(e.serial);
    w.key("channel").number(e.channel);
    w.key("op").string(e.rule->opText());
    w.key("limit").float32(e.rule->limit);
    w.key("clear").float32(e.rule->clearLevel);
    w.key("active").boolean(e.active);
    // An inactive entry may still carry the time of its last alarm, so the flag decides, not the
    // value.
    if (e.active) w.key("since").time(e.since);
    w.key("gone").boolean(e.gone);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  // Limits are finite (the rule parser sees to it) and texts always encode.
  return w.take().value_or("");
}

}  // namespace tervano::alarms
