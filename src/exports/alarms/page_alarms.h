// The "alarms" websocket message: every (rule, module, channel) known so far with its state, for
// the page's marks, its limit lines and its list of active alarms.
//   {"type":"alarms","data":[{"rule":"Temperature>30,hysteresis=0.5","serial":4711,"channel":1,
//     "op":">","limit":30,"clear":29.5,"active":true,"since":"2026-12-16T09:15:02+01:00","gone":false}]}
// "since" only while active; "gone" while the module is away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "exports/alarms/rule.h"

namespace tervano::alarms {

struct PageEntry {
  const Rule* rule = nullptr;
  std::uint32_t serial = 0;
  std::uint8_t channel = 0;  // from 1
  bool active = false;
  WallTime since{};  // while active
  bool gone = false;
};

// The message's compact JSON text, entries in the given order.
std::string AlarmsMessage(const std::vector<PageEntry>& entries);

}  // namespace tervano::alarms
