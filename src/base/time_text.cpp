#include "base/time_text.h"

#include <array>
#include <boost/beast/core/string.hpp>
#include <cstdio>
#include <ctime>

#include "base/ascii.h"
#include "base/strfmt.h"

namespace tervano {
namespace {

using namespace std::chrono;

constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whole seconds toward the past and the nanoseconds after them, also before 1970.
struct SplitTime {
  std::time_t secs;
  long long nanos;
};

SplitTime split(WallTime t) {
  // In integers: the whole second before the earliest time a WallTime holds is not a WallTime.
  const long long ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), frac};
}

// The zone offset as sign, hours and minutes ("+05:30", or "+0530" without the colon); a zone's
// own seconds are not shown.
std::string zoneOffset(const std::tm& tm, bool colon) {
  const long off = tm.tm_gmtoff / 60;
  const long a = off < 0 ? -off : off;
  return strprintf(colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", off < 0 ? '-' : '+', a / 60, a % 60);
}

enum class Fraction { AsNeeded, Millis };

// RFC 3339 in the local zone: the fraction as needed (up to nine digits, no trailing zeros) or
// exactly three digits.
std::string localRfc3339(WallTime t, Fraction fraction) {
  const auto [secs, nanos] = split(t);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return {};
  const long long year = tm.tm_year + 1900LL;
  if (year < 0 || year > 9999) return {};
  std::string out = strprintf("%04lld-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                              tm.tm_min, tm.tm_sec);
  if (fraction == Fraction::Millis) {
    out += strprintf(".%03lld", nanos / 1'000'000);
  } else if (nanos != 0) {
    std::string f = strprintf(".%09lld", nanos);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += tm.tm_gmtoff / 60 == 0 ? "Z" : zoneOffset(tm, true);
  return out;
}

// Exactly n decimal digits at pos.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!ascii::isDigit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string rfc3339(WallTime t) { return localRfc3339(t, Fraction::AsNeeded); }

std::string rfc3339Millis(WallTime t) { return localRfc3339(t, Fraction::Millis); }

std::string rfc1123z(WallTime t) {
  const std::time_t secs = split(t).secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return strprintf("%s, %02d %s %04d %02d:%02d:%02d ", kWeekdays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                   tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec) +
         zoneOffset(tm, false);
}

std::string formatHttpDate(WallTime t) {
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const weekday wd{day};
  return strprintf("%s, %02u %s %04d %02d:%02d:%02d GMT", kWeekdays[wd.c_encoding()],
                   static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                   static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                   static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
}

std::optional<sys_seconds> parseHttpDate(std::string_view s) {
  namespace beast = boost::beast;
  // "Tue, 13 Jul 2021 15:19:29 GMT": 29 characters, every field at a fixed column.
  if (s.size() != 29) return std::nullopt;
  bool knownDay = false;
  for (const auto name : kWeekdays) knownDay = knownDay || beast::iequals(s.substr(0, 3), name);
  if (!knownDay || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  unsigned mon = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (beast::iequals(s.substr(8, 3), kMonths[i])) mon = i + 1;
  const auto d = digits(s, 5, 2), y = digits(s, 12, 4), h = digits(s, 17, 2), mi = digits(s, 20, 2),
             se = digits(s, 23, 2);
  if (mon == 0 || !d || !y || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  const year_month_day ymd{year{*y}, month{mon}, day{static_cast<unsigned>(*d)}};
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
  return cached;
}

}  // namespace tervano
