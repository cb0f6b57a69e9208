/*
 * Converts between system_clock times and HTTP date text using its own English name tables, so the
 * process locale cannot change the month or weekday names. Formatting splits a time into day and
 * time of day; parsing reads fixed columns and rebuilds the time from them. The current date goes
 * through the same formatter, behind a per-thread cache.
 */
#include "web/http/http_date.h"

#include <array>
#include <cstdio>

namespace tervano::files {
namespace {

using namespace std::chrono;

// Sunday comes first because weekday::c_encoding() counts from 0 for Sunday.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Exactly n decimal digits at pos.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // No bounds check here: parseHttpDate has already fixed the length at 29, and its last field
  // ends at column 24.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string formatHttpDate(system_clock::time_point t) {
  const auto secs = floor<seconds>(t);
  // Rounding down keeps the remainder non-negative before 1970 too: second -1 gives day -1 and
  // 23:59:59.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const weekday wd{day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kWeekdays[wd.c_encoding()].data(),
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<sys_seconds> parseHttpDate(std::string_view s) {
  // "Tue, 13 Jul 2021 15:19:29 GMT": 29 characters, every field at a fixed column.
  if (s.size() != 29) return std::nullopt;
  bool knownDay = false;
  for (const auto name : kWeekdays) knownDay = knownDay || equalFoldAscii(s.substr(0, 3), name);
  if (!knownDay || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  // 0 stays as the mark of an unknown month name; "Jul" gives 7.
  unsigned mon = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (equalFoldAscii(s.substr(8, 3), kMonths[i])) mon = i + 1;
  const auto d = digits(s, 5, 2), y = digits(s, 12, 4), h = digits(s, 17, 2), mi = digits(s, 20, 2),
             se = digits(s, 23, 2);
  // A leap second written as 60 is refused as well.
  if (mon == 0 || !d || !y || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  const year_month_day ymd{year{*y}, month{mon}, day{static_cast<unsigned>(*d)}};
  // Turns away days the month lacks, such as 00 or 30 Feb, before sys_days could roll them into
  // another date.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*se};
}

const std::string& httpDateNow() {
  thread_local sys_seconds cachedAt{};
  thread_local std::string cached;
  const auto now = floor<seconds>(system_clock::now());
  if (cached.empty() || now != cachedAt) {
    cached = formatHttpDate(now);
    cachedAt = now;
  }
  // The reference is to this thread's own string, which a later call on the same thread may
  // overwrite.
  return cached;
}

}  // namespace tervano::files
