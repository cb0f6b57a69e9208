#include "exports/recorder/local_time.h"

#include <cstdio>
#include <ctime>

namespace tervano::recorder {

LocalStamp localStamp(WallTime t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t).time_since_epoch().count();
  // Floor division, so that a time before 1970 keeps a fraction counted forwards.
  long long secs = ms / 1000, frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return {};
  const long long year = tm.tm_year + 1900LL;
  if (year < 0 || year > 9999) return {};

  char date[40];
  std::snprintf(date, sizeof date, "%04lld-%02d-%02d", year, tm.tm_mon + 1, tm.tm_mday);
  char time[96];
  int n = std::snprintf(time, sizeof time, "%sT%02d:%02d:%02d.%03lld", date, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        frac);
  // Whole minutes: RFC 3339 has no place for a zone's seconds (only historic zones have them).
  const long off = tm.tm_gmtoff / 60;
  if (off == 0) {
    std::snprintf(time + n, sizeof time - static_cast<std::size_t>(n), "Z");
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(time + n, sizeof time - static_cast<std::size_t>(n), "%c%02ld:%02ld", off < 0 ? '-' : '+',
                  a / 60, a % 60);
  }
  return {date, time};
}

}  // namespace tervano::recorder
