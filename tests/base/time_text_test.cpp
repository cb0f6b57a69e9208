#include "base/time_text.h"

#include <gtest/gtest.h>

#include "support/time_zone.h"

namespace tervano {
namespace {

using namespace std::chrono;
using testing::ScopedTimeZone;

WallTime at(long long secs, long long nanos = 0) {
  return WallTime(duration_cast<WallTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

WallTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

TEST(Rfc3339, LocalTimeWithFractionAndZone) {
  struct Case {
    const char* tz;
    long long secs, nanos;
    const char* text;
  };
  // 1632237861 is 2021-09-21 15:24:21 UTC; 1609848000 is 2021-01-05 12:00:00 UTC.
  const Case cases[] = {
      {"UTC0", 1632237861, 0, "2021-09-21T15:24:21Z"},
      {"UTC0", 1632237861, 500000000, "2021-09-21T15:24:21.5Z"},
      {"UTC0", 1632237861, 123000000, "2021-09-21T15:24:21.123Z"},
      {"UTC0", 1632237861, 123456789, "2021-09-21T15:24:21.123456789Z"},
      {"UTC0", 1632237861, 1000, "2021-09-21T15:24:21.000001Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1632237861, 250000000, "2021-09-21T17:24:21.25+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1609848000, 0, "2021-01-05T13:00:00+01:00"},
      {"<-0330>3:30", 1609848000, 0, "2021-01-05T08:30:00-03:30"},
      {"IST-5:30", 1609848000, 0, "2021-01-05T17:30:00+05:30"},
      {"UTC0", -1, 900000000, "1969-12-31T23:59:59.9Z"},
  };
  ScopedTimeZone zone("UTC0");
  for (const auto& c : cases) {
    zone.set(c.tz);
    EXPECT_EQ(rfc3339(at(c.secs, c.nanos)), c.text) << c.tz << " " << c.secs << "." << c.nanos;
  }
  // The ends of the clock's range: the whole second before the earliest time is out of it.
  zone.set("UTC0");
  EXPECT_EQ(rfc3339(WallTime::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(rfc3339(WallTime::max()), "2262-04-11T23:47:16.854775807Z");
}

// The recorder names a day's file by the first ten characters: the date must come from the same
// conversion as the time.
TEST(Rfc3339Millis, ThreeDigitsCutNotRounded) {
  const long long midnight = 1797465600;  // 2026-12-17T00:00:00Z
  const struct {
    const char* tz;
    WallTime t;
    const char* text;
  } cases[] = {
      {"UTC0", at(midnight - 1, 999600000), "2026-12-16T23:59:59.999Z"},  // not rounded into the next day
      {"UTC0", at(midnight), "2026-12-17T00:00:00.000Z"},
      {"CET-1", at(midnight - 3601, 999000000), "2026-12-16T23:59:59.999+01:00"},
      {"CET-1", at(midnight - 3600), "2026-12-17T00:00:00.000+01:00"},
      {"IST-5:30", at(midnight, 123000000), "2026-12-17T05:30:00.123+05:30"},
      {"NST3:30", at(midnight), "2026-12-16T20:30:00.000-03:30"},
      {"UTC0", at(-1, 999000000), "1969-12-31T23:59:59.999Z"},
  };
  ScopedTimeZone zone("UTC0");
  for (const auto& c : cases) {
    zone.set(c.tz);
    EXPECT_EQ(rfc3339Millis(c.t), c.text) << c.tz;
  }
}

TEST(Rfc1123z, LocalTimeWithNumericZone) {
  struct Case {
    const char* tz;
    WallTime t;
    const char* text;
  };
  const Case cases[] = {
      {"CEST-2", utc(2021, 9, 21, 15, 24, 21), "Tue, 21 Sep 2021 17:24:21 +0200"},
      {"UTC0", utc(2021, 9, 21, 15, 24, 21, 999), "Tue, 21 Sep 2021 15:24:21 +0000"},
      {"<-0330>3:30", utc(2024, 3, 1, 2, 5, 9), "Thu, 29 Feb 2024 22:35:09 -0330"},
      {"UTC0", utc(2000, 1, 2, 0, 0, 0), "Sun, 02 Jan 2000 00:00:00 +0000"},
      {"<+0545>-5:45", utc(1999, 12, 31, 18, 15, 0), "Sat, 01 Jan 2000 00:00:00 +0545"},
      // Central European time with its daylight-saving rule: the offset follows the date.
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2021, 1, 15, 12, 0, 0), "Fri, 15 Jan 2021 13:00:00 +0100"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2021, 7, 15, 12, 0, 0), "Thu, 15 Jul 2021 14:00:00 +0200"},
      {"UTC0", utc(2022, 5, 16, 8, 30, 0), "Mon, 16 May 2022 08:30:00 +0000"},
      {"UTC0", utc(2022, 6, 15, 8, 30, 0), "Wed, 15 Jun 2022 08:30:00 +0000"},
      {"UTC0", utc(2022, 8, 4, 8, 30, 0), "Thu, 04 Aug 2022 08:30:00 +0000"},
      {"UTC0", utc(2022, 11, 11, 8, 30, 0), "Fri, 11 Nov 2022 08:30:00 +0000"},
  };
  ScopedTimeZone zone("UTC0");
  for (const auto& c : cases) {
    zone.set(c.tz);
    EXPECT_EQ(rfc1123z(c.t), c.text) << c.tz;
  }
}

TEST(HttpDate, FormatsInUtcCutToSeconds) {
  // The local zone plays no part.
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    WallTime t;
    const char* text;
  } cases[] = {
      {at(1626189569, 999000000), "Tue, 13 Jul 2021 15:19:29 GMT"},
      {at(0), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {at(951782400), "Tue, 29 Feb 2000 00:00:00 GMT"},
      {at(-1, 500000000), "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatHttpDate(c.t), c.text);
}

TEST(HttpDate, ParsesOnlyTheFixedForm) {
  struct Case {
    const char* text;
    std::optional<long long> secs;
  };
  const Case cases[] = {
      {"Tue, 13 Jul 2021 15:19:29 GMT", 1626189569},
      {"Tue, 13 Jul 2021 15:19:28 GMT", 1626189568},
      {"Mon, 13 Jul 2021 15:19:29 GMT", 1626189569},  // the weekday is not checked
      {"tue, 13 JUL 2021 15:19:29 GMT", 1626189569},  // names in any case
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Tuesday, 13-Jul-21 15:19:29 GMT", std::nullopt},  // RFC 850
      {"Tue Jul 13 15:19:29 2021", std::nullopt},         // asctime
      {"Tue, 13 Jul 2021 15:19:29 UTC", std::nullopt},
      {"Tue, 13 Jul 2021 15:19:29 GMT ", std::nullopt},
      {"Tue, 3 Jul 2021 15:19:29 GMT", std::nullopt},
      {"Tue, 13 Jul 2021 5:19:29 GMT", std::nullopt},
      {"Tue, 13 Jly 2021 15:19:29 GMT", std::nullopt},
      {"Tue, 30 Feb 2021 15:19:29 GMT", std::nullopt},
      {"Tue, 13 Jul 2021 24:00:00 GMT", std::nullopt},
      {"Tue, 13 Jul 2021 15:60:29 GMT", std::nullopt},
      {"Xyz, 13 Jul 2021 15:19:29 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseHttpDate(c.text);
    ASSERT_EQ(got.has_value(), c.secs.has_value());
    if (got) {
      EXPECT_EQ(got->time_since_epoch().count(), *c.secs);
    }
  }
}

TEST(HttpDate, NowIsTheCurrentSecond) {
  const auto before = floor<seconds>(system_clock::now());
  const auto shown = parseHttpDate(httpDateNow());
  const auto after = floor<seconds>(system_clock::now());
  ASSERT_TRUE(shown) << httpDateNow();
  EXPECT_GE(*shown, before);
  EXPECT_LE(*shown, after);
}

}  // namespace
}  // namespace tervano
