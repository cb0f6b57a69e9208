// The local-time texts of one reading: its date, which names the day's file, and its time as a
// row's first field. Both come from one conversion, so a reading just before midnight never gets
// the new day's date with the old day's time.
#pragma once

#include <chrono>
#include <string>

namespace tervano::recorder {

using WallTime = std::chrono::system_clock::time_point;

struct LocalStamp {
  std::string date;  // "2026-12-16"
  std::string time;  // RFC 3339 with milliseconds and the local offset: "2026-12-16T09:15:02.123+01:00"
};

// The time is cut (not rounded) to the millisecond, so that 23:59:59.9996 stays on its own day.
// A zero offset is written "Z", as in the log. Times outside the years 0000 to 9999 give empty texts.
LocalStamp localStamp(WallTime t);

}  // namespace tervano::recorder
